/*
 * Runs owners and later starts inside one process, which works because the lock belongs to each
 * open of the lock file rather than to the process. Received gathers what the listener thread
 * delivers, and FakeOwner plays owners that do not answer properly. The tests cover the hand-over,
 * takeover of a left-behind socket, failed hand-overs, racing starts, an owner that is ending, and
 * the runtime folder's permissions.
 */
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include "zarn-tools/testing/fixtures.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zarn::shell {
namespace {

using ::zarn::fixtures::TempDir;

namespace fs = std::filesystem;

// Shared between the listener thread, which adds launches, and the test, which waits for them.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;
  // Waits until at least n launches have arrived in total, not n new ones, and returns false after
  // five seconds.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return launches.size() >= n; });
  }
};

// The callback keeps a reference, so the Received must outlive the instance; the tests declare it
// first for that reason.
SingleInstance::OnSecondLaunch collect(Received& r) {
  return [&r](std::vector<std::string> args) {
    std::lock_guard lock(r.m);
    r.launches.push_back(std::move(args));
    r.cv.notify_all();
  };
}

TEST(SingleInstance, LaterStartsHandTheirArgumentsToTheFirst) {
  TempDir dir;
  const fs::path sock = dir.path() / "s.sock";
  Received got;
  auto first = SingleInstance::acquire(sock, {}, collect(got));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto second = SingleInstance::acquire(sock, {"zarn://open", "--x", "ünï"}, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(*second, nullptr);  // forwarded: the caller ends
  // The acknowledgement is sent before the callback runs, so acquire may return before the launch
  // has been recorded.
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{"zarn://open", "--x", "ünï"}));

  // An empty argument list is still a launch and must reach the callback.
  auto third = SingleInstance::acquire(sock, {}, nullptr);
  EXPECT_EQ(*third, nullptr);
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_TRUE(got.launches[1].empty());
}

TEST(SingleInstance, TakesOverTheSocketOfADeadInstanceAndFreesItOnExit) {
  TempDir dir;
  const fs::path sock = dir.path() / "s.sock";
  {  // a socket file nobody listens on, as a crashed instance leaves it
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    // Closing a bound socket leaves its file behind, which is the state this test needs.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  Received got;
  auto first = SingleInstance::acquire(sock, {}, collect(got));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_NE(*first, nullptr);
  // The destructor removes the socket file and then frees the lock, so the next acquire can own
  // the instance again.
  first->reset();
  EXPECT_FALSE(fs::exists(sock));
  auto again = SingleInstance::acquire(sock, {}, collect(got));
  ASSERT_NE(*again, nullptr);  // a restart becomes the running instance
}

// A stand-in owner: holds the instance lock and binds the socket, then
// behaves as the test needs (not listening yet, or dropping connections).
struct FakeOwner {
  int lock = -1, sock = -1;
  // Removes an earlier socket file first, since bind fails on an existing path; the second
  // FakeOwner in a test depends on this.
  explicit FakeOwner(const fs::path& path) {
    ::unlink(path.c_str());
    lock = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~FakeOwner() {
    ::close(sock);
    ::close(lock);
  }
};

TEST(SingleInstance, AStartThatCannotHandOverEndsWithAnError) {
  using namespace std::chrono_literals;
  TempDir dir;
  const fs::path sock = dir.path() / "s.sock";
  {
    // Bound but not listening yet, as an owner early in its start: the
    // later start must neither remove its socket nor become an owner.
    FakeOwner owner(sock);
    // Connections are refused until the 100 ms are over, so this takes the retry path and ends at
    // the deadline.
    auto second = SingleInstance::acquire(sock, {"zarn://x"}, nullptr, 100ms);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().text().find("Failed to hand the launch to the running instance"),
              std::string::npos)
        << second.error().text();
    EXPECT_TRUE(fs::exists(sock));
  }
  {
    // Listening, but closing every connection without an acknowledgement.
    FakeOwner owner(sock);
    ASSERT_EQ(::listen(owner.sock, 8), 0);
    // Accepting once is enough: after a successful connect the later start does not try again.
    std::thread drop([&] {
      int c = ::accept(owner.sock, nullptr, nullptr);
      ::close(c);
    });
    auto second = SingleInstance::acquire(sock, {"zarn://x"}, nullptr, 100ms);
    // Joined before the assertions, as a failed one would return with the thread still joinable.
    drop.join();
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().text().find("did not take the launch arguments"), std::string::npos)
        << second.error().text();
  }
  // A real owner, and arguments past its size cap.
  Received got;
  // The last FakeOwner freed the lock but left its socket file, so this start also has to clear
  // that away.
  auto first = SingleInstance::acquire(sock, {}, collect(got));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_NE(*first, nullptr);
  // The argument alone fills the cap, and the JSON around it pushes the message over, so it is
  // refused before connecting.
  auto huge = SingleInstance::acquire(sock, {std::string(SingleInstance::kMaxMessageBytes, 'a')},
                                      nullptr, 100ms);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().text().find("too long"), std::string::npos) << huge.error().text();
  auto fits = SingleInstance::acquire(sock, {"zarn://y"}, nullptr);
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(*fits, nullptr);
  ASSERT_TRUE(got.wait_for(1));
  // Exactly one launch shows that no part of the oversized one reached the owner, which went on
  // serving.
  EXPECT_EQ(got.launches, (std::vector<std::vector<std::string>>{{"zarn://y"}}));
}

