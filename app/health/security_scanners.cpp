/*
 * Turns the text that macOS command-line tools print, plus one look at the filesystem, into rows
 * marked pass, warn, fail or unknown. The free check functions judge an answer, a finished run or
 * a path handed to them and start no program themselves. The two run_probes methods run the tools
 * one after another and pass what they said to those checks; each tick hands the collected rows to
 * store_checks under the scanner's scan_type. An empty answer from a tool gives unknown, never
 * pass or fail.
 */
#include "app/health/security_scanners.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "app/config/env.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::health {
namespace {

// The four on/off probes: a program that answered nothing, or something
// that says neither on nor off (another program of the same name, a state
// it does not name), says nothing about the protection, so it is unknown
// rather than off.
RawCheck on_off(std::string_view id, std::string_view label, std::string_view answer, bool on,
                bool off) {
  if (answer.empty() || (!on && !off)) return {id, label, kUnknown, std::string(answer)};
  return {id, label, on ? "pass" : "fail", std::string(answer)};
}

// macOS names each of these protections on or off with one word.
RawCheck enabled_disabled(std::string_view id, std::string_view label, std::string_view answer) {
  // Lowering makes "Enabled" and "enabled" match alike. The two searches cannot be confused:
  // "disabled" does not contain "enabled", so a disabled protection sets only the off flag and
  // fails.
  const std::string lower = tools::text::ascii_lower(answer);
  return on_off(id, label, answer, lower.contains("enabled"), lower.contains("disabled"));
}

// Expects text already in lower case, as the marker is. Takes the first word after the marker:
// "screenlock delay is 300 seconds" gives 300. No marker, no number or a number beyond 32 bits
// gives nullopt, which the caller treats as no delay stated.
std::optional<std::uint32_t> screen_lock_delay(std::string_view lowered) {
  constexpr std::string_view marker = "delay is ";
  auto at = lowered.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = lowered.substr(at + marker.size());
  rest = rest.substr(0, rest.find(marker));
  rest = env::trim_unicode_space(rest);
  auto end = rest.find_first_of(" \t\r\n\f\v");
  auto value = parse_u64(rest.substr(0, end));
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

RawCheck firewall_check(std::string_view answer) {
  return enabled_disabled("security.firewall", "Firewall", answer);
}

RawCheck filevault_check(std::string_view answer) {
  // Case is kept here on purpose of the match: in lower case, "on" would also be found inside
  // ordinary words such as "encryption".
  return on_off("security.filevault", "FileVault Encryption", answer, answer.contains("On"),
                answer.contains("Off"));
}

RawCheck sip_check(std::string_view answer) {
  return enabled_disabled("security.sip", "System Integrity Protection", answer);
}

RawCheck gatekeeper_check(std::string_view answer) {
  return enabled_disabled("security.gatekeeper", "Gatekeeper", answer);
}

RawCheck screen_lock_check(std::string_view answer) {
  constexpr std::string_view id = "security.screen_lock", label = "Screen Lock";
  if (answer.empty()) return {id, label, kUnknown, ""};
  std::string l = tools::text::ascii_lower(answer);
  auto delay = screen_lock_delay(l);
  // Tested before the delay is used, so an answer that says off or not fails even if it also names
  // a delay.
  if (l.contains("off") || l.contains("not")) {
    return {id, label, "fail", "Screen lock is not enabled"};
  }
  // 300 seconds still passes; 301 is the first delay that warns. The division drops the remainder,
  // so 900 seconds reads as 15 minutes.
  if (delay && *delay >= 301) {
    return {id, label, "warn",
            fmt::format("Requires password after {} minutes \u2014 consider reducing to 5 minutes "
                        "or less",
                        *delay / 60)};
  }
  if (delay) return {id, label, "pass", fmt::format("Requires password after {} seconds", *delay)};
  if (l.contains("immediate")) return {id, label, "pass", "Requires password immediately"};
  // Neither a delay nor a state: not the answer this check reads.
  return {id, label, kUnknown, std::string(answer)};
}

RawCheck xprotect_check(const std::filesystem::path& bundle) {
  constexpr std::string_view id = "security.xprotect", label = "XProtect";
  std::error_code ec;
  // The error_code overload reports trouble in ec instead of throwing. An absent bundle may show
  // up as a not-found status or as no_such_file_or_directory, so the fail branch below accepts
  // both; any other error, such as denied permission, ends as unknown.
  auto metadata = std::filesystem::status(bundle, ec);
  if (!ec && std::filesystem::exists(metadata))
    return {id, label, "pass", "XProtect.bundle present"};
  // Missing only counts where macOS keeps it: without the folder that holds
  // the bundle (any system but macOS) there is nothing to judge.
  std::error_code parent_ec;
  if (std::filesystem::is_directory(bundle.parent_path(), parent_ec) &&
      (!ec || ec == std::errc::no_such_file_or_directory))
    return {id, label, "fail", "XProtect.bundle missing"};
  return {id, label, kUnknown, "XProtect is not part of this system"};
}

// Works on two texts: the listing without its background security improvement lines decides which
// updates count, while the full listing decides whether the tool gave a readable answer at all.
RawCheck os_updates_check(std::string_view listing) {
  std::string kept;
  std::string_view rest = listing;
  bool first = true;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!tools::text::ascii_lower(line).contains("background security improvement")) {
      // The flag, not kept.empty(), marks the first kept line, so a blank line at the start still
      // gets its line feed.
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  std::string u = tools::text::ascii_lower(kept);
  // Only a listing that softwareupdate finished says anything about updates:
  // one with updates, or its "No new software available." An error (no
  // network, no server) or another program's text is not "up to date".
  const std::string whole = tools::text::ascii_lower(listing);
  // Searches the full text because the filter may have removed the only "* label:" line. Such a
  // listing is still readable and, with no other update or security wording left, ends as up to
  // date.
  if (!whole.contains("* label:") && !whole.contains("no new software available") &&
      !whole.contains("software update found")) {
    return {"updates.os", "macOS Updates", kUnknown, "Could not read the list of updates"};
  }
  // Must come before the label test: a security update has a label too and would otherwise only
  // warn.
  if (u.contains("security") || u.contains("critical")) {
    return {"updates.os", "macOS Updates", "fail", "Security update available"};
  }
  if (u.contains("* label:")) return {"updates.os", "macOS Updates", "warn", "Updates available"};
  return {"updates.os", "macOS Updates", "pass", "Up to date"};
}

RawCheck brew_check(const ProbeRun& run) {
  constexpr std::string_view id = "updates.brew", label = "Homebrew Packages";
  if (!run.ran || run.exit != 0) return {id, label, kUnknown, "Could not check Homebrew"};
  std::string_view out = env::trim_unicode_space(run.stdout_text);
  if (out.empty()) return {id, label, kUnknown, "Could not read Homebrew's answer"};
  auto parsed = json::parse(out, json::Duplicates::LastWins);
  if (!parsed) return {id, label, kUnknown, "Could not parse brew output"};
  // Adds up both arrays; an absent key adds nothing. 7 formulae and 3 casks make 10, the first
  // count that fails, while 1 to 9 warn.
  std::size_t n = 0;
  if (parsed->is_object()) {
    for (std::string_view key : {"formulae", "casks"}) {
      auto it = parsed->find(key);
      if (it != parsed->end() && it->is_array()) n += it->size();
    }
  }
  if (n == 0) return {id, label, "pass", "All packages up to date"};
  return {id, label, n >= 10 ? "fail" : "warn",
          fmt::format("{} outdated package{}", n, n == 1 ? "" : "s")};
}

std::vector<RawCheck> SecurityScanner::run_probes() {
  auto& r = *runner_;
  std::vector<RawCheck> checks;
  checks.push_back(firewall_check(
      text_read(r, "/usr/libexec/ApplicationFirewall/socketfilterfw", {"--getglobalstate"})));
  checks.push_back(filevault_check(text_read(r, "fdesetup", {"status"})));
  checks.push_back(sip_check(text_read(r, "csrutil", {"status"})));
  checks.push_back(gatekeeper_check(text_read(r, "spctl", {"--status"})));
  // sysadminctl writes its answer to standard error and nothing to standard
  // output: read both, or the check would pass on silence.
  auto lock = probe(r, proc::Cmd("sysadminctl").args({"-screenLock", "status"}));
  std::string answer;
  // A run that failed leaves the answer empty, which screen_lock_check reports as unknown, so
  // error text is never read as a lock state.
  if (lock.ran && lock.exit == 0) {
    answer = std::string(env::trim_unicode_space(lock.stdout_text));
    if (answer.empty()) answer = std::string(env::trim_unicode_space(lock.stderr_text));
  }
  checks.push_back(screen_lock_check(answer));
  checks.push_back(xprotect_check(xprotect_));
  return checks;
}

Result<TickOutcome> SecurityScanner::tick(std::chrono::nanoseconds, safety::journal::Db& db) {
  return store_checks(db, scan_type(), run_probes());
}

// Returns one or two rows: the macOS row is there on every path, the Homebrew row only if time is
// left and brew is installed.
std::vector<RawCheck> UpdateScanner::run_probes(std::chrono::nanoseconds budget) {
  auto start = std::chrono::steady_clock::now();
  auto time_left = [&] { return std::chrono::steady_clock::now() - start < budget; };
  std::vector<RawCheck> checks;
  // The tool gets at least five seconds even when the budget is smaller. With a budget of 2
  // seconds it may run for 5, but a listing that arrives after 2 is dropped below and reported as
  // unknown.
  auto listing = probe(
      *runner_, proc::Cmd("softwareupdate")
                    .arg("-l")
                    .timeout(std::max<std::chrono::nanoseconds>(budget, std::chrono::seconds(5))));
  if (!listing.ran || !time_left()) {
    checks.push_back({"updates.os", "macOS Updates", kUnknown, "Could not check for updates"});
    return checks;
  }
  checks.push_back(os_updates_check(listing.stdout_text + "\n" + listing.stderr_text));
  if (!time_left()) return checks;
  std::error_code ec;
  // The paths have no leading slash because appending an absolute path would replace root_ instead
  // of extending it. These are Homebrew's usual places on Apple silicon and Intel Macs.
  bool has_brew = std::filesystem::exists(root_ / "opt/homebrew/bin/brew", ec) ||
                  std::filesystem::exists(root_ / "usr/local/bin/brew", ec);
  if (!has_brew) return checks;
  // Without the first variable brew may refresh its package data before answering, which costs
  // time and network traffic.
  checks.push_back(brew_check(probe(*runner_, proc::Cmd("brew")
                                                  .args({"outdated", "--json=v2"})
                                                  .env("HOMEBREW_NO_AUTO_UPDATE", "1")
                                                  .env("HOMEBREW_NO_ANALYTICS", "1"))));
  return checks;
}

Result<TickOutcome> UpdateScanner::tick(std::chrono::nanoseconds budget, safety::journal::Db& db) {
  return store_checks(db, scan_type(), run_probes(budget));
}

}  // namespace zarn::health
