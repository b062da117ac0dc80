// zarn-image-decoder: prepares one untrusted picture for the app. The app
// starts it afresh for each picture with its limits on CPU time and address
// space already set; the picture arrives on standard input, the answer
// leaves on standard output:
//   "ok {mime} {width} {height} {prepared bytes} {thumbnail bytes}\n",
//   then the prepared image and the thumbnail;
// or "refused {code}\n". Usage: zarn-image-decoder QUALITY THREADS
//
// Once the image library is started, a seccomp filter allows only the
// system calls decoding needs: the decoder can compute, allocate, run its
// own threads, and read and write the descriptors it already holds.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/attachments/attachments.hpp"
#include "app/attachments/image_codec.hpp"

namespace codec = zarn::commands::attachments::codec;

namespace {

// Set when an allocation fails: the picture then needs more memory than the
// child may have, whatever error the library made of it.
std::atomic<bool> g_out_of_memory{false};

}  // namespace

// Sanitizer builds keep the sanitizer's own allocator; the memory refusal
// there rests on the library's error text alone.
#if !defined(__SANITIZE_ADDRESS__) && !defined(ZARN_SANITIZED)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  if (p == nullptr && n != 0) g_out_of_memory = true;
  return p;
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  if (p == nullptr && n != 0 && size != 0) g_out_of_memory = true;
  return p;
}
void* realloc(void* old, std::size_t n) {
  void* p = __libc_realloc(old, n);
  if (p == nullptr && n != 0) g_out_of_memory = true;
  return p;
}
void* memalign(std::size_t alignment, std::size_t n) {
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr && n != 0) g_out_of_memory = true;
  return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr && n != 0) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

[[noreturn]] void refuse(std::string_view code) {
  std::string line = "refused " + std::string(code) + "\n";
  write_all(STDOUT_FILENO, line);
  ::_exit(0);
}

// GLib aborts when an allocation fails, and so does an uncaught bad_alloc:
// when that is what happened, the answer is the memory refusal.
void on_abort(int) {
  if (g_out_of_memory) {
    static const char line[] = "refused image_memory_exceeded\n";
    (void)::write(STDOUT_FILENO, line, sizeof line - 1);
    ::_exit(0);
  }
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

// The system calls the decoder makes once the image library is started,
// and nothing else: computing, memory, its own threads (a thread is a clone
// that shares everything, CLONE_THREAD; clone3, whose flags a filter cannot
// read, answers ENOSYS and the C library falls back to clone), futexes,
// clocks, signals to itself, reading its standard input and writing its
// answer and its standard error, and ending. Every other call fails with
// EPERM, so a picture that took over the image library can neither start a
// process, signal, inspect or reprioritise another one, nor name, open or
// read anything, nor reach a key ring or the network. x32 numbers and
// foreign architectures, which would be read against another table, end
// the process.
constexpr int kAllowed[] = {
    SYS_mmap,        SYS_munmap,          SYS_mprotect,     SYS_mremap,
    SYS_brk,         SYS_madvise,         SYS_futex,        SYS_set_robust_list,
    SYS_rseq,        SYS_rt_sigprocmask,  SYS_rt_sigaction, SYS_rt_sigreturn,
    SYS_sigaltstack, SYS_sched_yield,     SYS_gettid,       SYS_getpid,
    SYS_getrandom,   SYS_clock_gettime,   SYS_gettimeofday, SYS_clock_nanosleep,
    SYS_nanosleep,   SYS_restart_syscall, SYS_close,        SYS_exit,
    SYS_exit_group,
};

using Program = std::vector<sock_filter>;

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

// The low 32 bits of argument `i`: every argument judged here is an int
// (a descriptor, a process id, a flag word), of which the kernel reads only
// those.
sock_filter load_argument(int i) {
  return statement(BPF_LD | BPF_W | BPF_ABS,
                   static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i));
}

// For the call `nr`: allowed when argument `arg` is one of `values`,
// refused otherwise. Other calls skip the block.
void allow_when_argument(Program& p, int nr, int arg, std::initializer_list<std::uint32_t> values) {
  auto length = static_cast<std::uint8_t>(1 + values.size() + 2);
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, length));
  p.push_back(load_argument(arg));
  std::uint8_t left = static_cast<std::uint8_t>(values.size());
  for (std::uint32_t v : values) {
    // Equal: on to the allow after the remaining comparisons and the refusal.
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, v, static_cast<std::uint8_t>(left), 0));
    --left;
  }
  p.push_back(statement(BPF_RET | BPF_K, kRefuse));
  p.push_back(statement(BPF_RET | BPF_K, kAllow));
}

