// The window shell: builds the application (plug-ins, set-up hook, IPC
// handler, context), shows the GTK window with its WebKit view and runs the loop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/assets.hpp"
#include "shell/ipc.hpp"
#include "shell/menu.hpp"
#include "shell/opener.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  std::uint8_t background[4] = {255, 255, 255, 255};  // RGBA before the page paints
  bool visible = false;
  bool resizable = true;
  std::string page = "index.html";
};

// The fixed configuration the shell starts with; nothing in it changes while
// the application runs.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the application data folder
  std::string url_scheme;  // pages are served from "{scheme}://localhost/"
  WindowConfig window;
  std::string csp;
  const AssetTable* assets = nullptr;
  // Plug-in commands the page may call, by plug-in: for the window "main"
  // showing the app's own page only.
  std::map<std::string, std::set<std::string>, std::less<>> permissions;
  OpenerScope opener_scope;
  json::Value plugin_config = json::Value::object();  // one section per plug-in name
};

class App;

// Events the loop hands to the run-event handler.
enum class RunEvent { Ready, Exit };

// A facility registered with the builder. Plug-ins start in registration
// order; a page call "plugin:{name}|{command}" that passed the permission
// check goes to the plug-in of that name.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Before the window exists. An error stops the build.
  virtual Result<void> initialize(App& app, const std::vector<std::string>& args) {
    (void)app, (void)args;
    return {};
  }
  // On the main thread. Answers false for a command the plug-in lacks.
  virtual bool handle(App& app, std::string_view command, const json::Value& args, Reply& reply) {
    (void)app, (void)command, (void)args, (void)reply;
    return false;
  }
  // After the run-event handler saw the exit, on the main thread.
  virtual void on_exit(App& app) { (void)app; }
};

// A window by label. Requests are messages to the loop: callable from any
// thread, they take effect on the main thread, and their failures are not
// reported back.
class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  void show() const;
  void hide() const;
  void unminimize() const;
  void set_focus() const;
  // Outer position and size in physical pixels, with the scale factor.
  // Waits for the main thread (answers there directly when called on it);
  // nothing when the window is not realised or the loop does not answer.
  struct Geometry {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    double scale = 1.0;
  };
  std::optional<Geometry> outer_geometry() const;

 private:
  App* app_;
  std::string label_;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

struct BuildOptions {
  // Lets WebKitWebDriver drive the window (the "--automation" argument).
  bool automation = false;
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(IpcHandler handler);
  // Initialises GTK, starts the plug-ins, creates the window (hidden unless
  // the context says otherwise) and loads the page. `args` is argv without
  // the program name.
  Result<std::unique_ptr<App>> build(Context context, std::vector<std::string> args,
                                     BuildOptions options);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  IpcHandler ipc_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the loop on the calling (main) thread: the set-up hook once when the
  // loop is ready (an error ends the process with "Failed to setup app: …"),
  // then until exit; on exit the handler, then the plug-ins' clean-up, then a
  // restart when one was requested. Never returns.
  [[noreturn]] void run(RunEventHandler on_event);

  const Context& context() const { return context_; }
  std::optional<Window> window(std::string_view label);

  // Managed state, looked up by type; callable from any thread.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // "$XDG_DATA_HOME/{identifier}" (default "~/.local/share/{identifier}").
  Result<std::filesystem::path> app_data_dir() const;
  // The "resources" folder installed beside the executable.
  Result<std::filesystem::path> resource_dir() const;

  // Replaces the menu bar; main thread only.
  Result<void> set_menu(const MenuBar& menu);

  // To the page: a named event, and a message on a page channel. Any thread.
  void emit(std::string_view event, const json::Value& payload);
  // The same for a record whose key order is part of its form.
  void emit(std::string_view event, const json::Ordered& payload);
  Channel channel(std::uint64_t id);

  // Runs a task on the shared pool / on the main thread. Any thread.
  void spawn(std::function<void()> task);
  void post(std::function<void()> task);

  // Ends the loop; restart() also starts the executable again after the
  // exit clean-up. Any thread.
  void exit(int code);
  void restart();

  template <class P>
  P* plugin() const {
    for (const auto& p : plugins_) {
      if (auto* typed = dynamic_cast<P*>(p.get())) return typed;
    }
    return nullptr;
  }

  struct Impl;
  // For the shell's own GTK callbacks only.
  Impl* impl_for_shell();

 private:
  friend class Builder;
  friend class Window;
  App(Context context, std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup,
      IpcHandler ipc);

  Context context_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  IpcHandler ipc_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::shell
