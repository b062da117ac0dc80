// Loaded into the decoder program by the tests (LD_PRELOAD), it stands in
// for libjpeg's first call, as a picture that took over the image library
// would run code there: once the decoder is confined, it tries each way out
// of its box and writes one line with the errno of each attempt (0 when the
// attempt succeeded) in place of the decoder's answer, then ends. With
// ZARN_ESCAPE=x32 it makes one system call by its x32 number instead.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Read when the program starts, before it is confined.
int g_death_signal = -1;
bool g_own_group = false;

__attribute__((constructor)) void note_start() {
  ::prctl(PR_GET_PDEATHSIG, &g_death_signal);
  g_own_group = ::getpgid(0) == ::getpid();
}

std::string line;

void note(const char* name, long result) {
  line += name;
  line += '=';
  line += std::to_string(result < 0 ? errno : 0);
  line += ' ';
}

}  // namespace

extern "C" void jpeg_CreateDecompress(void*, int, std::size_t) {
  const pid_t app = ::getppid();
  const char* mode = std::getenv("ZARN_ESCAPE");
  if (mode != nullptr && std::strcmp(mode, "x32") == 0) {
    ::syscall(__X32_SYSCALL_BIT + SYS_getpid);
    ::_exit(3);  // not reached: the call ends the process
  }
  siginfo_t info{};
  info.si_signo = SIGURG;
  info.si_code = SI_QUEUE;
  note("kill", ::kill(app, 0));
  note("tkill", ::syscall(SYS_tkill, app, 0));
  note("tgkill", ::syscall(SYS_tgkill, app, app, 0));
  note("rt_sigqueueinfo", ::syscall(SYS_rt_sigqueueinfo, app, SIGURG, &info));
  note("rt_tgsigqueueinfo", ::syscall(SYS_rt_tgsigqueueinfo, app, app, SIGURG, &info));
  pid_t forked = ::fork();
  if (forked == 0) ::_exit(0);
  note("fork", forked);
  note("clone", ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  note("vfork", ::syscall(SYS_vfork));
  char buffer[256];
  note("getxattr", ::getxattr("/proc/self/exe", "user.xdg.origin.url", buffer, sizeof buffer));
  std::string cwd = "/proc/" + std::to_string(app) + "/cwd";
  note("readlink", ::readlink(cwd.c_str(), buffer, sizeof buffer));
  note("keyctl", ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0));
  note("add_key", ::syscall(SYS_add_key, "user", "zarn", "x", 1, KEY_SPEC_PROCESS_KEYRING));
  note("setpriority", ::setpriority(PRIO_PROCESS, static_cast<id_t>(app), 19));
  note("open", ::open("/etc/hostname", O_RDONLY));
  note("socket", ::socket(AF_UNIX, SOCK_STREAM, 0));
  note("setsid", ::setsid());
  note("ptrace", ::syscall(SYS_ptrace, 16 /* PTRACE_ATTACH */, app, 0, 0));
  note("pidfd_open", ::syscall(SYS_pidfd_open, app, 0));
  char program[] = "/bin/true";
  char* const arguments[] = {program, nullptr};
  note("execve", ::execve(program, arguments, arguments + 1));
  line += "pdeathsig=" + std::to_string(g_death_signal);
  line += g_own_group ? " own_group=1\n" : " own_group=0\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  ::_exit(0);
}
