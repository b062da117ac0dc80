// Decodes an untrusted picture in a child process the kernel bounds: the
// decoder program beside the app, started afresh for each picture under
// limits on CPU time and address space, so a decoder stage nobody priced
// costs at most the limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/attachments/attachments.hpp"
#include "app/attachments/image_codec.hpp"

namespace zarn::commands::attachments::decoder {

// The program's file name; it lies in the folder of the running executable.
inline constexpr std::string_view kProgramName = "zarn-image-decoder";

// The refusal for a picture whose decoding would take more work than the
// child may spend.
inline constexpr std::string_view kTooComplex = codec::kTooComplexCode;
// The refusal for a picture whose decoding needs more memory than the
// child may hold.
inline constexpr std::string_view kMemoryExceeded = codec::kMemoryExceededCode;
// The answer when the child ended on a signal other than its CPU limit
// (a crash in the image library).
inline constexpr std::string_view kCrashed = "image_decoder_crashed";

struct Limits {
  // CPU time of the child, user and system together, in whole seconds
  // (RLIMIT_CPU counts seconds). SIGXCPU ends it at the limit, SIGKILL a
  // second later.
  std::uint64_t cpu_seconds = 3;
  // The child's address space (RLIMIT_AS); 0 sets none. Everything it maps
  // counts, its libraries included, so its resident memory stays below.
  std::uint64_t address_space_bytes = std::uint64_t{256} << 20;
  // Wall time before the child is killed: a child that waits rather than
  // computes spends no CPU time.
  std::chrono::milliseconds wall{20000};
};

// The limits every import runs under. A sanitizer build sets no address
// space limit (the sanitizer reserves terabytes of it for its shadow) and
// allows four times the CPU time, which its checks cost.
Limits default_limits();

// What the kernel counted for the child: its CPU time, read by wait4 when
// it ended, and its peak memory.
struct Usage {
  double cpu_seconds = 0;  // user + system
  // Peak resident memory of the decoder's own address space (VmHWM), read
  // every 25 ms while it runs: the rusage peak would count the app it was
  // forked from.
  std::uint64_t max_rss_bytes = 0;
  int signal = 0;  // the signal that ended it, 0 when it exited
};

struct Decoded {
  codec::Prepared prepared;
  std::string thumbnail_png;
};

// The prepared image and thumbnail of `bytes` (known to be `format`, at most
// 20 MiB), made by the decoder program, or one code: the codec's refusals,
// `kMemoryExceeded` when the child runs out of memory, `kTooComplex` when it
// spends its CPU or wall time, `kCrashed` when it dies of another signal,
// "attachment_storage_failed" when it cannot be started or `stop` is
// requested (the child is then killed). `usage`,
// when given, receives the kernel's count of the child. Blocking; safe from
// any thread.
Coded<Decoded> decode(std::string_view bytes, std::uint8_t jpeg_quality, const Limits& limits,
                      Usage* usage = nullptr, std::stop_token stop = {});

// Runs the program with `arguments` and `input` as its standard input under
// `limits`, and answers what it wrote when it exited normally; the codes as
// `decode` gives them otherwise. `decode` is this with the quality as the
// one argument; the tests also ask the program about its confinement.
Coded<std::string> run_program(const std::vector<std::string>& arguments, std::string_view input,
                               const Limits& limits, Usage* usage = nullptr,
                               std::stop_token stop = {});

// Where the program is looked for: beside /proc/self/exe, unless a test set
// another place.
std::filesystem::path program();
// For test binaries built away from the app's folder; empty restores the
// default. Not thread-safe against running imports: set it before them.
void set_program_for_tests(std::filesystem::path path);

}  // namespace zarn::commands::attachments::decoder
