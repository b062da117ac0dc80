// Marks a file or folder immutable or append-only for a test, as chattr
// does. Where the test may not (the mark needs CAP_LINUX_IMMUTABLE) or the
// file system keeps no marks, the mark is faked through fixed_entry's seam
// for the checks that read it, and `real()` says so: only what the system
// itself does with a marked file then goes untested. The mark is taken off
// when the object goes, so the temporary folder can be removed.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "app/change_safety/fixed_entry.hpp"

namespace zarn::safety::testing {

class Marked {
 public:
  Marked(const std::filesystem::path& path, long flags) : path_(path), flags_(flags) {
    real_ = change(true);
    if (!real_) {
      struct stat st {};
      ::stat(path.c_str(), &st);
      faked()[FileKey{st.st_dev, st.st_ino}] = flags;
      fixed_entry::set_flags_reader(
          [](const std::filesystem::path&, const struct stat& st) -> std::optional<long> {
            auto it = faked().find(FileKey{st.st_dev, st.st_ino});
            if (it == faked().end()) return std::nullopt;
            return it->second;
          });
      key_ = FileKey{st.st_dev, st.st_ino};
    }
  }
  ~Marked() {
    if (real_) {
      (void)change(false);
    } else {
      faked().erase(key_);
      if (faked().empty()) fixed_entry::set_flags_reader({});
    }
  }
  Marked(const Marked&) = delete;
  Marked& operator=(const Marked&) = delete;

  bool real() const { return real_; }

 private:
  struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };
  static std::map<FileKey, long>& faked() {
    static std::map<FileKey, long> marks;
    return marks;
  }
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
  bool real_ = false;
  FileKey key_;
};

}  // namespace zarn::safety::testing
