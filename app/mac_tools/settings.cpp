/*
 * Reads and changes macOS preferences, launch agents and DNS servers by running the system's own
 * command line programs and interpreting their output. A domain name picks the reader or writer,
 * and the JSON a reader returns is the form its writer takes back, so a saved state can be
 * restored. Targets are validated before a program sees them. Launch agent and DNS writes end by
 * reading the state back, and an error after the point where the system may have changed carries a
 * marker payload, which callers need to tell it from a write that did nothing.
 */
#include "app/mac_tools/settings.hpp"

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/change_safety/recovery.hpp"
#include "app/config/env.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "app/mac_tools/settings_validation.hpp"
#include "app/tools/folder_file.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::platform::macos::settings {
namespace {

namespace fs = std::filesystem;
namespace sv = settings_validation;

constexpr std::string_view kAdminNote = "macOS may require administrator rights for this change.";
// Ten polls have nine gaps between them, so the waiting adds up to 9 x 300 ms = 2.7 seconds, plus
// the time the process listings take.
constexpr int kRestartPolls = 10;
constexpr auto kRestartPollGap = std::chrono::milliseconds(300);

// Tells an absent preference from a real failure. The exit code is not enough for that, so the
// wording on stderr decides; reads treat a match as "no value" and deletes treat it as already
// done.
bool missing_preference(std::string_view stderr_text) {
  return stderr_text.find("does not exist") != std::string_view::npos ||
         stderr_text.find("not found") != std::string_view::npos ||
         stderr_text.find("Could not find key") != std::string_view::npos;
}

Result<std::pair<std::string, std::string>> split_defaults_key(std::string_view key) {
  // Only the first space separates, so the preference key may itself hold spaces but the domain
  // may not: "com.example.app Window Size" gives "com.example.app" and "Window Size".
  auto space = key.find(' ');
  if (space == std::string_view::npos) return fail("The saved setting name is not valid.");
  return std::pair{std::string(key.substr(0, space)), std::string(key.substr(space + 1))};
}

Error cannot_restore(std::string_view domain) {
  return Error{fmt::format("Zarn cannot restore settings of type '{}' on this system.", domain)};
}

Error refusal(const sv::Refusal& sentence) { return Error{sentence}; }

// For use only once a program has run and may have had an effect; failures before that point use a
// plain error, so that the payload keeps its meaning.
std::unexpected<Error> may_have_changed(std::string text) {
  return std::unexpected(Error{std::move(text), nullptr, std::make_shared<const MayHaveChanged>()});
}

// The pids of running processes whose command's last part is `app`, or
// nothing when the process list cannot be read.
std::optional<std::set<std::string>> pids_of(proc::ProgramRunner& runner, std::string_view app) {
  // The empty titles after "=" make ps print no header line, so each line is a process.
  auto listed = run(runner, "ps", {"-axo", "pid=,comm="});
  if (!listed || !listed->success) return std::nullopt;
  std::set<std::string> pids;
  for (auto line : split_lines(listed->stdout_text)) {
    auto fields = split_fields(line);
    if (fields.size() < 2) continue;
    // The command may hold spaces; its last part is after the last "/".
    std::string_view rest = line.substr(static_cast<std::size_t>(fields[1].data() - line.data()));
    auto slash = rest.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (trimmed(name) == app) pids.insert(std::string(fields[0]));
  }
  return pids;
}

// Decodes the five named XML entities in a single pass, so decoded text is not decoded again:
// "&amp;lt;" becomes "&lt;" and not "<". Other entities, numeric ones included, are copied as they
// stand.
std::string xml_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    auto semi = text.find(';', i);
    // An ampersand with no semicolon after it starts no entity, so the rest of the text is kept
    // unchanged.
    if (semi == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp")
      out += '&';
    else if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    else
      out += text.substr(i, semi - i + 1);
    // Stops on the semicolon; the loop's own increment then moves past it.
    i = semi;
  }
  return out;
}

