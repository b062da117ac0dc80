// A plain user's rights for the calling thread, so that a test run as root
// meets the answers a user meets: a file of mode 0200 cannot be read, a
// folder of mode 0555 takes no new name, another user's process takes no
// signal. The overrides root has are taken
// out of the thread's effective capabilities and put back at the end of the
// scope; capabilities belong to a thread, so other threads keep theirs.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace zarn::fixtures {

class PlainUserRights {
 public:
  PlainUserRights() {
    if (!get(saved_)) throw std::runtime_error("capget failed");
    __user_cap_data_struct plain[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_KILL})
      plain[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    if (!set(plain)) throw std::runtime_error("capset failed");
  }
  ~PlainUserRights() { (void)set(saved_); }
  PlainUserRights(const PlainUserRights&) = delete;
  PlainUserRights& operator=(const PlainUserRights&) = delete;

 private:
  static bool get(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
  }
  static bool set(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
  }
  __user_cap_data_struct saved_[2]{};
};

}  // namespace zarn::fixtures
