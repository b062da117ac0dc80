// A value and the mutex that guards it, shared between the thread that
// sets it and the threads that read it.
#pragma once

#include <mutex>

namespace zarn {

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

}  // namespace zarn
