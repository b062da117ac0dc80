/*
 * Hands out the replies queued for each path in the order they were pushed, each one once; a
 * single mutex guards all the queues.
 */
#include "devservice/script.hpp"

namespace zarn::devservice {

void Script::push(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  queues_[path].push_back(std::move(reply));
}

std::optional<ScriptedReply> Script::take(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(path);
  // A drained queue stays in the map, so both cases mean nothing is scripted.
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  ScriptedReply r = std::move(it->second.front());
  it->second.pop_front();
  return r;
}

std::size_t Script::pending(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(path);
  return it == queues_.end() ? 0 : it->second.size();
}

void Script::clear() {
  std::lock_guard lock(mutex_);
  queues_.clear();
}

}  // namespace zarn::devservice