// The "Label" string of the top-level dictionary of an XML property list.
std::optional<std::string> xml_plist_label(std::string_view xml) {
  int depth = 0;
  bool label_key = false;
  std::size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    auto close = xml.find('>', i);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = xml.substr(i + 1, close - i - 1);
    if (tag == "dict") {
      ++depth;
    } else if (tag == "/dict") {
      --depth;
    } else if (tag == "key" || tag == "string") {
      auto end = xml.find(fmt::format("</{}>", tag), close);
      if (end == std::string_view::npos) return std::nullopt;
      std::string value = xml_unescape(xml.substr(close + 1, end - close - 1));
      if (tag == "string" && label_key) return value;
      // Any key or string resets the flag, so only the string directly after the key counts. In
      // <dict><key>Label</key><string>a.b</string>, depth is 1 at the key, the flag becomes true,
      // and the next string returns "a.b".
      label_key = tag == "key" && depth == 1 && value == "Label";
      // Moves past the "<" of the closing tag, so the next search finds the following element and
      // the closing tag is not handled as a tag of its own.
      i = end + 1;
      continue;
    } else if (!tag.starts_with("?") && !tag.starts_with("!") && tag != "plist" &&
               !tag.starts_with("plist ") && tag != "/plist") {
      label_key = false;  // the Label key's value is not a string
    }
    i = close + 1;
  }
  return std::nullopt;
}

}  // namespace

// There are two levels of failure: an error means the program gave no result, while a program that
// ran and failed is still a value, with success false. Callers have to check both, and the second
// carries the stderr text they report.
Result<RunResult> run(proc::ProgramRunner& runner, std::string_view program,
                      const std::vector<std::string>& args) {
  auto out = run_program(runner, program, args);
  if (!out) return fail(fmt::format("Could not run {}: {}", program, out.error().text()));
  return RunResult{out->stdout_text(), succeeded(*out), out->stderr_text()};
}

Result<json::Value> read_setting(proc::ProgramRunner& runner, std::string_view domain,
                                 std::string_view key) {
  if (domain == "defaults") {
    auto names = split_defaults_key(key);
    if (!names) return std::unexpected(names.error());
    auto reading = read_defaults(runner, names->first, names->second);
    if (!reading) return std::unexpected(reading.error());
    return defaults_value(*reading);
  }
  if (domain == "launchd") {
    auto loaded = read_launch_agent(runner, key);
    if (!loaded) return std::unexpected(loaded.error());
    return json::Value{{"loaded", *loaded}};
  }
  if (domain == "dns") {
    auto servers = read_dns(runner, key);
    if (!servers) return std::unexpected(servers.error());
    return dns_value(*servers);
  }
  return std::unexpected(cannot_restore(domain));
}

Result<void> write_setting(proc::ProgramRunner& runner, std::string_view domain,
                           std::string_view key, const json::Value& value) {
  if (domain == "defaults") {
    auto names = split_defaults_key(key);
    if (!names) return std::unexpected(names.error());
    const auto& [dom, k] = *names;
    // Stays null when the saved state is not an object or has no "value" entry, so the indexing is
    // done only on an entry that exists.
    const json::Value* v = value.is_object() && value.contains("value") ? &value["value"] : nullptr;
    if (v != nullptr && v->is_string()) {
      if (!value.contains("type") || !value["type"].is_string())
        return fail("The saved value has no type.");
      auto written =
          write_defaults(runner, dom, k, value["type"].get<std::string>(), v->get<std::string>());
      if (!written) return written;
    } else {
      // A value that is not a string, such as the null saved for a preference that did not exist,
      // is restored by deleting the preference. This path does not go through write_defaults, so
      // it has to validate the target itself.
      if (auto ok = sv::validate_defaults_target(dom, k); !ok)
        return std::unexpected(refusal(ok.error()));
      auto deleted = run(runner, "defaults", {"delete", dom, k});
      if (!deleted) return std::unexpected(deleted.error());
      // A preference that is already gone is the state wanted, so that answer counts as success.
      if (!deleted->success && !missing_preference(deleted->stderr_text))
        return fail(
            fmt::format("Could not delete {} {}: {}", dom, k, trimmed(deleted->stderr_text)));
    }
    // The preference is already written or deleted here, so the outcome of the restart is dropped
    // on purpose: a failed restart must not report the write as failed.
    if (auto app = owning_app(dom)) (void)restart_app(runner, *app);
    return {};
  }
  if (domain == "launchd") {
    if (!value.is_object() || !value.contains("loaded") || !value["loaded"].is_boolean())
      return fail("The saved launch agent state is not valid.");
    return write_launch_agent(runner, key, value["loaded"].get<bool>());
  }
  if (domain == "dns") {
    if (!value.is_object() || !value.contains("servers") || !value["servers"].is_array())
      return fail("The saved DNS servers are not valid.");
    std::vector<std::string> servers;
    for (const auto& s : value["servers"])
      if (s.is_string()) servers.push_back(s.get<std::string>());
    // An empty list is passed on too and means automatic DNS servers.
    return write_dns(runner, key, servers);
  }
  return std::unexpected(cannot_restore(domain));
}

