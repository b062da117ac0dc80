#include "app/attachments/image_decoder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <zlib.h>

namespace zarn::commands::attachments::decoder {
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(ZARN_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The largest thumbnail: 256 x 256 in 16-bit RGBA, stored, is about half a
// megabyte.
constexpr std::size_t kMaxThumbnailBytes = std::size_t{1} << 20;
// The most the child may answer: the prepared image, its thumbnail and the
// line before them.
constexpr std::size_t kMaxAnswerBytes = kMaxPreparedBytes + kMaxThumbnailBytes + 256;

// Codes the child may answer; anything else is its failure.
constexpr std::string_view kChildCodes[] = {
    "unsupported_image", "source_too_large",    "source_dimensions_exceeded",
    "corrupt_image",     "image_encode_failed", "prepared_too_large_crop_required",
    kTooComplex,         kOutOfMemory,
};

// The decoder's own address space before any picture: its libraries, the
// heap the image library starts with, and the picture mapped in; and each
// worker thread's stack and buffers. Measured, and rounded up.
constexpr std::uint64_t kBaseAddressSpace = std::uint64_t{160} << 20;
constexpr std::uint64_t kThreadAddressSpace = std::uint64_t{24} << 20;
// The fewest CPU seconds a child is given, and how many times its price.
constexpr std::uint64_t kMinCpuSeconds = 2;
constexpr double kCpuPerPrice = 3.0;
// The image library's workers in the child: more give the photos of the
// day little, and each costs its address space.
constexpr int kChildThreads = 4;

std::mutex& program_mutex() {
  static std::mutex m;
  return m;
}
fs::path& program_override() {
  static fs::path p;
  return p;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The picture in a sealed memory file: the child reads it as its standard
// input, and no write of ours can block on a child that stopped reading.
int sealed_input(std::string_view bytes) {
  int fd = ::memfd_create("zarn-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::string_view left = bytes;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the child needs, made before the fork: after it only
// async-signal-safe calls run, since the app has other threads whose locks
// the copy would inherit held.
struct Launch {
  pid_t parent = 0;
  std::string path;
  std::vector<std::string> arguments;
  std::vector<std::string> env_strings;
  std::vector<char*> argv, envp;
  rlimit cpu{}, address_space{}, stack{}, core{}, files{};
  bool limit_address_space = false;
  sigset_t no_signals_blocked{};
};

[[noreturn]] void exec_child(const Launch& launch, int input, int output, int error) {
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(error, STDERR_FILENO) < 0)
    ::_exit(127);
  // Every other descriptor the app holds stays behind.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  }
  // Its own process group, so nothing the app's terminal sends reaches it
  // and the app ends all of it at once; and killed when the app's thread
  // that waits for it goes, the app with it (checked once after setting,
  // in case it went before). The CPU limit's signal must not be blocked or
  // ignored as the app's thread may have it.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != launch.parent) ::_exit(127);
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  ::sigaction(SIGXCPU, &fresh, nullptr);
  ::sigprocmask(SIG_SETMASK, &launch.no_signals_blocked, nullptr);
  if (::setrlimit(RLIMIT_CPU, &launch.cpu) != 0 || ::setrlimit(RLIMIT_CORE, &launch.core) != 0 ||
      ::setrlimit(RLIMIT_STACK, &launch.stack) != 0 ||
      ::setrlimit(RLIMIT_NOFILE, &launch.files) != 0)
    ::_exit(127);
  if (launch.limit_address_space && ::setrlimit(RLIMIT_AS, &launch.address_space) != 0)
    ::_exit(127);
  ::execve(launch.path.c_str(), launch.argv.data(), launch.envp.data());
  ::_exit(127);
}

std::optional<Decoded> parse_answer(std::string_view answer, std::string& refusal) {
  std::size_t eol = answer.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = answer.substr(0, eol);
  std::string_view body = answer.substr(eol + 1);
  if (line.starts_with("refused ")) {
    std::string_view code = line.substr(8);
    for (auto known : kChildCodes) {
      if (code == known) {
        refusal = std::string(code);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  if (!line.starts_with("ok ")) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::string_view rest = line.substr(3); !rest.empty();) {
    std::size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  }
  if (fields.size() != 5 || (fields[0] != "image/png" && fields[0] != "image/jpeg"))
    return std::nullopt;
  std::uint64_t numbers[4] = {};
  for (int i = 0; i < 4; ++i) {
    auto f = fields[static_cast<std::size_t>(i) + 1];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), numbers[i]);
    if (ec != std::errc{} || end != f.data() + f.size()) return std::nullopt;
  }
  auto [width, height, prepared_size, thumbnail_size] = numbers;
  if (width == 0 || height == 0 || width > kMaxPreparedEdge || height > kMaxPreparedEdge ||
      prepared_size > kMaxPreparedBytes || prepared_size + thumbnail_size != body.size())
    return std::nullopt;
  Decoded out;
  out.prepared.mime = std::string(fields[0]);
  out.prepared.width = static_cast<std::uint32_t>(width);
  out.prepared.height = static_cast<std::uint32_t>(height);
  out.prepared.bytes = std::string(body.substr(0, prepared_size));
  out.thumbnail_png = std::string(body.substr(prepared_size));
  return out;
}

// The child's peak resident memory so far (VmHWM, kB). Its rusage cannot
// tell: the kernel folds the memory of the app it was forked from into the
// peak it reports after the exec, so this reads the peak of the decoder's
// own address space while it lives.
std::uint64_t peak_resident_bytes(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::string_view status(text, static_cast<std::size_t>(n));
  // Before the exec the child is still a copy of the app (its name, its
  // memory); only the program's own peak counts.
  if (!status.starts_with("Name:\t" + std::string(kProgramName.substr(0, 15)) + "\n")) return 0;
  std::size_t at = status.find("VmHWM:");
  if (at == std::string_view::npos) return 0;
  at += 6;
  while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) ++at;
  std::uint64_t kb = 0;
  std::from_chars(status.data() + at, status.data() + status.size(), kb);
  return kb * 1024;
}

std::uint32_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8 |
         static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
  return be16(b, at) << 16 | be16(b, at + 2);
}

// A PNG as our encoder writes it: the signature, IHDR of exactly `size`
// (8 or 16 bits, grey or colour, with or without alpha, not interlaced),
// at most one colour profile before the image data, the image data in one
// run, and IEND at the very end; every chunk's CRC right, nothing else.
bool sound_png(std::string_view b, codec::Size size) {
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (b.size() < 8 + 25 + 12 || b.substr(0, 8) != std::string_view(kSignature, 8)) return false;
  std::size_t p = 8;
  bool header = false, profile = false, data = false, data_ended = false;
  while (p + 12 <= b.size()) {
    std::uint64_t length = be32(b, p);
    if (length > b.size() - p - 12) return false;
    std::string_view type = b.substr(p + 4, 4);
    std::string_view body = b.substr(p + 8, length);
    auto crc = static_cast<std::uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(b.data() + p + 4), static_cast<uInt>(length + 4)));
    if (crc != be32(b, p + 8 + length)) return false;
    p += 12 + length;
    if (!header) {
      if (type != "IHDR" || length != 13 || be32(body, 0) != size.width ||
          be32(body, 4) != size.height)
        return false;
      unsigned depth = static_cast<unsigned char>(body[8]);
      unsigned colour = static_cast<unsigned char>(body[9]);
      if ((depth != 8 && depth != 16) ||
          (colour != 0 && colour != 2 && colour != 4 && colour != 6) || body[10] != 0 ||
          body[11] != 0 || body[12] != 0)
        return false;
      header = true;
    } else if (type == "iCCP") {
      if (profile || data) return false;
      profile = true;
    } else if (type == "IDAT") {
      if (data_ended) return false;
      data = true;
    } else if (type == "IEND") {
      return data && length == 0 && p == b.size();
    } else {
      return false;
    }
    if (type != "IDAT" && data) data_ended = true;
  }
  return false;
}

