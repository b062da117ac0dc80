// A host for command tests: commands reach the state it holds, pooled tasks
// run on the caller's thread (so a dispatch has answered when it returns),
// and events go nowhere.
#pragma once

#include <functional>
#include <memory>

#include "app/commands/dispatcher.hpp"

namespace zarn::commands::testing {

class InlineHost final : public Host {
 public:
  explicit InlineHost(std::shared_ptr<app::AppState> s = std::make_shared<app::AppState>())
      : state(std::move(s)) {}

  std::shared_ptr<app::AppState> state;
  std::shared_ptr<app::ManagedUpdater> managed_updater;
  int spawned = 0;

  std::shared_ptr<app::AppState> app_state() override { return state; }
  std::shared_ptr<app::ManagedUpdater> updater() override { return managed_updater; }
  void spawn(std::function<void()> task) override {
    ++spawned;
    task();
  }
  shell::Channel channel(std::uint64_t id) override {
    return shell::Channel(id, [](std::uint64_t, const json::Value&) {});
  }
  shell::App* app() override { return nullptr; }
};

}  // namespace zarn::commands::testing
