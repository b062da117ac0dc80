// zarn-image-decoder: prepares one untrusted picture for the app. The app
// starts it afresh for each picture with its limits on CPU time and address
// space already set; the picture arrives on standard input, the answer
// leaves on standard output:
//   "ok {mime} {width} {height} {prepared bytes} {thumbnail bytes}\n",
//   then the prepared image and the thumbnail;
// or "refused {code}\n". Usage: zarn-image-decoder QUALITY
//
// Once the image library is started, a seccomp filter takes away every
// system call that opens, names or changes a file, reaches the network or
// starts a program: the decoder can only compute, allocate, and read and
// write the descriptors it already holds.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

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

// System calls answered with EACCES instead of being made. A deny list
// rather than an allow list: the image library and its threads make many
// ordinary calls (memory, futexes, clocks, threads), and a failed open is an
// error the library reports, not a crash.
constexpr int kDenied[] = {
    SYS_open,
    SYS_openat,
    SYS_openat2,
    SYS_creat,
    SYS_open_by_handle_at,
    SYS_name_to_handle_at,
    SYS_execve,
    SYS_execveat,
    SYS_fork,
    SYS_vfork,
    SYS_socket,
    SYS_socketpair,
    SYS_connect,
    SYS_bind,
    SYS_listen,
    SYS_accept,
    SYS_accept4,
    SYS_sendto,
    SYS_sendmsg,
    SYS_recvfrom,
    SYS_recvmsg,
    SYS_unlink,
    SYS_unlinkat,
    SYS_rename,
    SYS_renameat,
    SYS_renameat2,
    SYS_mkdir,
    SYS_mkdirat,
    SYS_rmdir,
    SYS_link,
    SYS_linkat,
    SYS_symlink,
    SYS_symlinkat,
    SYS_chmod,
    SYS_fchmod,
    SYS_fchmodat,
    SYS_chown,
    SYS_fchown,
    SYS_lchown,
    SYS_fchownat,
    SYS_truncate,
    SYS_ftruncate,
    SYS_mknod,
    SYS_mknodat,
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_kill,
    SYS_tkill,
    SYS_mount,
    SYS_umount2,
    SYS_chdir,
    SYS_fchdir,
    SYS_chroot,
    SYS_pivot_root,
    SYS_setxattr,
    SYS_lsetxattr,
    SYS_fsetxattr,
    SYS_removexattr,
    SYS_lremovexattr,
    SYS_fremovexattr,
    SYS_utime,
    SYS_utimes,
    SYS_utimensat,
    SYS_futimesat,
    SYS_setrlimit,
    SYS_prlimit64,
    SYS_memfd_create,
    SYS_io_uring_setup,
    SYS_bpf,
    SYS_perf_event_open,
    SYS_userfaultfd,
    SYS_unshare,
    SYS_setns,
    SYS_inotify_init,
    SYS_inotify_init1,
    SYS_fanotify_init,
    SYS_pidfd_open,
    SYS_pidfd_getfd,
};

bool restrict_system_calls() {
  // A filter of these jumps: check the architecture, load the number, one
  // comparison per denied call, allow.
  constexpr std::size_t kDeniedCount = sizeof kDenied / sizeof kDenied[0];
  sock_filter program[4 + 2 * kDeniedCount + 1];
  std::size_t n = 0;
  program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (int call : kDenied) {
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA));
  }
  program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog filter{static_cast<unsigned short>(n), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// What a picture could reach once the decoder is confined: the errors of an
// open, a socket and a program start, and how many descriptors beyond the
// three standard ones are open. For the tests of the confinement.
int report_confinement() {
  int open_fds = 0;
  for (int fd = 3; fd < 1024; ++fd) open_fds += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  codec::start(1);
  if (!restrict_system_calls()) return 2;
  int open_error = ::open("/proc/self/status", O_RDONLY) < 0 ? errno : 0;
  int socket_error = ::socket(AF_UNIX, SOCK_STREAM, 0) < 0 ? errno : 0;
  char* const no_arguments[] = {nullptr};
  int exec_error = ::execve("/bin/true", no_arguments, no_arguments) < 0 ? errno : 0;
  std::string line =
      "open=" + std::to_string(open_error) + " socket=" + std::to_string(socket_error) +
      " exec=" + std::to_string(exec_error) + " fds=" + std::to_string(open_fds) + "\n";
  return write_all(STDOUT_FILENO, line) ? 0 : 2;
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
  if (argc != 2) return 2;
  // Every exit once confined skips the exit handlers: a sanitizer's leak
  // check at exit reads /proc, which the filter refuses.
  if (std::string_view(argv[1]) == "--confinement") ::_exit(report_confinement());
  int quality = std::atoi(argv[1]);
  if (quality < 1 || quality > 100) return 2;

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

  // One worker: the child runs on one core, and every further thread costs
  // its stack and buffers of the address space.
  codec::start(1);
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
