#include "app/attachments/image_decoder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include "app/attachments/testing/images.hpp"
#include "app/attachments/testing/unpriced_stages.hpp"

namespace zarn::commands::attachments::decoder {
namespace {

namespace img = testing;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Picture {
  std::string name;
  std::function<std::string()> make;
};

// The inputs that once cost more than any limit (seconds to minutes, and
// hundreds of megabytes to gigabytes), and a generator of stages nobody
// prices: colour profiles of growing cost, chunk floods of growing count,
// every chroma sampling at the largest size.
std::vector<Picture> unpriced_pictures() {
  std::vector<Picture> out = {
      {"cmyk_with_34kb_segmented_profile",
       [] { return img::cmyk_jpeg(16, 16, img::mpe_cmyk_profile(88)); }},
      {"ycck_progressive_with_segmented_profile",
       [] { return img::cmyk_jpeg(16, 16, img::mpe_cmyk_profile(88), true, true); }},
      {"cmyk_with_163kb_segmented_profile",
       [] { return img::cmyk_jpeg(16, 16, img::mpe_cmyk_profile(420)); }},
      {"250000_one_byte_idat_chunks", [] { return img::one_byte_idat_png(250000); }},
      {"1000000_empty_private_chunks", [] { return img::private_chunk_flood_png(1000000); }},
      {"27_component_scans_of_cmyk", [] { return img::cmyk_component_scans(4096, 5400, 27); }},
      {"3x3_sampling", [] { return img::sampled_jpeg(16384, 1953, 3, 3); }},
      {"16_bit_adam7_png", [] { return img::interlaced_16bit_png(); }},
  };
  for (int segments : {8, 200, 1000})
    out.push_back({"profile_segments_" + std::to_string(segments),
                   [segments] { return img::cmyk_jpeg(64, 64, img::mpe_cmyk_profile(segments)); }});
  for (std::size_t chunks : {10000u, 400000u})
    out.push_back({"chunk_flood_" + std::to_string(chunks),
                   [chunks] { return img::private_chunk_flood_png(chunks); }});
  for (int h = 1; h <= 4; ++h) {
    for (int v = 1; v <= 4; ++v) {
      if (h * v == 1 || (h + v) % 3 != 0) continue;  // a spread of the 15 layouts
      out.push_back({"sampling_" + std::to_string(h) + "x" + std::to_string(v),
                     [h, v] { return img::sampled_jpeg(16384, 1953, h, v); }});
    }
  }
  return out;
}

// Every picture, accepted or refused, ends within the child's limits as the
// kernel counted them: CPU time (the soft limit's signal, or the hard
// limit's kill a second later) and peak resident memory. A valid picture is
// never answered as damaged: its refusal names the work or the memory.
TEST(ImageDecoderBound, EveryPictureStaysWithinTheChildsLimits) {
  const Limits limits = default_limits();
  const auto pictures = unpriced_pictures();
  struct Outcome {
    Coded<Decoded> result;
    Usage usage;
  };
  // Four at a time: the limits count each child's own CPU time, whatever
  // else the machine runs.
  std::vector<std::future<Outcome>> running;
  std::vector<Outcome> outcomes;
  for (const auto& picture : pictures) {
    running.push_back(std::async(std::launch::async, [&picture, &limits] {
      std::string bytes = picture.make();
      Outcome o{std::unexpected(std::string()), {}};
      o.result = decode(bytes, 90, limits, &o.usage);
      return o;
    }));
    if (running.size() == 4) {
      for (auto& f : running) outcomes.push_back(f.get());
      running.clear();
    }
  }
  for (auto& f : running) outcomes.push_back(f.get());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(pictures[i].name);
    const auto& o = outcomes[i];
    if (o.result) {
      EXPECT_GT(o.result->prepared.bytes.size(), 0u);
      EXPECT_GT(o.result->thumbnail_png.size(), 0u);
    } else {
      EXPECT_TRUE(o.result.error() == kTooComplex || o.result.error() == kMemoryExceeded)
          << o.result.error();
    }
    EXPECT_LE(o.usage.cpu_seconds, static_cast<double>(limits.cpu_seconds) + 1.05);
    if (!kSanitized) {
      EXPECT_LE(o.usage.max_rss_bytes, limits.address_space_bytes);
    }
    std::printf("[ bound    ] %-42s %-28s cpu %.2f s, peak %.0f MB\n", pictures[i].name.c_str(),
                o.result ? "accepted" : o.result.error().c_str(), o.usage.cpu_seconds,
                static_cast<double>(o.usage.max_rss_bytes) / 1048576.0);
  }
}

// The profiles the issue measured at 19 minutes are answered, and through
// the library's own CMYK profile: accepted, in sRGB without the embedded
// profile.
TEST(ImageDecoderBound, ACmykPictureWithASlowProfileIsAcceptedQuickly) {
  Usage usage;
  auto got =
      decode(img::cmyk_jpeg(16, 16, img::mpe_cmyk_profile(88)), 90, default_limits(), &usage);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->prepared.mime, "image/jpeg");
  EXPECT_EQ(got->prepared.bytes.find("ICC_PROFILE"), std::string::npos);
  EXPECT_LT(usage.cpu_seconds, 1.0);
}