// Repeated because the outcome depends on timing: a losing start may find no socket, one not yet
// listening, or one ready to accept. The default wait lets it retry through the first two.
TEST(SingleInstance, SimultaneousFirstStartsMakeOneOwner) {
  constexpr int kStarts = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const fs::path sock = dir.path() / "s.sock";
    Received got;
    std::vector<Result<std::unique_ptr<SingleInstance>>> results(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i)
      starts.emplace_back([&, i] { results[i] = SingleInstance::acquire(sock, {}, collect(got)); });
    for (auto& t : starts) t.join();
    int owners = 0;
    for (auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      // Null means the start handed over, so this adds 1 for an owner and 0 for the others.
      owners += *r != nullptr;
    }
    EXPECT_EQ(owners, 1);
    // Every other start reached that one owner.
    EXPECT_TRUE(got.wait_for(kStarts - 1));
  }
}

TEST(SingleInstance, AnEndingOwnerKeepsTheInstanceUntilItIsGone) {
  using namespace std::chrono_literals;
  TempDir dir;
  const fs::path sock = dir.path() / "s.sock";
  Received got;
  auto first = SingleInstance::acquire(sock, {}, collect(got));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_NE(*first, nullptr);
  (*first)->stop_listening();
  EXPECT_FALSE(fs::exists(sock));
  // The lock is still held but the socket is gone, so each try ends in ENOENT until the 50 ms have
  // passed.
  auto during = SingleInstance::acquire(sock, {}, nullptr, 50ms);
  EXPECT_FALSE(during.has_value());  // neither a second owner nor a hand-over
  // Destroying the instance closes the lock, and the next start can take it.
  first->reset();
  auto after = SingleInstance::acquire(sock, {}, nullptr, 50ms);
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_NE(*after, nullptr);
}

TEST(RuntimeFolder, IsOwnerOnly) {
  TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv below may invalidate the pointer from getenv.
  std::string saved_value = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  fs::create_directory(dir.path() / "app.id");
  ::chmod((dir.path() / "app.id").c_str(), 0755);
  // The folder exists with mode 0755, so this covers the path that tightens it to 0700.
  auto folder = runtime_folder("app.id");
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_EQ(*folder, dir.path() / "app.id");
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directory_symlink("/tmp", dir.path() / "linked");
  // The link leads to a real folder, so the refusal shows that the link itself is examined.
  EXPECT_FALSE(runtime_folder("linked").has_value());
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace zarn::shell