// A JPEG as our encoder writes it: SOI, the JFIF or Adobe segment, at most
// one colour profile, tables, one baseline, extended or progressive frame
// of exactly `size` in grey or colour, its scans, and EOI at the very end;
// no other segment (no EXIF, no comment).
bool sound_jpeg(std::string_view b, codec::Size size) {
  auto byte = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[at]));
  };
  if (b.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return false;
  std::size_t p = 2;
  bool frame = false, scan = false, profile = false;
  while (p + 2 <= b.size()) {
    if (byte(p) != 0xFF) return false;
    unsigned m = byte(p + 1);
    p += 2;
    if (m == 0xD9) return scan && p == b.size();
    if (p + 2 > b.size()) return false;
    std::size_t length = be16(b, p);
    if (length < 2 || length > b.size() - p) return false;
    std::string_view body = b.substr(p + 2, length - 2);
    p += length;
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      if (frame || body.size() < 6) return false;
      std::size_t components = static_cast<unsigned char>(body[5]);
      if (be16(body, 1) != size.height || be16(body, 3) != size.width ||
          (components != 1 && components != 3) || body.size() != 6 + 3 * components)
        return false;
      frame = true;
    } else if (m == 0xDA) {
      if (!frame) return false;
      scan = true;
      // The entropy-coded data runs to the next marker that is neither a
      // stuffed zero nor a restart.
      while (p < b.size()) {
        if (byte(p) != 0xFF) {
          ++p;
          continue;
        }
        if (p + 1 >= b.size()) return false;
        unsigned next = byte(p + 1);
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
          p += 2;
          continue;
        }
        break;
      }
    } else if (m == 0xE2) {
      if (profile || !body.starts_with(std::string_view("ICC_PROFILE\0", 12))) return false;
      profile = true;
    } else if (m != 0xE0 && m != 0xEE && m != 0xDB && m != 0xC4 && m != 0xDD) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool answer_is_sound(const Decoded& decoded, codec::Size source) {
  const codec::Prepared& prepared = decoded.prepared;
  codec::Size size{prepared.width, prepared.height};
  if (size.width == 0 || size.height == 0 || prepared.bytes.size() > kMaxPreparedBytes ||
      std::max(size.width, size.height) > kMaxPreparedEdge ||
      std::uint64_t{size.width} * size.height > kMaxPreparedPixels)
    return false;
  if (size != codec::scaled_size(source.width, source.height) &&
      size != codec::scaled_size(source.height, source.width))
    return false;
  bool image = prepared.mime == "image/png"    ? sound_png(prepared.bytes, size)
               : prepared.mime == "image/jpeg" ? sound_jpeg(prepared.bytes, size)
                                               : false;
  return image && decoded.thumbnail_png.size() <= kMaxThumbnailBytes &&
         sound_png(decoded.thumbnail_png, codec::thumbnail_size(size.width, size.height));
}

