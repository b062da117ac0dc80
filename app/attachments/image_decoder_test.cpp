#include "app/attachments/image_decoder.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/attachments/testing/images.hpp"
#include "app/attachments/testing/photos.hpp"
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
    Limits limits;  // the picture's own, priced from its header
  };
  // Four at a time: the limits count each child's own CPU time, whatever
  // else the machine runs.
  std::vector<std::future<Outcome>> running;
  std::vector<Outcome> outcomes;
  for (const auto& picture : pictures) {
    running.push_back(std::async(std::launch::async, [&picture, &limits] {
      std::string bytes = picture.make();
      Outcome o{std::unexpected(std::string()), {}, {}};
      o.result = decode(bytes, 90, limits, &o.usage, {}, &o.limits);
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
      EXPECT_TRUE(o.result.error() == kTooComplex || o.result.error() == kOutOfMemory)
          << o.result.error();
    }
    EXPECT_LE(o.usage.cpu_seconds, static_cast<double>(o.limits.cpu_seconds) + 1.05);
    EXPECT_LE(o.limits.cpu_seconds, limits.cpu_seconds);
    if (!kSanitized) {
      EXPECT_LE(o.usage.max_rss_bytes, o.limits.address_space_bytes);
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

// What phones, cameras, photo editors and screens make, at their full
// sizes: every shape is accepted at the prepared size, under the limits
// priced from its header, as the kernel counted the child. The price is
// the header's alone, so none of them is refused for how busy the machine
// is.
TEST(ImageDecoderBound, EveryOrdinaryPictureIsAcceptedWithinItsPricedLimits) {
  const Limits ceiling = default_limits();
  for (const auto& picture : img::ordinary_pictures()) {
    SCOPED_TRACE(picture.name);
    std::string bytes = picture.make();
    Usage usage;
    Limits limits;
    auto got = decode(bytes, 90, ceiling, &usage, {}, &limits);
    std::printf(
        "[ ordinary ] %-36s %5.1f MB  %-10s cpu %.2f s of %llu s, peak %.0f MB of %.0f MB\n",
        picture.name.c_str(), static_cast<double>(bytes.size()) / 1048576.0,
        got ? "accepted" : got.error().c_str(), usage.cpu_seconds,
        static_cast<unsigned long long>(limits.cpu_seconds),
        static_cast<double>(usage.max_rss_bytes) / 1048576.0,
        static_cast<double>(limits.address_space_bytes) / 1048576.0);
    EXPECT_TRUE(got) << got.error();
    if (!got) continue;
    codec::Size expected = codec::scaled_size(picture.upright.width, picture.upright.height);
    EXPECT_EQ(got->prepared.width, expected.width);
    EXPECT_EQ(got->prepared.height, expected.height);
    EXPECT_EQ(usage.signal, 0);
    EXPECT_LE(limits.cpu_seconds, ceiling.cpu_seconds);
    EXPECT_LT(usage.cpu_seconds, static_cast<double>(limits.cpu_seconds));
    if (!kSanitized) {
      EXPECT_LE(usage.max_rss_bytes, limits.address_space_bytes);
    }
  }
}

// A picture whose header prices more than half the CPU ceiling, or more
// memory than it, is refused before any child starts; one that spends its
// CPU time in the child is ended by the kernel and refused for the work.
TEST(ImageDecoderBound, RefusalsNameWorkAndSize) {
  const std::string screenshot = img::screenshot_png(6016, 3384, true, true);
  Usage usage;
  Limits low = default_limits();
  low.cpu_seconds = 2;
  auto priced_out = decode(screenshot, 90, low, &usage);
  ASSERT_FALSE(priced_out);
  EXPECT_EQ(priced_out.error(), kTooComplex);
  EXPECT_EQ(usage.cpu_seconds, 0);

  if (!kSanitized) {
    Limits small = default_limits();
    small.address_space_bytes = std::uint64_t{128} << 20;
    auto large = decode(screenshot, 90, small, &usage);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), kOutOfMemory);
  }

  // The kernel's limit, whatever the price: a second for a picture of two.
  Limits tight = default_limits();
  tight.cpu_seconds = 1;
  auto slow = run_program({"90", "1"}, screenshot, tight, &usage);
  if (slow) GTEST_SKIP() << "this machine prepares the largest screenshot within one second";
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

// A display profile (Display P3 primaries) whose curves are tables of 4096
// entries the picture chose (one table shared by the three, 8 KB).
std::string profile_with_table_curves(bool srgb_primaries) {
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE p3{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  cmsCIExyYTRIPLE srgb{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  std::vector<cmsUInt16Number> table(4096);
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = static_cast<cmsUInt16Number>(65535.0 * std::pow(i / 4095.0, 2.2) + (i % 7));
  cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, 4096, table.data());
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, srgb_primaries ? &srgb : &p3, curves);
  std::string out = img::profile_bytes(h);
  cmsFreeToneCurve(curve);
  cmsCloseProfile(h);
  return out;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string body = type + data;
  return be(static_cast<std::uint32_t>(data.size())) + body +
         be(static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                               static_cast<uInt>(body.size()))));
}

// The profile a PNG or JPEG of ours carries, or nothing.
std::optional<std::string> carried_profile(const std::string& image) {
  if (auto at = image.find("iCCP"); at != std::string::npos && image.starts_with("\x89PNG")) {
    std::uint32_t length =
        static_cast<std::uint32_t>(static_cast<unsigned char>(image[at - 4])) << 24 |
        static_cast<unsigned char>(image[at - 3]) << 16 |
        static_cast<unsigned char>(image[at - 2]) << 8 | static_cast<unsigned char>(image[at - 1]);
    std::string deflated = image.substr(at + 4 + 5, length - 5);
    std::string out(1 << 20, '\0');
    uLongf size = out.size();
    if (::uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(deflated.data()), deflated.size()) != Z_OK)
      return std::nullopt;
    out.resize(size);
    return out;
  }
  if (auto at = image.find(std::string("ICC_PROFILE\0\x01\x01", 14)); at != std::string::npos) {
    std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(image[at - 2])) << 8 |
                         static_cast<unsigned char>(image[at - 1]);
    return image.substr(at + 14, length - 2 - 14);
  }
  return std::nullopt;
}