void install_recovery_access(proc::ProgramRunner& runner) {
  safety::recovery::install_settings_access(safety::recovery::SettingsAccess{
      [&runner](std::string_view domain, std::string_view key) {
        return read_setting(runner, domain, key);
      },
      [&runner](std::string_view domain, std::string_view key, const json::Value& value) {
        return write_setting(runner, domain, key, value);
      }});
}

// Needs two runs, because "defaults read" prints the value without its type and the type is
// required to write it back. A missing preference is a successful empty reading, not an error, so
// that undo can later delete what was added.
Result<DefaultsReading> read_defaults(proc::ProgramRunner& runner, std::string_view domain,
                                      std::string_view key) {
  if (auto ok = sv::validate_defaults_target(domain, key); !ok)
    return std::unexpected(refusal(ok.error()));
  const std::string d(domain), k(key);
  auto read = run(runner, "defaults", {"read", d, k});
  if (!read) return std::unexpected(read.error());
  if (!read->success) {
    if (missing_preference(read->stderr_text)) return DefaultsReading{};
    return fail(fmt::format("Could not read {} {}: {}", domain, key, trimmed(read->stderr_text)));
  }
  std::string text = read->stdout_text;
  // Removes just the one newline that ends the program's output; further line breaks belong to the
  // value and are kept.
  if (text.ends_with('\n')) text.pop_back();
  auto type = run(runner, "defaults", {"read-type", d, k});
  if (!type) return std::unexpected(type.error());
  if (!type->success)
    return fail(fmt::format("Could not read the type of {} {}: {}", domain, key,
                            trimmed(type->stderr_text)));
  const std::string answer = trimmed(type->stdout_text);
  std::string name;
  if (answer.starts_with("Type is ")) {
    // Skips the 8 characters of "Type is ". The short names are the ones write_defaults turns into
    // flags: "Type is integer" gives "int", later written as "-int".
    const std::string t = trimmed(std::string_view(answer).substr(8));
    if (t == "boolean")
      name = "bool";
    else if (t == "integer")
      name = "int";
    else if (t == "float")
      name = "float";
    else if (t == "string")
      name = "string";
  }
  // Refusing here, before anything is changed, keeps a value that could not be written back from
  // being replaced.
  if (name.empty())
    return fail(fmt::format(
        "{} {} holds a value type (list, dictionary, data or date) that Zarn cannot change safely.",
        domain, key));
  return DefaultsReading{std::pair{std::move(text), std::move(name)}};
}

json::Value defaults_value(const DefaultsReading& reading) {
  // An explicit null records that the preference did not exist, which write_setting answers with a
  // delete.
  if (!reading) return json::Value{{"value", nullptr}};
  return json::Value{{"type", reading->second}, {"value", reading->first}};
}

Result<void> write_defaults(proc::ProgramRunner& runner, std::string_view domain,
                            std::string_view key, std::string_view type, std::string_view value) {
  if (auto ok = sv::validate_defaults_target(domain, key); !ok)
    return std::unexpected(refusal(ok.error()));
  // The type is checked together with the value before it becomes a command line flag, and the
  // program gets the normalised text instead of the caller's.
  auto normalised = sv::parse_defaults_value(type, value);
  if (!normalised) return std::unexpected(refusal(normalised.error()));
  auto written =
      run(runner, "defaults",
          {"write", std::string(domain), std::string(key), fmt::format("-{}", type), *normalised});
  if (!written) return std::unexpected(written.error());
  if (!written->success)
    return fail(
        fmt::format("Could not write {} {}: {}", domain, key, trimmed(written->stderr_text)));
  return {};
}

