#include "app/exec/group_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace zarn::group_watch {
namespace {

enum Op : std::int32_t { kWatch = 1, kUnwatch = 2 };

// One message on the socket: writes this small arrive whole.
struct Message {
  std::int32_t op;
  std::int32_t group;
};

// More runs than this at once are not expected; beyond it a group is left to
// the kill at a clean exit.
constexpr std::size_t kMaxGroups = 4096;

struct Link {
  std::mutex mutex;  // one message at a time; the start happens under it
  bool started = false;
  bool broken = false;  // a message was lost: nothing more is sent
  int fd = -1;          // the application's end of the socket
  pid_t pid = 0;
};

Link& link() {
  static Link l;
  return l;
}

// The watcher, in the forked child of a threaded process: only calls that are
// safe there (no allocation, no lock), and nothing of the application kept
// but the socket.
[[noreturn]] void watch_until_closed(int fd) {
  // A group of its own: a signal for the application's group (Ctrl+C in the
  // terminal that started it) must not end the watcher before its work.
  ::setpgid(0, 0);
  // Told apart from the application in a process list.
  ::prctl(PR_SET_NAME, "zarn-watch", 0, 0, 0);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int socket_fd = fd >= 3 ? fd : ::fcntl(fd, F_DUPFD, 3);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  if (socket_fd != 3) ::dup2(socket_fd, 3);
  ::close_range(4, ~0U, 0);

  static pid_t groups[kMaxGroups];
  std::size_t count = 0;
  char buffer[sizeof(Message) * 64];
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(3, buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the application's end closed: it is gone
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; have - at >= sizeof(Message); at += sizeof(Message)) {
      Message m;
      std::memcpy(&m, buffer + at, sizeof m);
      if (m.group <= 1) continue;
      if (m.op == kWatch) {
        if (count < kMaxGroups) groups[count++] = m.group;
      } else if (m.op == kUnwatch) {
        for (std::size_t i = 0; i < count; ++i) {
          if (groups[i] == m.group) {
            groups[i] = groups[--count];
            break;
          }
        }
      }
    }
    std::memmove(buffer, buffer + at, have - at);
    have -= at;
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

void fork_watcher(Link& l) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    watch_until_closed(ends[1]);
  }
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return;
  }
  // Close-on-exec: only this process holds it, so its end closes exactly
  // when the application ends or replaces itself.
  l.fd = ends[0];
  l.pid = pid;
}

void start_locked(Link& l) {
  if (l.started) return;
  l.started = true;
  fork_watcher(l);
}

void send(Op op, pid_t group) {
  auto& l = link();
  std::lock_guard lock(l.mutex);
  if (!l.started) {
    if (op == kUnwatch) return;
    start_locked(l);
  }
  if (l.fd < 0 || l.broken) return;
  const Message m{op, static_cast<std::int32_t>(group)};
  ssize_t n;
  do {
    n = ::send(l.fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // The end stays open even then: closing it would make the watcher kill the
  // runs in progress.
  if (n != static_cast<ssize_t>(sizeof m)) l.broken = true;
}

}  // namespace

void start() {
  auto& l = link();
  std::lock_guard lock(l.mutex);
  start_locked(l);
}

void watch(pid_t group) { send(kWatch, group); }

void unwatch(pid_t group) { send(kUnwatch, group); }

pid_t watcher_pid() {
  auto& l = link();
  std::lock_guard lock(l.mutex);
  return l.pid;
}

}  // namespace zarn::group_watch
