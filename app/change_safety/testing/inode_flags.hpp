// Marks a test's file immutable or append-only (chattr) and takes the mark
// off again when it goes, so the temporary folder can be removed. Setting a
// mark needs root (CAP_LINUX_IMMUTABLE) and a file system that keeps it;
// `ok()` says whether it took, and a test skips when it did not.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace zarn::safety::testing {

class InodeFlags {
 public:
  InodeFlags(const std::filesystem::path& path, long flags) : path_(path), flags_(flags) {
    ok_ = change(true);
  }
  ~InodeFlags() {
    if (ok_) (void)change(false);
  }
  InodeFlags(const InodeFlags&) = delete;
  InodeFlags& operator=(const InodeFlags&) = delete;
  bool ok() const { return ok_; }

 private:
  bool change(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    long now = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    if (done) {
      now = on ? (now | flags_) : (now & ~flags_);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    }
    ::close(fd);
    return done;
  }
  std::filesystem::path path_;
  long flags_;
  bool ok_ = false;
};

}  // namespace zarn::safety::testing
