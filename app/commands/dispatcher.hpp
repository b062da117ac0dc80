// The IPC command dispatcher: the fixed table of every command the page may
// call, argument reading with its exact texts, and sync or pooled execution.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup/app_state.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::commands {

enum class Kind { Sync, Async };

enum class ArgType { Text, U64, U32, Bool, Texts, Object, Channel, EventType };

// One parameter of a command, in the handler's order: a JSON argument the
// page sends, or a value the shell supplies.
struct Param {
  enum class Source { Json, State, Updater, App };
  Source source;
  std::string_view key = {};
  ArgType type = ArgType::Text;
  bool required = true;
  std::string_view record = {};  // for ArgType::Object: the record read from it
};

struct CommandSpec {
  std::string_view name;
  Kind kind;
  std::vector<Param> params;
};

// The 72 commands in registration order.
const std::vector<CommandSpec>& command_table();

// The answer of one handler: a JSON text, or the error text that rejects.
struct Answer {
  bool ok = true;
  std::string payload;
  static Answer value(const json::Value& v) { return {true, json::dump(v)}; }
  static Answer value(const json::Ordered& v) { return {true, json::dump(v)}; }
  static Answer null() { return {true, "null"}; }
  static Answer error(std::string text) { return {false, std::move(text)}; }
};

// What the dispatcher needs of the running shell; the real one wraps
// shell::App, tests give their own.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::shared_ptr<app::AppState> app_state() = 0;
  virtual std::shared_ptr<app::ManagedUpdater> updater() = 0;
  virtual void spawn(std::function<void()> task) = 0;
  virtual shell::Channel channel(std::uint64_t id) = 0;
  virtual shell::App* app() = 0;  // null where no window exists (tests)
};

// A handler's view of one call: arguments already checked against the table.
class Call {
 public:
  Call(std::string_view name, json::Value args, std::shared_ptr<app::AppState> state,
       std::shared_ptr<app::ManagedUpdater> updater, Host& host)
      : name_(name),
        args_(std::move(args)),
        state_(std::move(state)),
        updater_(std::move(updater)),
        host_(&host) {}

  std::string_view name() const { return name_; }
  const json::Value& args() const { return args_; }
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  std::uint64_t number(std::string_view key) const;
  std::optional<std::uint64_t> optional_number(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  shell::Channel channel(std::string_view key) const;
  // Present whenever the command's table entry asks for them.
  app::AppState& state() const { return *state_; }
  app::ManagedUpdater& updater() const { return *updater_; }
  shell::App* app() const { return host_->app(); }

 private:
  std::string_view name_;
  json::Value args_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<app::ManagedUpdater> updater_;
  Host* host_;
};

using Handler = std::function<Answer(Call&)>;

// "invalid args `{key}` for command `{name}`: {reason}" and its reasons.
std::string invalid_args(std::string_view name, std::string_view key, std::string_view reason);
std::string missing_key(std::string_view name, std::string_view key);

// Checks one JSON argument against its parameter; the reason when it fails.
std::optional<std::string> check_argument(const Param& param, const json::Value* value);

class Dispatcher {
 public:
  Dispatcher();

  // Gives a table command its handler. A command without one is answered as
  // an unknown name. Fails for a name outside the table.
  Result<void> add(std::string_view name, Handler handler);

  // Takes the invocation when a command with a handler has exactly this name
  // (true), else leaves it to the shell's not-found answer (false). A
  // synchronous command answers before this returns; an asynchronous one runs
  // on the host's pool.
  bool dispatch(Host& host, shell::Invocation invocation) const;

 private:
  struct Entry {
    const CommandSpec* command;
    Handler handler;
  };
  std::vector<Entry> entries_;
  // Entry indexes by name length (7 to 32 bytes), so a name is compared only
  // with the few of its own length.
  std::array<std::vector<std::uint8_t>, 33> by_length_;
};

// The host over the running window shell.
class ShellHost final : public Host {
 public:
  explicit ShellHost(shell::App* app = nullptr) : app_(app) {}
  void attach(shell::App& app) { app_ = &app; }
  std::shared_ptr<app::AppState> app_state() override { return app_->state<app::AppState>(); }
  std::shared_ptr<app::ManagedUpdater> updater() override {
    return app_->state<app::ManagedUpdater>();
  }
  void spawn(std::function<void()> task) override { app_->spawn(std::move(task)); }
  shell::Channel channel(std::uint64_t id) override { return app_->channel(id); }
  shell::App* app() override { return app_; }

 private:
  shell::App* app_;
};

}  // namespace zarn::commands