// What phones, cameras and screens make, at their full sizes: a camera's
// noisy JPEG in the common shapes (4:3, 3:2, 16:9, portrait by EXIF
// orientation, progressive) up to the largest the import takes, and the
// screenshots of 5K and 6K displays, 8 and 16 bits a sample. Each is
// accepted, at the prepared size, within the child's limits as the kernel
// counted them.
struct Photo {
  std::string name;
  std::function<std::string()> make;
  codec::Size upright;
};

// Smooth shapes plus sensor-like grain: compresses like a camera's photo.
vips::VImage camera_pixels(int width, int height) {
  vips::VImage grain = img::noise(width, height) * 0.12;
  return (img::gradient(width, height) * 0.88 + grain)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string camera_jpeg(int width, int height, int orientation = 0, bool progressive = false) {
  vips::VImage out = camera_pixels(width, height).copy();
  if (orientation != 0) out.set("orientation", orientation);
  return img::blob_bytes(
      out.jpegsave_buffer(vips::VImage::option()
                              ->set("Q", 92)
                              ->set("interlace", progressive)
                              ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)));
}

std::string screenshot_png(int width, int height, bool alpha, bool sixteen_bits) {
  vips::VImage out = img::gradient(width, height, alpha);
  if (sixteen_bits)
    out = (out.cast(VIPS_FORMAT_USHORT) * 257)
              .cast(VIPS_FORMAT_USHORT)
              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  return img::png(out);
}

std::vector<Photo> photos_and_screenshots() {
  return {
      {"phone_12mp_4x3", [] { return camera_jpeg(4032, 3024); }, {4032, 3024}},
      {"phone_12mp_portrait_exif_6", [] { return camera_jpeg(4032, 3024, 6); }, {3024, 4032}},
      {"phone_12mp_16x9", [] { return camera_jpeg(4032, 2268); }, {4032, 2268}},
      {"camera_24mp_3x2", [] { return camera_jpeg(6000, 4000); }, {6000, 4000}},
      {"camera_24mp_progressive_exif_8",
       [] { return camera_jpeg(6000, 4000, 8, true); },
       {4000, 6000}},
      {"camera_32mp_largest_accepted", [] { return camera_jpeg(6928, 4616); }, {6928, 4616}},
      {"screenshot_5k_rgba", [] { return screenshot_png(5120, 2880, true, false); }, {5120, 2880}},
      {"screenshot_6k_rgb", [] { return screenshot_png(6016, 3384, false, false); }, {6016, 3384}},
      {"screenshot_6k_rgba_16_bit",
       [] { return screenshot_png(6016, 3384, true, true); },
       {6016, 3384}},
  };
}