Limits default_limits() {
  Limits limits;
  if (kSanitized) {
    limits.cpu_seconds *= 4;
    limits.address_space_bytes = 0;
  }
  unsigned cores = std::thread::hardware_concurrency();
  limits.threads = std::clamp(static_cast<int>(cores), 1, kChildThreads);
  return limits;
}

Coded<Limits> priced_limits(const codec::DecodePrice& price, const Limits& ceiling) {
  double cpu = price.cpu_seconds * (kSanitized ? 4.0 : 1.0);
  if (cpu > static_cast<double>(ceiling.cpu_seconds) / 2.0)
    return std::unexpected(std::string(kTooComplex));
  Limits limits = ceiling;
  limits.cpu_seconds =
      std::min(ceiling.cpu_seconds,
               std::max(kMinCpuSeconds, static_cast<std::uint64_t>(std::ceil(cpu * kCpuPerPrice))));
  if (ceiling.address_space_bytes != 0) {
    std::uint64_t needed =
        kBaseAddressSpace +
        static_cast<std::uint64_t>(std::max(ceiling.threads, 1)) * kThreadAddressSpace +
        price.memory_bytes + price.memory_bytes / 4;
    if (needed > ceiling.address_space_bytes) return std::unexpected(std::string(kOutOfMemory));
    limits.address_space_bytes = needed;
  }
  return limits;
}