// What is sent holds only what the output needs: no pHYs, a JFIF segment
// without the picture's density, and in place of a kept profile's curves a
// standard profile of ours (the sRGB curve here, the picture's primaries),
// or none at all when the picture is in sRGB.
TEST(ImageDecoderAnswer, OnlyWhatTheOutputNeedsIsSent) {
  const std::string p3 = profile_with_table_curves(false);
  const std::string srgb = profile_with_table_curves(true);
  ASSERT_GT(p3.size(), 8000u);
  auto with_profile = [](std::string png, const std::string& profile) {
    std::string deflated(compressBound(profile.size()), '\0');
    uLongf size = deflated.size();
    ::compress(reinterpret_cast<Bytef*>(deflated.data()), &size,
               reinterpret_cast<const Bytef*>(profile.data()), profile.size());
    deflated.resize(size);
    std::string density = std::string("\0\0\x2e\x23\0\0\x2e\x23\x01", 9);  // 300 dpi
    png.insert(
        33, png_chunk("pHYs", density) + png_chunk("iCCP", std::string("ICC\0\0", 5) + deflated));
    return png;
  };
  // 300 dpi in the JFIF segment, and an orientation so that it is re-encoded.
  std::string jpeg = img::jpeg(img::gradient(640, 480), 6, 90);
  jpeg.replace(13, 5, std::string("\x01\x01\x2c\x01\x2c", 5));

  auto png_p3 = decode(with_profile(img::png(img::gradient(640, 480)), p3), 90, default_limits());
  ASSERT_TRUE(png_p3) << png_p3.error();
  for (const std::string* sent : {&png_p3->prepared.bytes, &png_p3->thumbnail_png}) {
    EXPECT_EQ(sent->find("pHYs"), std::string::npos);
    auto profile = carried_profile(*sent);
    ASSERT_TRUE(profile);
    EXPECT_LT(profile->size(), 1024u);
    cmsHPROFILE h = cmsOpenProfileFromMem(profile->data(), profile->size());
    ASSERT_NE(h, nullptr);
    auto* red = static_cast<cmsToneCurve*>(cmsReadTag(h, cmsSigRedTRCTag));
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(cmsGetToneCurveParametricType(red), 4);  // the sRGB curve
    cmsCloseProfile(h);
  }

  auto png_srgb =
      decode(with_profile(img::png(img::gradient(640, 480)), srgb), 90, default_limits());
  ASSERT_TRUE(png_srgb) << png_srgb.error();
  EXPECT_FALSE(carried_profile(png_srgb->prepared.bytes));
  EXPECT_EQ(png_srgb->prepared.bytes.find("pHYs"), std::string::npos);

  auto photo = decode(jpeg, 90, default_limits());
  ASSERT_TRUE(photo) << photo.error();
  const std::string& sent = photo->prepared.bytes;
  ASSERT_EQ(sent.compare(6, 5, std::string("JFIF\0", 5)), 0);
  EXPECT_EQ(sent.substr(13, 5), std::string("\0\0\x01\0\x01", 5));  // no unit, 1:1
  EXPECT_EQ(photo->thumbnail_png.find("pHYs"), std::string::npos);
}

