/*
 * Turns raw page text into checked calls, and call results back into page text. Incoming text goes
 * through parse_ipc_message; when that fails, ipc_call_id reads the id again so that the error can
 * still be addressed to its call. Answers leave through the sink in the State that copies of a
 * Reply share, and reply_delivery wraps an answer as a page message. The other functions work on
 * their arguments alone.
 */
#include "shell/ipc.hpp"

#include <charconv>

#include <fmt/format.h>

namespace zarn::shell {

struct Reply::State {
  Sink sink;
  std::atomic<bool> done{false};
  // Runs on whichever thread drops the last copy. The sink is called from a destructor here, so an
  // exception leaving it would end the process.
  ~State() {
    if (!done.exchange(true) && sink) sink(false, "the command ended without an answer");
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve(const json::Value& answer) { resolve_json_text(json::dump(answer)); }

void Reply::resolve_json_text(std::string json_text) {
  // exchange sets the flag and returns its old value in one step, so of two threads answering at
  // once just one sees false and calls the sink.
  if (!state_->done.exchange(true)) state_->sink(true, std::move(json_text));
}

void Reply::reject(std::string error) {
  if (!state_->done.exchange(true)) state_->sink(false, std::move(error));
}

bool Reply::answered() const { return state_->done.load(); }

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

namespace {

// Ids are the page's own short texts; anything else names no call.
constexpr std::size_t kMaxCallIdBytes = 128;

std::optional<std::string> call_id_of(const json::Value& message) {
  auto id = message.find("id");
  if (id == message.end() || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxCallIdBytes) return std::nullopt;
  return text;
}

}  // namespace

Result<IpcMessage> parse_ipc_message(std::string_view text) {
  // ipc_call_id parses with the same duplicate rule, so both functions find the same id in a
  // message that carries two.
  auto value = json::parse(text, json::Duplicates::LastWins);
  if (!value) return std::unexpected(wrap(value.error(), "invalid IPC message"));
  if (!value->is_object()) return fail("invalid IPC message: not an object");
  auto id = call_id_of(*value);
  if (!id) return fail("invalid IPC message: no call id");
  auto cmd = value->find("cmd");
  if (cmd == value->end() || !cmd->is_string()) return fail("invalid IPC message: no command");
  IpcMessage message{std::move(*id), cmd->get<std::string>(), json::Value::object()};
  // A null "args" counts as absent and leaves the empty object in place.
  if (auto args = value->find("args"); args != value->end() && !args->is_null()) {
    if (!args->is_object()) return fail("invalid IPC message: arguments must be an object");
    message.args = *args;
  }
  return message;
}

std::optional<std::string> ipc_call_id(std::string_view text) {
  auto value = json::parse(text, json::Duplicates::LastWins);
  if (!value || !value->is_object()) return std::nullopt;
  return call_id_of(*value);
}

std::string reply_delivery(std::string_view id, bool ok, std::string payload) {
  // A successful payload is spliced in unparsed, so it must already be valid JSON: [1] becomes
  // {"ok":[1]}. Error text is dumped as a string instead, which escapes its quotes.
  std::string answer =
      ok ? "{\"ok\":" + payload + "}" : json::dump(json::Value{{"err", std::move(payload)}});
  return json::dump(json::Value{{"kind", "reply"}, {"id", id}, {"answer", std::move(answer)}});
}

bool ipc_origin_allowed(std::string_view window_label, std::string_view page_uri,
                        std::string_view main_label, std::string_view scheme) {
  if (window_label != main_label) return false;
  const std::string origin = fmt::format("{}://localhost", scheme);
  if (page_uri == origin) return true;
  return page_uri.size() > origin.size() && page_uri.substr(0, origin.size()) == origin &&
         page_uri[origin.size()] == '/';
}

std::optional<PluginCommand> split_plugin_command(std::string_view cmd) {
  constexpr std::string_view kPrefix = "plugin:";
  if (cmd.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = cmd.substr(kPrefix.size());
  auto bar = rest.find('|');
  // Both halves must be non-empty. The first bar splits, so "plugin:a|b|c" gives the command
  // "b|c"; the returned views point into the caller's text and must not outlive it.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

std::optional<std::uint64_t> parse_channel_id(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.rfind(kChannelPrefix, 0) != 0) return std::nullopt;
  std::string_view digits = std::string_view(text).substr(kChannelPrefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first non-digit, so "4x" parses as 4 but ends early and is refused; a
  // number above 64 bits sets ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return id;
}

}  // namespace zarn::shell