fs::path program() {
  {
    std::lock_guard lock(program_mutex());
    if (!program_override().empty()) return program_override();
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / kProgramName;
}

void set_program_for_tests(fs::path path) {
  std::lock_guard lock(program_mutex());
  program_override() = std::move(path);
}

Coded<std::string> run_program(const std::vector<std::string>& arguments, std::string_view input,
                               const Limits& limits, Usage* usage, std::stop_token stop) {
  Launch launch;
  launch.path = program().string();
  if (launch.path.empty() || ::access(launch.path.c_str(), X_OK) != 0) return io_error();
  launch.arguments = arguments;
  launch.argv.push_back(launch.path.data());
  for (auto& a : launch.arguments) launch.argv.push_back(a.data());
  launch.argv.push_back(nullptr);
  // An environment of its own: no module of the image library is loaded
  // (VIPSHOME points nowhere), and the app's settings stay with the app.
  launch.env_strings = {"VIPSHOME=/nonexistent",
                        "VIPS_CONCURRENCY=" + std::to_string(std::max(limits.threads, 1))};
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed))
      launch.env_strings.push_back(std::string(passed) + "=" + value);
  }
  for (auto& s : launch.env_strings) launch.envp.push_back(s.data());
  launch.envp.push_back(nullptr);
  // The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
  launch.cpu = {static_cast<rlim_t>(limits.cpu_seconds),
                static_cast<rlim_t>(limits.cpu_seconds + 1)};
  launch.limit_address_space = limits.address_space_bytes != 0;
  launch.address_space = {static_cast<rlim_t>(limits.address_space_bytes),
                          static_cast<rlim_t>(limits.address_space_bytes)};
  // Thread stacks take their size from this limit, and count against the
  // address space.
  launch.stack = {rlim_t{2} << 20, rlim_t{2} << 20};
  launch.core = {0, 0};
  launch.files = {64, 64};
  sigemptyset(&launch.no_signals_blocked);

  Fd picture(sealed_input(input));
  if (picture.fd < 0) return io_error();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return io_error();
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // A sanitizer's report is worth seeing; otherwise the child is silent.
  Fd quiet(kSanitized ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  int error_fd = kSanitized ? STDERR_FILENO : quiet.fd;
  if (error_fd < 0) return io_error();

  launch.parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return io_error();
  if (pid == 0) exec_child(launch, picture.fd, write_end.fd, error_fd);
  // Set here too, so the group exists before anything is sent to it.
  ::setpgid(pid, pid);
  ::close(write_end.fd);
  write_end.fd = -1;

  auto deadline = std::chrono::steady_clock::now() + limits.wall;
  std::string answer;
  enum class End { Answered, TooLong, Overflow, Stopped } ended = End::Answered;
  bool eof = false;
  int status = 0;
  rusage counted{};
  bool reaped = false;
  std::vector<char> buffer(1 << 16);
  std::uint64_t peak = 0;
  while (!reaped) {
    peak = std::max(peak, peak_resident_bytes(pid));
    if (stop.stop_requested()) {
      ended = End::Stopped;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ended = End::TooLong;
      break;
    }
    if (!eof) {
      // Wake every 25 ms to notice a stop request and the deadline.
      pollfd p{read_end.fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 25);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = ::read(read_end.fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof = true;
        continue;
      }
      answer.append(buffer.data(), static_cast<std::size_t>(n));
      if (answer.size() > kMaxAnswerBytes) {
        ended = End::Overflow;
        break;
      }
      continue;
    }
    // Ended but not yet waited for: its id, and so its group's, names no
    // other process until it is.
    siginfo_t ended_info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended_info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended_info.si_pid == pid) {
      reaped = true;
    } else {
      ::usleep(5000);
    }
  }
  // Whatever the child left in its group goes with it; its id is still
  // ours (not yet waited for), so the group names no one else's.
  ::kill(-pid, SIGKILL);
  while (::wait4(pid, &status, 0, &counted) < 0 && errno == EINTR) {
  }
  double cpu = static_cast<double>(counted.ru_utime.tv_sec + counted.ru_stime.tv_sec) +
               static_cast<double>(counted.ru_utime.tv_usec + counted.ru_stime.tv_usec) / 1e6;
  if (usage != nullptr) {
    usage->cpu_seconds = cpu;
    usage->max_rss_bytes = peak;
    usage->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  if (ended == End::Stopped) return io_error();
  if (ended == End::TooLong) return std::unexpected(std::string(kTooComplex));
  if (ended == End::Overflow) return std::unexpected("corrupt_image");
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGXCPU || (sig == SIGKILL && cpu >= static_cast<double>(limits.cpu_seconds)))
      return std::unexpected(std::string(kTooComplex));
    return std::unexpected(std::string(kDecoderFailed));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return io_error();
  return answer;
}

Coded<Decoded> decode(std::string_view bytes, std::uint8_t jpeg_quality, const Limits& ceiling,
                      Usage* usage, std::stop_token stop, Limits* chosen) {
  auto format = codec::sniff(bytes);
  if (!format) return std::unexpected("unsupported_image");
  auto price = codec::decode_price(bytes, *format);
  if (!price) return std::unexpected(price.error());
  auto limits = priced_limits(*price, ceiling);
  if (!limits) return std::unexpected(limits.error());
  if (chosen != nullptr) *chosen = *limits;
  auto answer = run_program({std::to_string(jpeg_quality), std::to_string(limits->threads)}, bytes,
                            *limits, usage, stop);
  if (!answer) return std::unexpected(answer.error());
  std::string refusal;
  auto decoded = parse_answer(*answer, refusal);
  if (decoded) {
    if (!answer_is_sound(*decoded, {price->width, price->height}))
      return std::unexpected(std::string(kDecoderFailed));
    return std::move(*decoded);
  }
  if (!refusal.empty()) return std::unexpected(std::move(refusal));
  return std::unexpected(std::string(kDecoderFailed));
}

}  // namespace zarn::commands::attachments::decoder