bool defaults_value_restorable(const json::Value& value) {
  // Without a string value the write-back is a delete, which needs no type and no parsing, so such
  // a state counts as restorable.
  if (!value.is_object() || !value.contains("value") || !value["value"].is_string()) return true;
  if (!value.contains("type") || !value["type"].is_string()) return false;
  return sv::parse_defaults_value(value["type"].get<std::string>(),
                                  value["value"].get<std::string>())
      .has_value();
}

std::optional<std::string> owning_app(std::string_view domain) {
  auto slash = domain.rfind('/');
  std::string_view last = slash == std::string_view::npos ? domain : domain.substr(slash + 1);
  if (last.ends_with(".plist")) last.remove_suffix(6);
  if (last.empty()) return std::nullopt;
  const std::string lower = tools::text::ascii_lower(last);
  if (lower == "com.apple.dock") return "Dock";
  if (lower == "com.apple.finder") return "Finder";
  if (lower == "com.apple.screencapture" || lower == "com.apple.systemuiserver" ||
      lower == "com.apple.menuextra.clock")
    return "SystemUIServer";
  return std::nullopt;
}

Result<Restart> restart_app(proc::ProgramRunner& runner, std::string_view app) {
  // A fixed list, because killall would end any process name given to it, and the wait below makes
  // sense only for apps the system starts again.
  if (app != "Dock" && app != "SystemUIServer" && app != "Finder")
    return fail(fmt::format("{} is not an app Zarn restarts.", app));
  // Has to be taken before killall. Taken later, the list could already hold the new process,
  // whose id would then never look new.
  const auto before = pids_of(runner, app);
  auto killed = run(runner, "killall", {std::string(app)});
  if (!killed) return std::unexpected(killed.error());
  if (!killed->success) {
    if (killed->stderr_text.find("No matching processes") != std::string::npos)
      return Restart::NotRunning;
    return fail(fmt::format("Could not restart {}: {}", app, trimmed(killed->stderr_text)));
  }
  // killall only says the old process was told to quit; the system starts
  // the app again by itself, so a new process id is the proof it came back.
  if (!before) return Restart::Requested;
  // The first look comes without a wait. With process 412 before, a list that still shows only 412
  // means the old process has not gone yet, so polling goes on; once 530 appears, the restart is
  // confirmed.
  for (int poll = 0; poll < kRestartPolls; ++poll) {
    if (poll > 0) std::this_thread::sleep_for(kRestartPollGap);
    auto after = pids_of(runner, app);
    // Without a readable list nothing can be proved, but the quit request did go out, so this is
    // not an error.
    if (!after) return Restart::Requested;
    for (const auto& pid : *after)
      if (!before->contains(pid)) return Restart::Confirmed;
  }
  return Restart::Requested;
}

std::vector<fs::path> launch_agent_dirs() {
  std::vector<fs::path> dirs{"/Library/LaunchAgents"};
  if (auto home = env::environment("HOME"))
    dirs.push_back(fs::path(*home) / "Library" / "LaunchAgents");
  return dirs;
}

std::string plist_too_large(const fs::path& plist) {
  return fmt::format(
      "{} is larger than {} bytes, more than a launch agent's property list holds; Zarn does "
      "not read it.",
      plist.string(), kMaxLaunchPlistBytes);
}

namespace {

// A reason as the end of a sentence: one period, whether or not the reason
// brought its own.
std::string with_final_period(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text) + ".";
}

// The launch agents folder that holds `plist`, and its name there; the
// plist's own folder when none does.
std::pair<fs::path, fs::path> folder_and_name(const fs::path& plist) {
  // Compares paths as text only, so each folder is first resolved to its canonical form to match a
  // canonical plist path. A folder that cannot be resolved, for example because it does not exist,
  // is skipped.
  for (const auto& dir : launch_agent_dirs()) {
    std::error_code ec;
    const fs::path folder = fs::canonical(dir, ec);
    if (ec) continue;
    const fs::path rel = plist.lexically_relative(folder);
    // A relative path that begins with ".." leads out of the folder, so the plist belongs
    // elsewhere. For /Library/LaunchAgents/a.plist the first folder gives "a.plist" and is chosen.
    if (!rel.empty() && *rel.begin() != ".." && !rel.is_absolute()) return {folder, rel};
  }
  return {plist.parent_path(), plist.filename()};
}

}  // namespace

