// A process-wide value that is set once and then read from any thread
// without a lock: the home of every validated start-up setting.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace zarn {

template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // The first value wins; later calls are ignored. Returns whether this call set it.
  bool set(T value) {
    bool took = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
      took = true;
    });
    return took;
  }

  // Null until set.
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // The value, computing it with `make` when nobody has set it yet. Concurrent
  // callers see one initialisation.
  template <class F>
  const T& get_or_init(F&& make) {
    std::call_once(once_, [&] {
      value_.emplace(std::forward<F>(make)());
      ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace zarn
