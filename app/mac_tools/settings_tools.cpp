/*
 * Carries out three kinds of change to a Mac: DNS servers, single preferences and launch agents.
 * For each tool one request function turns the JSON input into a checked request or a finished
 * answer, and both check_input and execute call it, so an input is judged by the same rules before
 * approval and at the run. execute then reads the present state, writes, and builds a result whose
 * change record holds the values before and after for a later undo. When a write may have happened
 * but cannot be confirmed, unconfirmed() builds the result instead, with a command for undoing it
 * by hand. A request that leaves the setting as it was gives a plain answer without a record.
 */
#include "app/mac_tools/settings_tools.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <variant>

#include "app/mac_tools/settings.hpp"
#include "app/mac_tools/settings_validation.hpp"
#include "app/tools/tool_paths.hpp"
#include "zarn-tools/policy/tool_input/tool_input_check.hpp"

namespace zarn::platform::macos::settings {
namespace {

namespace sv = settings_validation;
using tools::ToolResult;

// Shared by the three schemas, each of which lists reason as required.
const json::Value kReasonProperty = {{"type", "string"},
                                     {"description", "Why this change is needed, in plain words"}};

// What a tool's own checks make of an input: the request it carries out,
// or the answer the call gives without running anything.
template <class Request>
using Checked = std::variant<Request, Result<ToolResult>>;

// Turns a request function's outcome into what check_input returns: the answer if there is one, or
// nullopt when the input may go on to execute. The request itself is dropped, and execute builds
// it again.
template <class Request>
std::optional<Result<ToolResult>> answer_of(Checked<Request> checked) {
  if (auto* answer = std::get_if<Result<ToolResult>>(&checked)) return std::move(*answer);
  return std::nullopt;
}

// The tests run in this order so that the lookup happens only on an object that has the key. An
// empty string passes; judging the content is left to the validators.
Result<std::string> required_string(const json::Value& input, std::string_view key) {
  if (!input.is_object() || !input.contains(key) || !input[std::string(key)].is_string())
    return fail(fmt::format("Missing required parameter: {}", key));
  return input[std::string(key)].get<std::string>();
}

std::string dns_list_text(const std::vector<std::string>& servers) {
  return servers.empty() ? std::string("automatic") : fmt::format("{}", fmt::join(servers, ", "));
}

// "/Library/LaunchAgents/a.plist" gives "a.plist". A path without a slash, or ending in one, comes
// back whole, so a message does not end up with an empty name.
std::string file_name(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

// Does more than word a sentence: it restarts the app that owns the domain. Call it once, and
// after the preference is written. The text starts with a space because it is appended to a
// finished sentence.
std::string restart_sentence(proc::ProgramRunner& runner, const std::string& domain) {
  auto app = owning_app(domain);
  if (!app) return " Some apps need a restart to notice.";
  auto restarted = restart_app(runner, *app);
  // The preference is already changed at this point, so a failed restart becomes advice in the
  // text and does not turn the whole call into an error.
  if (!restarted)
    return fmt::format(
        " {} could not be restarted automatically; the change shows after the user logs out and "
        "in again.",
        *app);
  switch (*restarted) {
    case Restart::Confirmed:
      return fmt::format(" {} was restarted so the change shows.", *app);
    case Restart::NotRunning:
      return fmt::format(" {} was not running, so it picks up the change when it next starts.",
                         *app);
    // Leaves the switch for the cautious sentence below, which claims only that a restart was
    // asked for.
    case Restart::Requested:
      break;
  }
  return fmt::format(
      " {} was asked to restart so the change shows; Zarn could not confirm that it came back.",
      *app);
}

// A word for the copy-paste command of a by-hand undo: as is when plain,
// else in single quotes.
std::string sh_word(std::string_view word) {
  // An empty word is not plain: it must become '' or it would vanish from the command. A space or
  // a tilde is outside the list too, so "Wi-Fi" stays bare while "Wi-Fi 2" is quoted.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789._-/:+=,@") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The write ran and may have changed the setting, but the change could not
// be confirmed: no undo plan can check what it would put back, so the change
// is kept as a guided one with the value before, and the text says what it
// was and how to set it back.
ToolResult unconfirmed(std::string_view error, std::string_view what, std::string_view before,
                       std::string_view put_back, tools::ChangeRecord record, json::Value data) {
  // Added to the caller's own data. This is an ordinary result, not an error return, since the
  // change record travels in it; these two members are how a reader of the data can tell it from a
  // confirmed change.
  data["error"] = error;
  data["verified"] = false;
  ToolResult result{
      fmt::format("{} The change may have been made all the same, so Zarn recorded it in the "
                  "change log. Before, {} was {}. To put it back: {}",
                  error, what, before, put_back),
      {},
      std::move(data)};
  result.changes.push_back(std::move(record));
  return result;
}

}  // namespace

// ---- mac_set_dns ----

std::string_view MacSetDns::description() const {
  return "Set the DNS servers for a macOS network service (e.g. 'Wi-Fi') using networksetup. Pass "
         "an empty servers list to go back to automatic (DHCP) DNS. Servers must be IP addresses. "
         "macOS may require administrator rights; on failure nothing is changed. Zarn can restore "
         "the previous servers afterwards.";
}

// The names here must stay in step with dns_request, which looks them up again and repeats the
// type checks instead of relying on the schema.
json::Value MacSetDns::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"service",
         {{"type", "string"},
          {"description", "Network service name as shown by networksetup, e.g. 'Wi-Fi'"}}},
        {"servers",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "DNS server IP addresses; empty array = automatic"}}},
        {"reason", kReasonProperty}}},
      {"required", {"service", "servers", "reason"}}};
}