std::optional<std::string> launch_plist_unreadable(const fs::path& plist) {
  const auto [folder, name] = folder_and_name(plist);
  auto file = folder_file::open(folder, name);
  if (file) return std::nullopt;
  // Two kinds of failure get different sentences: a refusal by the folder rules is Zarn's own
  // decision, while a system error would stop launchctl as well.
  if (file.error().why != folder_file::Refusal::Why::System)
    return fmt::format("Zarn does not read {}: {}", plist.string(),
                       with_final_period(file.error().text));
  return fmt::format("Zarn cannot read {}, and launchctl would not either: {}", plist.string(),
                     with_final_period(file.error().text));
}

// The label is looked up in the whole property list, so a list larger than
// any launch agent's is refused rather than read. The file is opened inside
// its folder: a name swapped for a link out of it since the check is not
// followed.
Result<std::string> launch_agent_label(proc::ProgramRunner& runner, const fs::path& plist) {
  std::string head;
  const auto [folder, name] = folder_and_name(plist);
  auto file = folder_file::open(folder, name);
  // Only a refusal by the folder rules ends the lookup. A system error leaves the text empty, so
  // the label falls back to the file name.
  if (!file && file.error().why != folder_file::Refusal::Why::System)
    return fail(fmt::format("Zarn does not read {}: {}", plist.string(),
                            with_final_period(file.error().text)));
  if (file) {
    auto read = file->read_head(kMaxLaunchPlistBytes);
    // A cut read means the file goes on past the limit; a label searched for in part of a list
    // could be missed.
    if (read && read->cut) return fail(plist_too_large(plist));
    if (read) head = std::move(read->bytes);
  }
  // Binary property lists begin with these letters, and the XML scanner cannot read them.
  if (head.starts_with("bplist")) {
    // A binary property list: defaults reads it (by the path without ".plist").
    std::string domain = plist.string();
    if (domain.ends_with(".plist")) domain.resize(domain.size() - 6);
    auto read = run(runner, "defaults", {"read", domain, "Label"});
    if (read && read->success) {
      std::string label = read->stdout_text;
      if (label.ends_with('\n')) label.pop_back();
      if (!label.empty()) return label;
    }
  } else if (auto label = xml_plist_label(head); label && !label->empty()) {
    return *label;
  }
  // Reached when the file could not be read or gave no label: "com.example.agent.plist" gives
  // "com.example.agent".
  return plist.stem().string();
}

// Loaded means that the label appears in launchctl's list, whether or not the agent has a running
// process. The path is confined to the launch agent folders before the file is opened.
Result<bool> read_launch_agent(proc::ProgramRunner& runner, std::string_view plist) {
  auto canonical = sv::confine_launch_plist(plist, launch_agent_dirs());
  if (!canonical) return std::unexpected(refusal(canonical.error()));
  auto label_read = launch_agent_label(runner, *canonical);
  if (!label_read) return std::unexpected(std::move(label_read.error()));
  const std::string& label = *label_read;
  auto listed = run(runner, "launchctl", {"list"});
  if (!listed) return std::unexpected(listed.error());
  if (!listed->success)
    return fail(fmt::format("Could not list launch agents: {}", trimmed(listed->stderr_text)));
  for (auto line : split_lines(listed->stdout_text)) {
    auto fields = split_fields(line);
    // The list's columns are process id, status and label, so the label is the third field. It
    // must match in full: "com.example" is not found by a line for "com.example.helper".
    if (fields.size() >= 3 && fields[2] == label) return true;
  }
  return false;
}