// A program in the decoder's place, as a shell script: the real decoder
// with our own code loaded into it, or a forger of answers.
std::filesystem::path script(const std::string& name, const std::string& body) {
  auto path =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".sh");
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Code of ours running inside the confined decoder, where a picture that
// took over the image library would run its own, tries every way out: each
// attempt fails with EPERM (signals to the app, a process of its own, the
// app's files and key rings, its priority, any file or socket, a program),
// the decoder is alone in its process group and dies with the app, and a
// system call by its x32 number ends it.
TEST(ImageDecoderProcess, CodeInsideTheDecoderCannotReachOut) {
  // The escapes run from a preloaded library, and the sanitizer's runtime
  // must come first in the list of libraries; the default build runs them.
  if (kSanitized) GTEST_SKIP() << "a preloaded library cannot precede the sanitizer's runtime";
  const auto real = program();
  const std::string picture = img::jpeg(img::gradient(64, 64));
  auto escape = [&](const std::string& mode, Usage* usage) {
    auto wrapper = script("zarn-escape", "exec env ZARN_ESCAPE=" + mode +
                                             " LD_PRELOAD=" ZARN_ESCAPE_PRELOAD " " +
                                             real.string() + " \"$@\"");
    set_program_for_tests(wrapper);
    auto got = run_program({"90", "2"}, picture, default_limits(), usage);
    set_program_for_tests(real);
    std::filesystem::remove(wrapper);
    return got;
  };
  Usage usage;
  auto report = escape("all", &usage);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report,
            "kill=1 tkill=1 tgkill=1 rt_sigqueueinfo=1 rt_tgsigqueueinfo=1 fork=1 clone=1 "
            "vfork=1 getxattr=1 readlink=1 keyctl=1 add_key=1 setpriority=1 open=1 socket=1 "
            "setsid=1 ptrace=1 pidfd_open=1 execve=1 pdeathsig=9 own_group=1\n");

  auto x32 = escape("x32", &usage);
  ASSERT_FALSE(x32);
  EXPECT_EQ(x32.error(), kDecoderFailed);
  EXPECT_EQ(usage.signal, SIGSYS);
}

// The app keeps only an answer that is what it says: a forger announcing
// a GIF as a PNG, or a PNG of other sizes than it states, is refused; the
// decoder's own answers pass the same check.
TEST(ImageDecoderProcess, AForgedAnswerIsRefused) {
  const auto real = program();
  const std::string gif(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9"
      "\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00"
      "\x02\x02D\x01\x00;",
      39);
  const std::string source = img::png(img::gradient(2560, 1));
  auto forged = [&](const std::string& head, const std::string& body) {
    auto dir = std::filesystem::temp_directory_path();
    auto payload = dir / ("zarn-forged-" + std::to_string(::getpid()));
    std::ofstream(payload, std::ios::binary) << head << body;
    auto forger = script("zarn-forger", "cat '" + payload.string() + "'");
    set_program_for_tests(forger);
    auto got = decode(source, 90, default_limits());
    set_program_for_tests(real);
    std::filesystem::remove(forger);
    std::filesystem::remove(payload);
    return got;
  };
  auto as_png = forged("ok image/png 2560 1 39 0\n", gif);
  ASSERT_FALSE(as_png);
  EXPECT_EQ(as_png.error(), kDecoderFailed);

  auto honest = decode(source, 90, default_limits());
  ASSERT_TRUE(honest) << honest.error();
  EXPECT_TRUE(answer_is_sound(*honest, {2560, 1}));
  // The decoder's own answer, stated at another size or with its
  // thumbnail cut, is refused as well.
  const auto& p = honest->prepared;
  auto resized = forged("ok image/png 2560 2 " + std::to_string(p.bytes.size()) + " " +
                            std::to_string(honest->thumbnail_png.size()) + "\n",
                        p.bytes + honest->thumbnail_png);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error(), kDecoderFailed);
  std::string cut = honest->thumbnail_png.substr(0, honest->thumbnail_png.size() - 12);
  auto truncated = forged("ok image/png 2560 1 " + std::to_string(p.bytes.size()) + " " +
                              std::to_string(cut.size()) + "\n",
                          p.bytes + cut);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), kDecoderFailed);
}

}  // namespace
}  // namespace zarn::commands::attachments::decoder
