/*
 * Builds an application with the plug-in while the test itself plays the running instance, holding
 * the lock and listening on the socket. The build has to fail with the whole chain of error text,
 * and the second-launch callback must stay silent.
 */
#include "shell/plugins.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "shell/app.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::shell {
namespace {

namespace fs = std::filesystem;

// A running instance that owns the lock and takes connections but never
// acknowledges them: a later start cannot hand its launch over.
TEST(SingleInstancePlugin, AStartThatCannotHandOverDoesNotRun) {
  fixtures::TempDir dir;
  fixtures::EnvGuard env("XDG_RUNTIME_DIR", dir.path().c_str());
  const fs::path folder = dir.path() / "app.test";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  // This must be the path the plug-in derives from the identifier; otherwise the start would find
  // the lock free and become the owner.
  const fs::path sock = folder / "single-instance.sock";
  int lock = ::open((sock.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // Closing the connection at once makes the hand-over fail right away instead of waiting out the
  // socket timeout.
  std::thread drop([&] { ::close(::accept(listener, nullptr, nullptr)); });

  Context context;
  context.identifier = "app.test";
  bool called = false;
  Builder builder;
  builder.plugin(std::make_unique<SingleInstancePlugin>(
      [&called](App&, std::vector<std::string>) { called = true; }));
  auto app = builder.build(context, {"zarn://open"}, {});
  // Joined before the assertions, because a failed ASSERT returns and destroying a joinable thread
  // terminates the process.
  drop.join();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().text(),
            "plug-in single-instance: Failed to hand the launch to the running instance: the "
            "running instance did not take the launch arguments");
  EXPECT_FALSE(called);
  ::close(listener);
  ::close(lock);
}

}  // namespace
}  // namespace zarn::shell