TEST(ImageDecoderBound, EveryPhotoAndScreenshotIsAcceptedWithinTheLimits) {
  const Limits limits = default_limits();
  for (const auto& photo : photos_and_screenshots()) {
    SCOPED_TRACE(photo.name);
    std::string bytes = photo.make();
    Usage usage;
    auto got = decode(bytes, 90, limits, &usage);
    std::printf("[ photo    ] %-34s %6.1f MB  %-10s cpu %.2f s, peak %.0f MB\n", photo.name.c_str(),
                static_cast<double>(bytes.size()) / 1048576.0,
                got ? "accepted" : got.error().c_str(), usage.cpu_seconds,
                static_cast<double>(usage.max_rss_bytes) / 1048576.0);
    EXPECT_TRUE(got) << got.error();
    if (!got) continue;
    codec::Size expected = codec::scaled_size(photo.upright.width, photo.upright.height);
    EXPECT_EQ(got->prepared.width, expected.width);
    EXPECT_EQ(got->prepared.height, expected.height);
    EXPECT_EQ(usage.signal, 0);
    EXPECT_LT(usage.cpu_seconds, static_cast<double>(limits.cpu_seconds));
    if (!kSanitized) {
      EXPECT_LE(usage.max_rss_bytes, limits.address_space_bytes);
    }
  }
}

// A valid picture the decoder cannot finish in its CPU time is refused for
// the work, and one whose decoding cannot fit the child's memory for its
// size; the kernel ends the child either way.
TEST(ImageDecoderBound, RefusalsNameWorkAndSize) {
  // 3 x 3 sampling has no reduced decoding: the whole picture is decoded,
  // about a second of work and a hundred megabytes.
  const std::string big = img::sampled_jpeg(16384, 1953, 3, 3);
  Usage usage;
  if (!kSanitized) {
    Limits small = default_limits();
    small.address_space_bytes = std::uint64_t{128} << 20;
    auto large = decode(big, 90, small, &usage);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), kMemoryExceeded);
  }

  // A 16-bit screenshot of a 6K display takes about two seconds.
  Limits tight = default_limits();
  tight.cpu_seconds = 1;
  auto slow = decode(screenshot_png(6016, 3384, true, true), 90, tight, &usage);
  if (slow) GTEST_SKIP() << "this machine decodes the largest picture within one second";
  EXPECT_EQ(slow.error(), kTooComplex);
  EXPECT_TRUE(usage.signal == SIGXCPU || usage.signal == SIGKILL) << usage.signal;
  EXPECT_LE(usage.cpu_seconds, 2.05);
}

// The answer is the child's: a stop request or the wall clock ends it, and
// a program that is not there is a storage failure, not a crash.
TEST(ImageDecoderProcess, StopWallClockAndMissingProgram) {
  const std::string big = img::sampled_jpeg(16384, 1953, 3, 3);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  Usage usage;
  auto stopped = decode(big, 90, default_limits(), &usage, stop.get_token());
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "attachment_storage_failed");
  EXPECT_EQ(usage.signal, SIGKILL);

  Limits short_wall = default_limits();
  short_wall.wall = std::chrono::milliseconds(50);
  auto late = decode(big, 90, short_wall, &usage);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kTooComplex);

  auto saved = program();
  set_program_for_tests("/nonexistent/zarn-image-decoder");
  auto missing = decode(img::png(img::gradient(8, 8)), 90, default_limits());
  set_program_for_tests(saved);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "attachment_storage_failed");
}

// The child holds none of the app's descriptors and can open no file,
// socket or program: a picture cannot make it reach anything but its input
// and its answer. An open descriptor of the app's that is not
// close-on-exec stays behind too.
TEST(ImageDecoderProcess, TheChildGetsNothingElse) {
  EXPECT_EQ(program().filename(), kProgramName);
  EXPECT_EQ(program().parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
  int leaked = ::dup(STDERR_FILENO);
  auto report = run_program({"--confinement"}, "", default_limits());
  ::close(leaked);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, "open=13 socket=13 exec=13 fds=0\n");  // EACCES each
}

}  // namespace
}  // namespace zarn::commands::attachments::decoder
