#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include "zarn-tools/testing/fixtures.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace zarn::shell {
namespace {

using ::zarn::fixtures::TempDir;

namespace fs = std::filesystem;

struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return launches.size() >= n; });
  }
};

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
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{"zarn://open", "--x", "ünï"}));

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
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  Received got;
  auto first = SingleInstance::acquire(sock, {}, collect(got));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_NE(*first, nullptr);
  first->reset();
  EXPECT_FALSE(fs::exists(sock));
  auto again = SingleInstance::acquire(sock, {}, collect(got));
  ASSERT_NE(*again, nullptr);  // a restart becomes the running instance
}

TEST(RuntimeFolder, IsOwnerOnly) {
  TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_value = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  fs::create_directory(dir.path() / "app.id");
  ::chmod((dir.path() / "app.id").c_str(), 0755);
  auto folder = runtime_folder("app.id");
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_EQ(*folder, dir.path() / "app.id");
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directory_symlink("/tmp", dir.path() / "linked");
  EXPECT_FALSE(runtime_folder("linked").has_value());
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace zarn::shell