namespace {

struct DnsRequest {
  std::string service;
  // As returned by the parser, not as typed; empty means automatic.
  std::vector<std::string> wanted;
};

// The check for sensitive input comes first, before a value is looked at. A missing or wrongly
// typed member ends as an error, while a value that breaks a rule ends as a refusal through
// sv::refused. No program runs here.
Checked<DnsRequest> dns_request(std::string_view tool, const json::Value& input) {
  if (auto blocked = tools::sensitive::tool_input_violation(tool, input))
    return sv::refused(*blocked);
  auto service = required_string(input, "service");
  if (!service) return std::unexpected(service.error());
  // contains is used without an object test because required_string has already failed for an
  // input that is not an object.
  if (!input.contains("servers") || !input["servers"].is_array())
    return fail("Missing required parameter: servers");
  std::vector<std::string> requested;
  for (const auto& s : input["servers"]) {
    if (!s.is_string()) return fail("servers must be strings");
    requested.push_back(s.get<std::string>());
  }
  if (auto ok = sv::validate_service_label(*service); !ok) return sv::refused(ok.error());
  auto wanted = sv::parse_dns_servers(requested);
  if (!wanted) return sv::refused(wanted.error());
  return DnsRequest{std::move(*service), std::move(*wanted)};
}

}  // namespace

std::optional<Result<ToolResult>> MacSetDns::check_input(const json::Value& input) const {
  return answer_of(dns_request(name(), input));
}

