// Real small file systems for tests: a tmpfs of a few hundred KiB that fills
// up as a real disk does, and the kernel's own file systems (cgroup2,
// tracefs) mounted in a temporary folder. Mounting needs root (or
// CAP_SYS_ADMIN); where it is refused, `error()` says why and the test skips
// with that message. Unmounted (lazily) when the object goes.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::safety::testing {

class Mounted {
 public:
  // `type` "tmpfs" with `options` "size=256k", or "cgroup2", "tracefs", ...
  Mounted(const char* type, const char* options = nullptr) {
    std::filesystem::create_directories(point());
    if (::mount("none", point().c_str(), type, MS_NOSUID | MS_NODEV | MS_NOEXEC, options) != 0) {
      error_ = std::string("cannot mount ") + type + " here (" + std::strerror(errno) +
               "); the test needs root or CAP_SYS_ADMIN";
      return;
    }
    mounted_ = true;
  }
  ~Mounted() {
    if (mounted_) (void)::umount2(point().c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::filesystem::path point() const { return dir_.path() / "mnt"; }

 private:
  fixtures::TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// A disk of 256 KiB: too small for the saved copy of a file of more than
// about 190 KiB once the copy's room for its metadata is counted.
inline constexpr const char* kSmallDisk = "size=256k,mode=0700";

}  // namespace zarn::safety::testing
