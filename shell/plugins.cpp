/*
 * Connects the shell's built-in plugins to the app. initialize reads the app's context and start
 * arguments, and an error from it is passed up to the caller. handle returns true once it has
 * answered a command through the Reply and false for a name it does not know, leaving the Reply
 * unanswered. Start arguments and URLs handed over later meet in DeepLinkPlugin, which guards its
 * list with a mutex.
 */
#include "shell/plugins.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "shell/opener.hpp"

namespace zarn::shell {

Result<void> SingleInstancePlugin::initialize(App& app, const std::vector<std::string>& args) {
  auto folder = runtime_folder(app.context().identifier);
  if (!folder) {
    // Without a private folder we cannot listen safely; run alone rather
    // than not at all.
    std::fprintf(stderr, "[warn] single instance off: %s\n", folder.error().text().c_str());
    return {};
  }
  App* target = &app;
  // There are three outcomes: an error, a null pointer when another instance took the arguments,
  // or a listener when this process is the owner. The callback keeps plain pointers to the plugin
  // and the app, so both must outlive the listener.
  auto acquired = SingleInstance::acquire(*folder / "single-instance.sock", args,
                                          [this, target](std::vector<std::string> forwarded) {
                                            if (on_second_launch_) {
                                              on_second_launch_(*target, std::move(forwarded));
                                            }
                                          });
  // A start that can neither own the instance nor hand over must not run
  // beside the owner: two processes would share one journal.
  if (!acquired) return std::unexpected(acquired.error());
  if (*acquired == nullptr) {
    // _Exit skips static destructors and exit handlers and need not flush stdio, so buffered
    // output has to be written first.
    std::fflush(nullptr);
    std::_Exit(0);  // the running instance took the arguments
  }
  listener_ = std::move(*acquired);
  return {};
}

// The listener object (and with it the ownership lock) stays until the
// process ends: a later start must not take over while this one finishes.
void SingleInstancePlugin::on_exit(App&) {
  // listener_ is null when initialize went on without a private folder.
  if (listener_) listener_->stop_listening();
}

Result<void> UpdaterPlugin::initialize(App& app, const std::vector<std::string>&) {
  const auto& sections = app.context().plugin_config;
  auto section = sections.find("updater");
  // A missing section stops the start-up with an error rather than leaving the updater silently
  // off.
  if (section == sections.end()) return fail("the context has no updater configuration");
  auto config = updater::Config::from_json(*section);
  if (!config) return std::unexpected(config.error());
  // component_ is set only after the configuration parsed. Without a target_ function the updater
  // gets no target override.
  component_ = std::make_shared<const updater::Updater>(std::move(*config), app.context().version,
                                                        target_ ? target_() : std::nullopt, trash_);
  return {};
}

bool OpenerPlugin::handle(App& app, std::string_view command, const json::Value& args,
                          Reply& reply) {
  if (command == "open_url") {
    if (!args.contains("url") || !args["url"].is_string()) {
      reply.reject(
          "invalid args `url` for command `open_url`: command open_url missing required key url");
      return true;
    }
    auto r = open_url(app.context().opener_scope, args["url"].get<std::string>());
    if (r) {
      reply.resolve(nullptr);
    } else {
      reply.reject(r.error().text());
    }
    return true;
  }
  if (command == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    // Both the single "path" and the list "paths" are accepted and joined. Entries that are not
    // strings are skipped, so {"paths":[1]} ends in the missing-key rejection below.
    if (args.contains("path") && args["path"].is_string()) paths.push_back(args["path"]);
    if (args.contains("paths") && args["paths"].is_array()) {
      for (const auto& p : args["paths"]) {
        if (p.is_string()) paths.push_back(p);
      }
    }
    if (paths.empty()) {
      reply.reject(
          "invalid args `paths` for command `reveal_item_in_dir`: command reveal_item_in_dir "
          "missing required key paths");
      return true;
    }
    for (const auto& p : paths) {
      // The first failure rejects the whole call, but folders already opened stay open: ["/a/x",
      // "b"] opens /a if /a/x exists, then rejects because "b" is relative.
      if (auto r = reveal_item_in_dir(p); !r) {
        reply.reject(r.error().text());
        return true;
      }
    }
    reply.resolve(nullptr);
    return true;
  }
  return false;
}

bool ProcessPlugin::handle(App& app, std::string_view command, const json::Value& args,
                           Reply& reply) {
  if (command == "exit") {
    int code = 0;
    // An absent code, a text or a fraction such as 1.5 leaves the exit code at 0.
    if (args.contains("code") && args["code"].is_number_integer()) code = args["code"].get<int>();
    // The answer is given before the exit is requested, so it does not depend on what is still
    // running during shut-down; restart keeps the same order.
    reply.resolve(nullptr);
    app.exit(code);
    return true;
  }
  if (command == "restart") {
    reply.resolve(nullptr);
    app.restart();
    return true;
  }
  return false;
}

Result<void> DeepLinkPlugin::initialize(App& app, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  const auto& config = app.context().plugin_config;
  if (config.contains("deep-link") && config["deep-link"].contains("desktop")) {
    const auto& desktop = config["deep-link"]["desktop"];
    if (desktop.contains("schemes") && desktop["schemes"].is_array()) {
      for (const auto& s : desktop["schemes"]) {
        if (s.is_string()) schemes_.push_back(s);
      }
    }
  }
  // The app's own scheme is the fallback for a configuration that names none, so the list is never
  // empty when the arguments are scanned.
  if (schemes_.empty()) schemes_.push_back(app.context().url_scheme);
  // A first start opened through a URL carries it among its arguments.
  for (const auto& a : args) {
    for (const auto& s : schemes_) {
      if (a.rfind(s + "://", 0) == 0) current_.push_back(a);
    }
  }
  return {};
}

bool DeepLinkPlugin::handle(App&, std::string_view command, const json::Value&, Reply& reply) {
  if (command != "get_current") return false;
  auto urls = current();
  // With no URL the page gets null, not an empty array.
  reply.resolve(urls.empty() ? json::Value(nullptr) : json::Value(urls));
  return true;
}

void DeepLinkPlugin::handle_cli_arguments(App& app, const std::vector<std::string>& urls) {
  // An empty hand-over changes nothing, so the URLs from before remain current.
  if (urls.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // The new list replaces the old one. It is stored before the event goes out, so a page that
    // reacts by asking get_current sees these URLs, and the lock ends before emit so that this
    // request can take the mutex.
    current_ = urls;
  }
  app.emit(kEvent, json::Value(urls));
}

// Returns a copy made under the lock, which the caller can use while another thread replaces the
// list.
std::vector<std::string> DeepLinkPlugin::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace zarn::shell