Result<ToolResult> MacSetDns::execute(const json::Value& input) const {
  // Checked again, since execute does not depend on check_input having been called or on the input
  // being the same.
  auto checked = dns_request(name(), input);
  if (auto* answer = std::get_if<Result<ToolResult>>(&checked)) return std::move(*answer);
  const auto& request = std::get<DnsRequest>(checked);
  // Points into checked, as does wanted below, so checked has to stay alive and unmoved until the
  // end of the function.
  const std::string* service = &request.service;
  const std::vector<std::string>* wanted = &request.wanted;

  // Has to come before the write: these servers are what an undo puts back. If they cannot be
  // read, nothing is written.
  auto before = read_dns(runner_, *service);
  if (!before) return sv::refused(before.error().text());
  if (auto written = write_dns(runner_, *service, *wanted); !written) {
    // The payload on the error tells the two failures apart. Without it the setting was not
    // touched and a refusal is enough; with it the write ran, and leaving out the record would
    // hide a possible change.
    if (!written.error().find_payload<MayHaveChanged>()) return sv::refused(written.error().text());
    // Builds the command from the old servers: for "Wi-Fi 2" with one server it reads networksetup
    // -setdnsservers 'Wi-Fi 2' 198.51.100.1. The servers need no quoting, being addresses read
    // from the system. An old automatic setting needs the word Empty.
    std::string command = fmt::format("networksetup -setdnsservers {}", sh_word(*service));
    for (const auto& s : *before) command += " " + s;
    if (before->empty()) command += " Empty";
    return unconfirmed(
        written.error().text(), fmt::format("the DNS setting of {}", *service),
        dns_list_text(*before), command + ".",
        sv::unconfirmed_setting_change(
            fmt::format("Changed the DNS servers for {} (could not be confirmed)", *service), "dns",
            *service, dns_value(*before), dns_value(*wanted)),
        json::Value{{"service", *service}, {"before", *before}});
  }
  auto read_back = read_dns(runner_, *service);
  // The write has already reported success, so if this extra reading fails, the requested list
  // stands in for it and the call does not fail.
  const std::vector<std::string> after = read_back ? *read_back : *wanted;

  // Compares the two readings and not the request, so asking for the servers already in use gives
  // no change record and nothing to undo.
  if (after == *before) {
    return ToolResult{fmt::format("{} already uses those DNS servers.", *service),
                      {},
                      json::Value{{"service", *service}, {"servers", after}}};
  }
  ToolResult result{fmt::format("DNS servers for {} changed from {} to {}.", *service,
                                dns_list_text(*before), dns_list_text(after)),
                    {},
                    json::Value{{"service", *service}, {"before", *before}, {"after", after}}};
  // "dns" and the service name are the kind and key by which write_setting finds the setting
  // again, and dns_value gives the servers the saved form it expects.
  result.changes.push_back(
      sv::setting_change(fmt::format("Changed the DNS servers for {}", *service), "dns", *service,
                         *service, dns_value(*before), dns_value(after)));
  return result;
}

// ---- mac_defaults_write ----

std::string_view MacDefaultsWrite::description() const {
  return "Change one macOS preference with `defaults write` (e.g. domain 'com.apple.dock', key "
         "'autohide', type 'bool', value 'true'). Reads the current value first so Zarn can "
         "restore it. For Finder, Dock and menu-bar preferences the app restarts by itself as part "
         "of the same approval (never run killall separately). Security, login window and "
         "software update domains are refused, and preferences holding lists/dictionaries cannot "
         "be changed this way.";
}

// The value is a string for all four types: a bool is passed as "true" in quotes, and a JSON true
// would be answered as a missing parameter.
json::Value MacDefaultsWrite::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"domain",
         {{"type", "string"},
          {"description", "Preference domain, e.g. 'com.apple.dock' or 'NSGlobalDomain'"}}},
        {"key", {{"type", "string"}, {"description", "Preference key"}}},
        {"type",
         {{"type", "string"},
          {"enum", {"bool", "int", "float", "string"}},
          {"description", "Value type"}}},
        {"value", {{"type", "string"}, {"description", "New value (bool: true/false/yes/no/1/0)"}}},
        {"reason", kReasonProperty}}},
      {"required", {"domain", "key", "type", "value", "reason"}}};
}

// Looks at the domain alone and runs nothing; it only supplies the note shown with the approval.
// It uses owning_app just as restart_sentence does, so the note names the app that will be
// restarted: com.apple.dock gives the Dock note, NSGlobalDomain gives none.
std::optional<tools::ApprovalPlan> MacDefaultsWrite::prepare_approval(
    const json::Value& input) const {
  // A malformed input gets no plan and no error here; defaults_request is where it is answered.
  if (!input.is_object() || !input.contains("domain") || !input["domain"].is_string())
    return std::nullopt;
  auto app = owning_app(input["domain"].get<std::string>());
  if (!app) return std::nullopt;
  tools::ApprovalPlan plan;
  if (*app == "Dock") {
    plan.note_en = "The Dock will restart briefly.";
    plan.note_zh = "程序坞会短暂重启。";
    plan.note_es = "El Dock se reiniciará brevemente.";
  } else if (*app == "Finder") {
    plan.note_en = "Finder will restart briefly.";
    plan.note_zh = "Finder（访达）会短暂重启。";
    plan.note_es = "Finder se reiniciará brevemente.";
  } else {
    // Takes in every owning app but the Dock and Finder, such as SystemUIServer for
    // com.apple.menuextra.clock. An app added to owning_app that is not part of the menu bar needs
    // a branch of its own.
    plan.note_en = "The menu bar will refresh briefly.";
    plan.note_zh = "菜单栏会短暂刷新。";
    plan.note_es = "La barra de menús se actualizará brevemente.";
  }
  return plan;
}

