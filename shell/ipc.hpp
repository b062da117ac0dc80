// The page's calls into the back end: an invocation with its one-shot reply
// path, channels back to the page, and the checks every message passes first.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::shell {

// One-shot reply path of a page call. Copies share the path; the first
// resolve or reject wins and later ones are ignored. When the last copy goes
// unanswered the call is rejected, so a page promise never hangs.
class Reply {
 public:
  // ok = true: `payload` is the answer's JSON text; false: the error text.
  using Sink = std::function<void(bool ok, std::string payload)>;
  explicit Reply(Sink sink);

  void resolve(const json::Value& answer);
  void resolve_json_text(std::string json_text);
  void reject(std::string error);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call of the page: the command name exactly as sent and its argument
// object (an empty object when the page sent none).
struct Invocation {
  std::string name;
  json::Value args;
  Reply reply;
};

// The application's single handler of its own commands. Answers false when
// no command of the application has the name; the shell then rejects the
// call with "Command {name} not found".
using IpcHandler = std::function<bool(Invocation invocation)>;

std::string command_not_found(std::string_view name);

// A page message: {"id": text, "cmd": text, "args": object (optional)}. The
// id names the call in its answer; the page makes it unique.
struct IpcMessage {
  std::string id;
  std::string cmd;
  json::Value args;
};
Result<IpcMessage> parse_ipc_message(std::string_view text);
// The id of a message that failed to parse, so that its call can still be
// rejected; nothing when it names no call.
std::optional<std::string> ipc_call_id(std::string_view text);

// The message that takes the answer of call `id` to the page:
// {"kind": "reply", "id", "answer": the JSON text {"ok": answer} or
// {"err": error text}}. The answer travels as text so that the page reads it
// with JSON.parse, key for key as the back end wrote it.
std::string reply_delivery(std::string_view id, bool ok, std::string payload);

// Messages are taken only from the window labelled `main_label` while it
// shows the app's own page "{scheme}://localhost/...".
bool ipc_origin_allowed(std::string_view window_label, std::string_view page_uri,
                        std::string_view main_label, std::string_view scheme);

// "plugin:{plugin}|{command}" split in two; nothing for an app command.
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view cmd);

// Progress messages to a channel the page created and sent as an argument
// ("__ZARN_CHANNEL__:{id}"). Sending after the page closed it is harmless.
inline constexpr std::string_view kChannelPrefix = "__ZARN_CHANNEL__:";
class Channel {
 public:
  using Sink = std::function<void(std::uint64_t id, const json::Value& message)>;
  Channel(std::uint64_t id, Sink sink) : id_(id), sink_(std::move(sink)) {}
  std::uint64_t id() const { return id_; }
  void send(const json::Value& message) const { sink_(id_, message); }

 private:
  std::uint64_t id_;
  Sink sink_;
};
// The channel id of an argument value; nothing when it is not a channel.
std::optional<std::uint64_t> parse_channel_id(const json::Value& value);

}  // namespace zarn::shell
