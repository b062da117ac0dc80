// Decodes an untrusted picture in a child process the kernel bounds: the
// decoder program beside the app, started afresh for each picture under
// limits on CPU time and address space priced from its header, confined to
// the system calls decoding needs, in a process group of its own that ends
// with it and with the app; its answer is checked before it is kept.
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
// The child ran out of the memory its picture was priced at.
inline constexpr std::string_view kOutOfMemory = codec::kMemoryExceededCode;
// The child ended by a signal other than its CPU limit's, or answered
// something that is not a well-formed image of the sizes it stated: the
// picture broke the decoder, whatever it is.
inline constexpr std::string_view kDecoderFailed = "image_decoder_crashed";

struct Limits {
  // CPU time of the child, all its threads, user and system together, in
  // whole seconds (RLIMIT_CPU counts seconds). SIGXCPU ends it at the
  // limit, SIGKILL a second later.
  std::uint64_t cpu_seconds = 10;
  // The child's address space (RLIMIT_AS); 0 sets none. Everything it maps
  // counts, its libraries and threads included, so its resident memory
  // stays below.
  std::uint64_t address_space_bytes = std::uint64_t{1} << 30;
  // Wall time before the child's process group is killed: a child that
  // waits rather than computes spends no CPU time.
  std::chrono::milliseconds wall{30000};
  // Worker threads of the image library in the child.
  int threads = 1;
};

// The ceiling every import runs under: each picture's own limits are priced
// from its header below it. A sanitizer build sets no address space limit
// (the sanitizer reserves terabytes of it for its shadow) and allows four
// times the CPU time, which its checks cost.
Limits default_limits();

// The limits of one picture: its CPU time three times its price, at least
// two seconds, and its address space the decoder's own plus its priced
// memory, both under `ceiling`. A price above half the ceiling's CPU time
// is refused (`kTooComplex`) before any child starts, so whether a picture
// is taken does not depend on how busy the machine is; memory priced above
// the ceiling is "source_too_large".
Coded<Limits> priced_limits(const codec::DecodePrice& price, const Limits& ceiling);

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

// The prepared image and thumbnail of `bytes` (at most 20 MiB), made by the
// decoder program under the limits priced for it below `ceiling`, and
// checked before they are kept; or one code: the codec's refusals (the
// price's among them), `kTooComplex` when the child spends its CPU or wall
// time, `kOutOfMemory`, `kDecoderFailed`, "attachment_storage_failed" when
// it cannot be started or `stop` is requested (its process group is then
// killed). `usage`, when given, receives the kernel's count of the child
// and `limits`, when given, the limits it ran under. Blocking; safe from
// any thread.
Coded<Decoded> decode(std::string_view bytes, std::uint8_t jpeg_quality, const Limits& ceiling,
                      Usage* usage = nullptr, std::stop_token stop = {}, Limits* limits = nullptr);

// Whether the child's answer is what it claims: a well-formed PNG or JPEG
// of exactly its stated type, size and dimensions within the prepared caps,
// scaled from a source of `source` (either way up), and a PNG thumbnail of
// the size that fits it in the thumbnail box.
bool answer_is_sound(const Decoded& decoded, codec::Size source);

// Runs the program with `arguments` and `input` as its standard input under
// `limits`, and answers what it wrote when it exited normally; the codes as
// `decode` gives them otherwise. `decode` is this with the quality and the
// thread count as the arguments.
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