namespace {

// Keeps the type and the value as they were typed, not in their parsed form.
struct DefaultsRequest {
  std::string domain, key, type, value;
};

// All four strings must be present before one of them is judged, so a missing parameter is
// reported ahead of a forbidden domain. The domain and key are then checked together, and the
// value against its type.
Checked<DefaultsRequest> defaults_request(std::string_view tool, const json::Value& input) {
  if (auto blocked = tools::sensitive::tool_input_violation(tool, input))
    return sv::refused(*blocked);
  auto domain = required_string(input, "domain");
  if (!domain) return std::unexpected(domain.error());
  auto key = required_string(input, "key");
  if (!key) return std::unexpected(key.error());
  auto type = required_string(input, "type");
  if (!type) return std::unexpected(type.error());
  auto value = required_string(input, "value");
  if (!value) return std::unexpected(value.error());
  if (auto ok = sv::validate_defaults_target(*domain, *key); !ok) return sv::refused(ok.error());
  // The parsed text is dropped here, but the check matters later: execute parses the same pair
  // again and dereferences the result without testing it.
  if (auto ok = sv::parse_defaults_value(*type, *value); !ok) return sv::refused(ok.error());
  return DefaultsRequest{std::move(*domain), std::move(*key), std::move(*type), std::move(*value)};
}

}  // namespace

std::optional<Result<ToolResult>> MacDefaultsWrite::check_input(const json::Value& input) const {
  return answer_of(defaults_request(name(), input));
}