Program allow_list() {
  Program p;
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  p.push_back(statement(BPF_RET | BPF_K, kKill));
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
  p.push_back(statement(BPF_RET | BPF_K, kKill));
  for (int call : kAllowed) {
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    p.push_back(statement(BPF_RET | BPF_K, kAllow));
  }
  // A thread, never a process.
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4));
  p.push_back(load_argument(0));
  p.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
  p.push_back(statement(BPF_RET | BPF_K, kAllow));
  p.push_back(statement(BPF_RET | BPF_K, kRefuse));
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
  p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  // Signals to itself only (abort raises SIGABRT so).
  auto self = static_cast<std::uint32_t>(::getpid());
  allow_when_argument(p, SYS_tgkill, 0, {self});
  // Its own descriptors: the picture's input, the answer and its errors.
  allow_when_argument(p, SYS_read, 0, {STDIN_FILENO});
  allow_when_argument(p, SYS_write, 0, {STDOUT_FILENO, STDERR_FILENO});
  // Its own CPU set, and its threads' names. The sanitizer's thread start
  // asks each new thread's set by the thread's own id, which the filter
  // cannot know in advance; only that build lets the call through whole.
#if defined(__SANITIZE_ADDRESS__) || defined(ZARN_SANITIZED)
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_getaffinity, 0, 1));
  p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#else
  allow_when_argument(p, SYS_sched_getaffinity, 0, {0, self});
#endif
  allow_when_argument(p, SYS_prctl, 0, {PR_SET_NAME});
  p.push_back(statement(BPF_RET | BPF_K, kRefuse));
  return p;
}

bool restrict_system_calls() {
  Program program = allow_list();
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace

#if !defined(__x86_64__)
#error "the decoder's system call filter is written for x86-64"
#endif

int main(int argc, char** argv) {
  // One arena: each further one reserves 64 MiB of address space.
  ::mallopt(M_ARENA_MAX, 1);
  // Large buffers come from the heap and stay with it once freed, for the
  // next stage to reuse: each fresh mapping would be faulted in page by
  // page again, which cost a camera photo a sixth of its CPU time. The
  // address space limit bounds the heap all the same.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::signal(SIGABRT, on_abort);
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate([] { on_abort(SIGABRT); });
  if (argc != 3) return 2;
  int quality = std::atoi(argv[1]);
  int threads = std::atoi(argv[2]);
  if (quality < 1 || quality > 100 || threads < 1 || threads > codec::kMaxDecodeThreads) return 2;

  // The app hands the picture over in a sealed memory file: it is mapped
  // as it is, without a copy. Anything else is read.
  constexpr std::size_t kMax = zarn::commands::attachments::kMaxSourceBytes;
  std::string read_bytes;
  std::string_view bytes;
  struct stat input {};
  if (::fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode) && input.st_size > 0) {
    auto size = static_cast<std::size_t>(input.st_size);
    if (size > kMax) refuse("source_too_large");
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, STDIN_FILENO, 0);
    if (mapped == MAP_FAILED) return 2;
    bytes = std::string_view(static_cast<const char*>(mapped), size);
  } else {
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 2;
      if (n == 0) break;
      read_bytes.append(buffer, static_cast<std::size_t>(n));
      if (read_bytes.size() > kMax) refuse("source_too_large");
    }
    bytes = read_bytes;
  }
  ::close(STDIN_FILENO);

  // The workers the app allowed: the CPU limit counts all of them, and the
  // address space it gave includes their stacks and buffers.
  codec::start(threads);
  if (!restrict_system_calls()) ::_exit(2);

  auto format = codec::sniff(bytes);
  if (!format) refuse("unsupported_image");
  vips_error_clear();
  auto prepared = codec::prepare(bytes, *format, static_cast<std::uint8_t>(quality));
  std::string thumbnail;
  if (prepared) {
    auto made = codec::thumbnail_png(prepared->bytes);
    if (!made) {
      // The prepared copy is ours; failing to read it again is damage or
      // exhaustion, never the user's file system.
      refuse(g_out_of_memory ? codec::kMemoryExceededCode : "corrupt_image");
    }
    thumbnail = std::move(*made);
  }
  std::string_view errors = vips_error_buffer();
  if (g_out_of_memory || errors.find("out of memory") != std::string_view::npos ||
      errors.find("Insufficient memory") != std::string_view::npos)
    refuse(codec::kMemoryExceededCode);
  if (!prepared) refuse(prepared.error());
  std::string head = "ok " + prepared->mime + " " + std::to_string(prepared->width) + " " +
                     std::to_string(prepared->height) + " " +
                     std::to_string(prepared->bytes.size()) + " " +
                     std::to_string(thumbnail.size()) + "\n";
  if (!write_all(STDOUT_FILENO, head) || !write_all(STDOUT_FILENO, prepared->bytes) ||
      !write_all(STDOUT_FILENO, thumbnail))
    ::_exit(2);
  // No exit handlers: the answer is out, and the library's clean-up would
  // only spend the limits.
  ::_exit(0);
}
