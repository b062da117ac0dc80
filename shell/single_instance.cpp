/*
 * Decides by a file lock whether this start owns the instance, and connects later starts to the
 * owner over a Unix socket. The owner binds the socket and runs a listener thread; other starts
 * send their arguments as JSON behind a four-byte length and wait for one acknowledgement byte.
 * The lock is taken before the socket is touched and is released after the socket is removed, so
 * two starts cannot both own it. An eventfd wakes the thread when listening has to stop.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "zarn-tools/base/json.hpp"

namespace zarn::shell {
namespace {

constexpr std::uint32_t kMaxMessageBytes = SingleInstance::kMaxMessageBytes;
// Applies to each send or receive call, not to a whole message, so a slow peer that keeps making
// progress can take longer.
constexpr int kIoTimeoutMs = 5000;

// Closes its descriptor unless release has handed it on. Declaring the move constructor rules out
// copies, so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Call it straight after the failing system call, before another call can change errno.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminator needs a byte too, so a path that fills sun_path exactly is refused rather than
  // cut short.
  if (text.size() >= sizeof addr.sun_path) return fail("socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
// return; without it SIGPIPE could end the process.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before the full size arrived, which counts as a failure just like
    // a timeout.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Hands the message to the instance listening at `addr`. Fails with the
// connect errno so the caller can tell "nobody listens" from other faults.
Result<void> forward(const sockaddr_un& addr, const std::string& body, int& err) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    return fail(fmt::format("connect: {}", std::strerror(errno)));
  }
  // From here on a failure leaves err at 0, so acquire does not retry: the owner was reached and
  // may already have taken the message.
  err = 0;
  set_timeouts(fd.get());
  // The length goes out with the high byte first: 300 is sent as 0, 0, 1, 44. acquire has already
  // checked the cap, so the narrowing loses nothing.
  const std::uint32_t size = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                          static_cast<char>(size >> 8), static_cast<char>(size)};
  char ack = 0;
  if (!write_all(fd.get(), header, 4) || !write_all(fd.get(), body.data(), body.size()) ||
      !read_all(fd.get(), &ack, 1) || ack != 'k') {
    return fail("the running instance did not take the launch arguments");
  }
  return {};
}

// The ownership lock, or an empty Fd when another process holds it.
Result<Fd> try_lock(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(errno_text("open", path));
  // The lock belongs to this open of the file, so a second acquire in the same process is turned
  // away too. Closing the descriptor gives it up, and O_CLOEXEC does so on exec.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno == EWOULDBLOCK) return Fd();
  return fail(errno_text("lock", path));
}

}  // namespace

Result<std::filesystem::path> runtime_folder(std::string_view identifier) {
  std::filesystem::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat runtime_st {};
  // A relative, missing or non-folder value falls back to the folder under /tmp, whose name
  // carries the user id to keep users apart.
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &runtime_st) == 0 &&
      S_ISDIR(runtime_st.st_mode)) {
    folder = std::filesystem::path(runtime) / std::string(identifier);
  } else {
    folder = fmt::format("/tmp/{}-{}", identifier, ::geteuid());
  }
  // An existing entry is accepted here; the checks below decide whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_text("mkdir", folder));
  }
  struct stat st {};
  // lstat does not follow links, so a link to a folder fails the folder check below.
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text("stat", folder));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} belongs to another user", folder.string()));
  }
  // Group and other bits are removed rather than refused: 0755 & 077 leaves 055, so the mode
  // becomes 0700. The owner check comes first.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(errno_text("chmod", folder));
  }
  return folder;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::filesystem::path& socket_path, const std::vector<std::string>& args,
    OnSecondLaunch on_second_launch, std::chrono::milliseconds owner_wait) {
  auto addr = address_of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  std::filesystem::path lock_path = socket_path;
  lock_path += ".lock";
  const std::string body = json::dump(json::Value{{"args", args}});
  const auto deadline = std::chrono::steady_clock::now() + owner_wait;
  // Each round tries the lock before the socket, so a start that was waiting for an owner that
  // ended becomes the owner itself.
  for (;;) {
    auto lock = try_lock(lock_path);
    if (!lock) return std::unexpected(wrap(lock.error(), "Failed to take the instance lock"));
    if (lock->get() >= 0) {
      // The only owner: a socket file still here is a dead instance's, and
      // no one else may bind in its place while the lock is held.
      ::unlink(socket_path.c_str());
      Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(errno_text("bind", socket_path));
      ::chmod(socket_path.c_str(), 0600);
      // Connections are refused until this call, so the file mode is set before a peer can get in.
      if (::listen(fd.get(), 8) != 0) return fail(errno_text("listen", socket_path));
      Fd wake(::eventfd(0, EFD_CLOEXEC));
      if (wake.get() < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
      // The constructor is private, which rules out make_unique. The descriptors pass to the new
      // object, which closes them from now on.
      return std::unique_ptr<SingleInstance>(new SingleInstance(
          socket_path, lock->release(), fd.release(), wake.release(), std::move(on_second_launch)));
    }
    // Checked after the lock was found taken: a start that becomes the owner sends nothing, so its
    // arguments may have any length.
    if (body.size() > kMaxMessageBytes)
      return fail("the launch arguments are too long to hand to the running instance");
    int err = 0;
    auto forwarded = forward(*addr, body, err);
    if (forwarded) return nullptr;
    // Refused means nobody listens on the socket file, and ENOENT that there is no file yet or any
    // more. Both can pass, so they alone are retried.
    if (err != ECONNREFUSED && err != ENOENT)
      return std::unexpected(
          wrap(forwarded.error(), "Failed to hand the launch to the running instance"));
    // The owner has not started listening yet, or is ending: look again
    // shortly, at the lock first.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("Failed to hand the launch to the running instance: it does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SingleInstance::SingleInstance(std::filesystem::path path, int lock_fd, int listen_fd, int wake_fd,
                               OnSecondLaunch callback)
    : path_(std::move(path)),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      callback_(std::move(callback)) {
  // Started in the body, once the members that the loop reads are set.
  listener_ = std::thread([this] { listen_loop(); });
}

// After the first call the thread is no longer joinable, so later calls and the destructor return
// here. Do not call it from the callback: that runs on the listener thread, which cannot join
// itself.
void SingleInstance::stop_listening() {
  if (!listener_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The loop still uses both descriptors until it ends, so they are closed after the join.
  listener_.join();
  ::unlink(path_.c_str());
  ::close(listen_fd_);
  ::close(wake_fd_);
}

SingleInstance::~SingleInstance() {
  stop_listening();
  ::close(lock_fd_);  // last: the socket is gone before another start may own it
}

void SingleInstance::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    // Served on this thread, one at a time: a slow peer or callback holds up the next start and
    // also stop_listening.
    if (conn.get() >= 0) serve_one(conn.get());
  }
}

void SingleInstance::serve_one(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    return;  // another user's process: not heard
  }
  set_timeouts(fd);
  unsigned char header[4];
  if (!read_all(fd, reinterpret_cast<char*>(header), 4)) return;
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | header[3];
  // Checked before the buffer is allocated, since the length comes from the peer.
  if (size > kMaxMessageBytes) return;
  std::string body(size, '\0');
  if (!read_all(fd, body.data(), size)) return;
  auto message = json::parse(body);
  if (!message || !message->is_object() || !message->contains("args") ||
      !(*message)["args"].is_array()) {
    return;
  }
  std::vector<std::string> args;
  for (const auto& a : (*message)["args"]) {
    // One element that is not a string drops the whole message before the acknowledgement, so the
    // sender reports an error.
    if (!a.is_string()) return;
    args.push_back(a.get<std::string>());
  }
  const char ack = 'k';
  // Sent before the callback, so the later start can end without waiting for it. The byte means
  // the arguments were read, not that they were handled; the callback runs even if this write
  // fails.
  write_all(fd, &ack, 1);
  if (callback_) callback_(std::move(args));
}

}  // namespace zarn::shell