Result<void> write_launch_agent(proc::ProgramRunner& runner, std::string_view plist, bool loaded) {
  auto canonical = sv::confine_launch_plist(plist, launch_agent_dirs());
  if (!canonical) return std::unexpected(refusal(canonical.error()));
  // launchctl gets the canonical path that passed the check, not the caller's text, so both mean
  // the same file.
  const std::string path = canonical->string();
  const std::string verb = loaded ? "load" : "unload";
  auto done = run(runner, "launchctl", {verb, "-w", path});
  if (!done) return std::unexpected(done.error());
  // From here on launchctl has run: -w writes the agent's enabled state to
  // launchd's overrides before the load or unload is tried, so even a
  // failure may have changed what happens at the next login.
  if (!done->success)
    return may_have_changed(fmt::format("launchctl {} failed: {} {}", verb,
                                        trimmed(done->stdout_text), trimmed(done->stderr_text)));
  // Exit code 0 is not taken as proof; the list of loaded agents is read again and must show the
  // requested state.
  auto now = read_launch_agent(runner, path);
  if (!now) return may_have_changed(now.error().text());
  if (*now != loaded)
    return may_have_changed(fmt::format("launchctl {} did not take effect: {} {}", verb,
                                        trimmed(done->stdout_text), trimmed(done->stderr_text)));
  return {};
}

Result<std::vector<std::string>> read_dns(proc::ProgramRunner& runner, std::string_view service) {
  if (auto ok = sv::validate_service_label(service); !ok)
    return std::unexpected(refusal(ok.error()));
  auto read = run(runner, "networksetup", {"-getdnsservers", std::string(service)});
  if (!read) return std::unexpected(read.error());
  if (!read->success)
    return fail(
        fmt::format("Could not read DNS servers for {}: {}", service, trimmed(read->stderr_text)));
  // With no fixed servers networksetup prints a sentence instead of addresses. It has to be caught
  // here, or the loop below would refuse it as unexpected output.
  if (read->stdout_text.find("aren't any DNS Servers") != std::string::npos)
    return std::vector<std::string>{};
  std::vector<std::string> servers;
  for (auto line : split_lines(read->stdout_text)) {
    const std::string entry = trimmed(line);
    if (entry.empty()) continue;
    // Each line is parsed as a list of one, so a message among the addresses fails the whole read
    // instead of being saved as a server. Keeping the parsed form gives write_dns the same
    // spelling to compare.
    auto parsed = sv::parse_dns_servers({entry});
    if (!parsed)
      return fail(fmt::format("Unexpected DNS settings output: {}", trimmed(read->stdout_text)));
    servers.push_back(parsed->front());
  }
  return servers;
}

json::Value dns_value(const std::vector<std::string>& servers) {
  return json::Value{{"servers", servers}};
}

Result<void> write_dns(proc::ProgramRunner& runner, std::string_view service,
                       const std::vector<std::string>& servers) {
  if (auto ok = sv::validate_service_label(service); !ok)
    return std::unexpected(refusal(ok.error()));
  auto parsed = sv::parse_dns_servers(servers);
  if (!parsed) return std::unexpected(refusal(parsed.error()));
  std::vector<std::string> args{"-setdnsservers", std::string(service)};
  // networksetup takes the word "Empty" to clear the fixed servers, which returns the service to
  // automatic ones.
  if (parsed->empty()) args.emplace_back("Empty");
  for (const auto& s : *parsed) args.push_back(s);
  auto set = run(runner, "networksetup", args);
  if (!set) return std::unexpected(set.error());
  // networksetup may print "** Error: ..." and still exit 0, so the exit
  // code, both spellings of the marker and the read-back below all count.
  auto marked = [](const std::string& t) {
    return t.find("**Error**") != std::string::npos || t.find("** Error") != std::string::npos;
  };
  // A failure reported by networksetup itself is a plain error without the payload, unlike the two
  // read-back failures further down.
  if (!set->success || marked(set->stdout_text) || marked(set->stderr_text)) {
    const std::string detail =
        trimmed(fmt::format("{} {}", trimmed(set->stdout_text), trimmed(set->stderr_text)));
    return fail(
        fmt::format("Could not set DNS servers for {}: {} {}", service, detail, kAdminNote));
  }
  // networksetup answered success: whatever the read-back says, the
  // servers may have changed.
  auto now = read_dns(runner, service);
  if (!now) return may_have_changed(now.error().text());
  // Both lists hold parsed text, so a different spelling of one address does not count as a
  // difference, but a different order does.
  if (*now != *parsed)
    return may_have_changed(
        fmt::format("The DNS servers for {} did not change. {}", service, kAdminNote));
  return {};
}

}  // namespace zarn::platform::macos::settings
