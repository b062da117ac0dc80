#include "app/attachments/image_decoder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>
#include <vector>

namespace zarn::commands::attachments::decoder {
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(ZARN_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The most the child may answer: the prepared image, its thumbnail (256 x
// 256 RGBA, compressed) and the line before them.
constexpr std::size_t kMaxAnswerBytes = kMaxPreparedBytes + (std::size_t{1} << 20);

// Codes the child may answer; anything else is its failure.
constexpr std::string_view kChildCodes[] = {
    "unsupported_image", "source_too_large",    "source_dimensions_exceeded",
    "corrupt_image",     "image_encode_failed", "prepared_too_large_crop_required",
    kTooComplex,         kMemoryExceeded,
};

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
  // Its own process group, so nothing the app's terminal sends reaches it;
  // the CPU limit's signal must not be blocked or ignored as the app's
  // thread may have it.
  ::setpgid(0, 0);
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

}  // namespace

Limits default_limits() {
  Limits limits;
  if (kSanitized) {
    limits.cpu_seconds *= 4;
    limits.address_space_bytes = 0;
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
  launch.env_strings = {"VIPSHOME=/nonexistent", "VIPS_CONCURRENCY=1"};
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

  pid_t pid = ::fork();
  if (pid < 0) return io_error();
  if (pid == 0) exec_child(launch, picture.fd, write_end.fd, error_fd);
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
    pid_t got = ::wait4(pid, &status, WNOHANG, &counted);
    if (got == pid) {
      reaped = true;
    } else if (got < 0 && errno != EINTR) {
      break;
    } else {
      ::usleep(5000);
    }
  }
  if (!reaped) {
    // Still ours (not yet waited for), so the id names no other process.
    ::kill(pid, SIGKILL);
    while (::wait4(pid, &status, 0, &counted) < 0 && errno == EINTR) {
    }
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
    // The decoder crashed on the file: said as such, not as damage the file
    // may not have.
    return std::unexpected(std::string(kCrashed));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return io_error();
  return answer;
}

Coded<Decoded> decode(std::string_view bytes, std::uint8_t jpeg_quality, const Limits& limits,
                      Usage* usage, std::stop_token stop) {
  auto answer = run_program({std::to_string(jpeg_quality)}, bytes, limits, usage, stop);
  if (!answer) return std::unexpected(answer.error());
  std::string refusal;
  auto decoded = parse_answer(*answer, refusal);
  if (decoded) return std::move(*decoded);
  if (!refusal.empty()) return std::unexpected(std::move(refusal));
  return io_error();
}

}  // namespace zarn::commands::attachments::decoder