Result<ToolResult> MacDefaultsWrite::execute(const json::Value& input) const {
  auto checked = defaults_request(name(), input);
  if (auto* answer = std::get_if<Result<ToolResult>>(&checked)) return std::move(*answer);
  const auto& request = std::get<DefaultsRequest>(checked);
  const std::string* domain = &request.domain;
  const std::string* key = &request.key;
  const std::string* type = &request.type;
  const std::string* value = &request.value;

  // Also keeps lists, dictionaries, data and dates from being overwritten: reading one of those is
  // an error, and the call ends before the write.
  auto before_reading = read_defaults(runner_, *domain, *key);
  if (!before_reading) return sv::refused(before_reading.error().text());
  // Either {"value": null} for an unset key or a type and a text, such as {"type": "bool",
  // "value": "1"}. The comparison and the change record below both use this form.
  const json::Value before = defaults_value(*before_reading);
  if (auto written = write_defaults(runner_, *domain, *key, *type, *value); !written)
    return sv::refused(written.error().text());
  auto after_reading = read_defaults(runner_, *domain, *key);
  // The write succeeded but its effect is unknown, so the result becomes an unconfirmed one. The
  // owning app is not restarted on this path.
  if (!after_reading) {
    const std::string setting_key = fmt::format("{} {}", *domain, *key);
    // These two texts fit a key that was unset, where undoing means deleting it. They are replaced
    // below if there was a value.
    std::string was = "not set";
    std::string put_back = fmt::format("defaults delete {} {}.", sh_word(*domain), sh_word(*key));
    if (before["value"].is_string()) {
      const std::string old_type = before["type"].get<std::string>();
      const std::string old_value = before["value"].get<std::string>();
      // A Dock autohide that was on reads "1 (bool)" here, the value in the form defaults printed
      // it.
      was = fmt::format("{} ({})", old_value, old_type);
      // The old value goes through the same parser as a new one, because what defaults prints is
      // not always something it can take. If the parser refuses it, the user gets advice in place
      // of a command that would not work.
      auto text = sv::parse_defaults_value(old_type, old_value);
      put_back = text ? fmt::format("defaults write {} {} -{} {}.", sh_word(*domain), sh_word(*key),
                                    old_type, sh_word(*text))
                      : std::string(
                            "set the earlier value again by hand in the app it belongs "
                            "to; defaults cannot write it.");
    }
    // With no reading to go by, the record takes the requested value in parsed form as the state
    // after. The dereference holds because defaults_request accepted this same type and value.
    return unconfirmed(
        fmt::format("The value was written but could not be verified: {}",
                    after_reading.error().text()),
        setting_key, was, put_back,
        sv::unconfirmed_setting_change(
            fmt::format("Changed the {} setting of {} (could not be confirmed)", *key, *domain),
            "defaults", setting_key, before,
            json::Value{{"type", *type}, {"value", *sv::parse_defaults_value(*type, *value)}}),
        json::Value{{"domain", *domain}, {"key", *key}, {"before", before}});
  }
  const json::Value after = defaults_value(*after_reading);

  // Compares readings, not what was typed: asking for "yes" where the key already reads as bool
  // "1" is no change. A different type with the same text is one. Returning here also spares the
  // app a restart.
  if (after == before) {
    return ToolResult{fmt::format("{} {} already had that value.", *domain, *key),
                      {},
                      json::Value{{"domain", *domain}, {"key", *key}, {"value", after["value"]}}};
  }
  // The restart happens while this text is built, so it comes after the change has been confirmed.
  // The sentence shows the value as typed, while the data below holds the readings.
  std::string output =
      fmt::format("Set {} {} to {}.{}", *domain, *key, *value, restart_sentence(runner_, *domain));
  // Domain and key with a space between, the form in which read_setting and write_setting take a
  // defaults name.
  const std::string setting_key = fmt::format("{} {}", *domain, *key);
  auto record = sv::setting_change(fmt::format("Changed the {} setting of {}", *key, *domain),
                                   "defaults", setting_key, setting_key, before, after);
  // defaults cannot write every value it prints (a string with a line break,
  // for one); such an earlier value is left to the user to put back.
  if (!defaults_value_restorable(before)) {
    // Replaces the recovery set by setting_change, since an automatic undo would have to write a
    // value such as "a\nb" that defaults cannot take. An earlier unset key does not come here,
    // because deleting it is enough.
    record.recovery = tools::Recovery::guided();
    output +=
        " The earlier value cannot be written back automatically (it holds characters defaults "
        "cannot take), so undoing this needs manual steps.";
  }
  ToolResult result{
      std::move(output),
      {},
      json::Value{{"domain", *domain}, {"key", *key}, {"before", before}, {"after", after}}};
  result.changes.push_back(std::move(record));
  return result;
}

// ---- mac_launch_agent ----

std::string_view MacLaunchAgent::description() const {
  return "Load or unload a user LaunchAgent (a background job) with launchctl. The plist must be "
         "an absolute path inside ~/Library/LaunchAgents or /Library/LaunchAgents; Apple's own "
         "agents are refused. Uses -w so the choice persists across restarts. Zarn can restore the "
         "previous loaded/unloaded state afterwards.";
}

// launch_request checks the two actions again, so a third one has to be added there as well as in
// the enum.
json::Value MacLaunchAgent::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"plist", {{"type", "string"}, {"description", "Absolute path of the .plist file"}}},
        {"action",
         {{"type", "string"},
          {"enum", {"load", "unload"}},
          {"description", "load = start and keep enabled; unload = stop and disable"}}},
        {"reason", kReasonProperty}}},
      {"required", {"plist", "action", "reason"}}};
}

