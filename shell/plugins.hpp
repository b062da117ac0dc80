// The five plug-ins the application registers with the window shell: single
// instance, opener, updater, process (exit, restart) and deep links.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/single_instance.hpp"
#include "shell/updater.hpp"

namespace zarn::shell {

// Keeps one running instance per user (see single_instance.hpp). In a later
// start, initialize hands the arguments over and ends the process with 0.
class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(App&, std::vector<std::string> args)>;
  explicit SingleInstancePlugin(Callback on_second_launch)
      : on_second_launch_(std::move(on_second_launch)) {}
  std::string_view name() const override { return "single-instance"; }
  Result<void> initialize(App& app, const std::vector<std::string>& args) override;
  void on_exit(App& app) override;

 private:
  Callback on_second_launch_;
  std::unique_ptr<SingleInstance> listener_;
};

// open_url within the context's opener scope; reveal_item_in_dir.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  bool handle(App& app, std::string_view command, const json::Value& args, Reply& reply) override;
};

// The self-update component, built from the context's "updater" section and
// the application's version. The page is granted none of its commands: the
// application's own update commands use the component.
class UpdaterPlugin final : public Plugin {
 public:
  // `target` answers where the installed copy lies (nothing when the app
  // does not run from one); `trash` takes the replaced copy.
  UpdaterPlugin(std::function<std::optional<updater::InstallTarget>()> target,
                updater::TrashFn trash)
      : target_(std::move(target)), trash_(std::move(trash)) {}
  std::string_view name() const override { return "updater"; }
  Result<void> initialize(App& app, const std::vector<std::string>& args) override;
  // Set once initialize succeeded.
  std::shared_ptr<const updater::Updater> component() const { return component_; }

 private:
  std::function<std::optional<updater::InstallTarget>()> target_;
  updater::TrashFn trash_;
  std::shared_ptr<const updater::Updater> component_;
};

// exit {code} and restart, as the page's process commands.
class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(App& app, std::string_view command, const json::Value& args, Reply& reply) override;
};

// The application's URLs ("{scheme}://…") from the launch arguments: the
// current ones answer get_current, and each new set is sent to the page as
// the event "deep-link" with the list of URLs.
class DeepLinkPlugin final : public Plugin {
 public:
  static constexpr std::string_view kEvent = "deep-link";
  std::string_view name() const override { return "deep-link"; }
  Result<void> initialize(App& app, const std::vector<std::string>& args) override;
  bool handle(App& app, std::string_view command, const json::Value& args, Reply& reply) override;
  // Any thread.
  void handle_cli_arguments(App& app, const std::vector<std::string>& urls);
  std::vector<std::string> current() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
};

}  // namespace zarn::shell