namespace {

struct LaunchRequest {
  std::string path;  // canonical, inside a launch agents folder
  bool wanted;       // loaded
};

// Narrows the path step by step: expanded, held against the general limits, made canonical inside
// an allowed folder, then tested for reading and size. These steps look at the disk, so the same
// input can pass in check_input and be refused in execute if the file changed in between.
Checked<LaunchRequest> launch_request(std::string_view tool, const json::Value& input) {
  if (auto blocked = tools::sensitive::tool_input_violation(tool, input))
    return sv::refused(*blocked);
  auto plist = required_string(input, "plist");
  if (!plist) return std::unexpected(plist.error());
  auto action = required_string(input, "action");
  if (!action) return std::unexpected(action.error());
  if (*action != "load" && *action != "unload")
    return sv::refused("action must be 'load' or 'unload'.");
  // "~/Library/LaunchAgents/..." is the user's own folder, as for every tool.
  const std::string path = tool_paths::expand(*plist);
  // Needs the expanded path, as a leading "~" would not show which folder is meant.
  if (auto limit = tool_paths::hard_limit(path)) return sv::refused(*limit);
  // From here on the canonical path is used for the checks, the launchctl calls and the change
  // record, so all of them speak of the same file.
  auto canonical = sv::confine_launch_plist(path, launch_agent_dirs());
  if (!canonical) return sv::refused(canonical.error());
  // launchctl and the label lookup read the file once approved: one that
  // cannot or may not be read is answered now.
  if (auto unreadable = launch_plist_unreadable(*canonical)) return sv::refused(*unreadable);
  // The label is read from the whole list once approved; a list no launch
  // agent has is refused now, not after the question.
  struct stat st {};
  // The size is signed, hence the cast before comparing it with the limit. A file of exactly the
  // limit passes. If stat fails, this step decides nothing.
  if (::stat(canonical->c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > kMaxLaunchPlistBytes)
    return sv::refused(plist_too_large(*canonical));
  // Only two actions get this far, so anything but "load" means unload.
  return LaunchRequest{canonical->string(), *action == "load"};
}

}  // namespace

std::optional<Result<ToolResult>> MacLaunchAgent::check_input(const json::Value& input) const {
  return answer_of(launch_request(name(), input));
}

// Unlike the other two tools, this one compares before writing, as a loaded state can be held
// directly against the wanted one. There is no reading after the write here: write_launch_agent
// looks at the list itself and fails when the job did not change.
Result<ToolResult> MacLaunchAgent::execute(const json::Value& input) const {
  auto checked = launch_request(name(), input);
  if (auto* answer = std::get_if<Result<ToolResult>>(&checked)) return std::move(*answer);
  const auto& request = std::get<LaunchRequest>(checked);
  const bool wanted = request.wanted;
  const std::string path = request.path;

  auto before = read_launch_agent(runner_, path);
  if (!before) return sv::refused(before.error().text());
  // Shared by the answers below. It gives the wanted state, which in the unconfirmed case is what
  // was asked for and not what was seen.
  const json::Value data{{"plist", path}, {"loaded", wanted}};
  // Ends before launchctl is asked to load or unload, so there is nothing to record.
  if (*before == wanted)
    return ToolResult{
        fmt::format("{} is already {}.", path, wanted ? "loaded" : "unloaded"), {}, data};
  const std::string verb = wanted ? "Loaded" : "Unloaded";
  if (auto written = write_launch_agent(runner_, path, wanted); !written) {
    if (!written.error().find_payload<MayHaveChanged>()) return sv::refused(written.error().text());
    // The command follows the state before: an agent that was loaded and should be unloaded gets
    // "launchctl load -w" with its path. The path is quoted if it holds a space, and messages show
    // just the file name.
    return unconfirmed(
        written.error().text(), fmt::format("the launch agent {}", file_name(path)),
        *before ? "loaded" : "unloaded",
        fmt::format("launchctl {} -w {}.", *before ? "load" : "unload", sh_word(path)),
        sv::unconfirmed_setting_change(
            fmt::format("{} the launch agent {} (could not be confirmed)", verb, file_name(path)),
            "launchd", path, json::Value{{"loaded", *before}}, json::Value{{"loaded", wanted}}),
        data);
  }
  ToolResult result{fmt::format("{} {}.", verb, file_name(path)), {}, data};
  // The full path is the key, since write_setting needs it to find the plist again. Past the check
  // above the two states differ, so the record holds a real change in one direction.
  result.changes.push_back(sv::setting_change(
      fmt::format("{} the launch agent {}", verb, file_name(path)), "launchd", path, path,
      json::Value{{"loaded", *before}}, json::Value{{"loaded", wanted}}));
  return result;
}

}  // namespace zarn::platform::macos::settings
