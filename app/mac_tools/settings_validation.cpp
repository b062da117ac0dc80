/*
 * Checks the arguments of a settings change before anything runs and returns either a value in
 * settled form or one refusal sentence. Small helpers judge characters, number forms, addresses
 * and folder containment; the public validators chain them in a fixed order, and the first check
 * that fails chooses the sentence. Nothing is kept between calls, and of the validators just the
 * plist check looks at the file system. The functions at the end build the records and the refusal
 * result, moving or copying their arguments into them.
 */
#include "app/mac_tools/settings_validation.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "app/config/env.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::platform::settings_validation {
namespace {

namespace fs = std::filesystem;

// Explicit ranges keep the answer independent of the locale, and a byte of a multi-byte UTF-8
// character falls outside all three.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Optional sign, digits with an optional point (at least one digit on one
// side), optional exponent with digits.
bool decimal_float_form(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Both sides are counted so that "5." and ".5" pass while a lone "." does not. For "+.5" the
  // counts are 0 and 1.
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++frac_digits;
  }
  // The empty string, a lone sign, "inf" and "nan" end here, since none of them has a digit at
  // this point.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
    // An exponent mark without digits, as in "1e" or "1e+", is refused.
    if (exp_digits == 0) return false;
  }
  // Leftover text, such as the "f" of "1.0f" or a trailing space, leaves i short of the end and
  // fails the whole form.
  return i == s.size();
}

// Parses the text to bytes and prints the bytes back, so different spellings of one address give
// the same string. IPv4 is tried first, then IPv6; nullopt means neither parser took it.
std::optional<std::string> canonical_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills the first four.
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    if (::inet_ntop(AF_INET, buf, out, sizeof out) != nullptr) return std::string(out);
  }
  // An address with a zone, such as fe80::1%en0, is turned away here whatever inet_pton would make
  // of the suffix.
  if (s.find('%') == std::string::npos && ::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    if (::inet_ntop(AF_INET6, buf, out, sizeof out) != nullptr) return std::string(out);
  }
  return std::nullopt;
}

// Compares whole path components, not characters, so /a/LaunchAgentsX/x.plist is not inside
// /a/LaunchAgents. The folder itself does not count as inside, because no component is left over.
// Links and ".." are not resolved here, so both paths have to be canonical already.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

}  // namespace

// The stricter rule for the first character means a name that passes cannot start with "-" and
// look like an option on a command line.
bool simple_ident(std::string_view text) {
  if (text.empty() || !ascii_alnum(text.front())) return false;
  for (char c : text)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, and they would count
    // as below 0x20.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8 the characters U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F, so
    // U+0085 is C2 85. A no-break space, C2 A0, passes. The length test keeps the look ahead
    // inside the text.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

Checked<void> validate_defaults_target(std::string_view domain, std::string_view key) {
  // simple_ident would refuse a slash too; testing it first gives the caller the more exact
  // sentence.
  if (domain.find('/') != std::string_view::npos)
    return std::unexpected("Path-like defaults domains are not allowed.");
  if (!simple_ident(domain))
    return std::unexpected("The defaults domain contains characters that are not allowed.");
  if (!simple_ident(key))
    return std::unexpected("The defaults key contains characters that are not allowed.");
  // These are prefixes, not whole names, so com.apple.securityagent is refused along with
  // com.apple.security.foo.
  for (std::string_view prefix :
       {"com.apple.security", "com.apple.loginwindow", "com.apple.SoftwareUpdate"}) {
    if (domain.starts_with(prefix))
      return std::unexpected(
          fmt::format("Zarn will not change security-related settings ({}).", domain));
  }
  // In the global domain the key decides: AppleSecurityX is refused, while AppleSecureKeyboard
  // does not share the prefix and passes.
  if (domain == "NSGlobalDomain" && key.starts_with("AppleSecurity"))
    return std::unexpected("Zarn will not change security-related settings.");
  return {};
}

// Type names are matched exactly, so "Bool" falls through to the last refusal.
Checked<std::string> parse_defaults_value(std::string_view type, std::string_view value) {
  if (type == "int") {
    std::string_view digits = value;
    bool negative = false;
    // from_chars takes no leading "+", so the sign is taken off by hand. "+007" leaves "007",
    // which parses to 7 and is returned as "7"; "-0" comes back as "0".
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && digit(c);
    if (ok) {
      // The minus is put back before parsing because the lowest 64-bit value has no positive
      // counterpart: -9223372036854775808 fits, 9223372036854775808 is out of range and refused.
      std::string text = negative ? "-" + std::string(digits) : std::string(digits);
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size()) return std::to_string(n);
    }
    return std::unexpected("The value is not a valid integer.");
  }
  if (type == "bool") {
    const std::string lower = ascii_lower(value);
    if (lower == "1" || lower == "yes" || lower == "true") return std::string("true");
    if (lower == "0" || lower == "no" || lower == "false") return std::string("false");
    return std::unexpected("A bool value must be true, false, yes, no, 1 or 0.");
  }
  if (type == "float") {
    // The form is tested first because from_chars also accepts "inf" and "nan". A value that
    // passes has at least one digit, which makes the front() below valid.
    if (decimal_float_form(value)) {
      std::string_view body = value.front() == '+' ? value.substr(1) : value;
      double d = 0;
      // The number is parsed just to check its range; the text goes back as received, so "+.5"
      // stays "+.5". "1e400" fails here as out of range.
      auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
      if (ec == std::errc() && end == body.data() + body.size() && std::isfinite(d))
        return std::string(value);
    }
    return std::unexpected("The value is not a valid number.");
  }
  if (type == "string") {
    if (has_control_char(value)) return std::unexpected("The value contains control characters.");
    return std::string(value);
  }
  return std::unexpected("type must be one of bool, int, float, string.");
}

// One bad entry refuses the whole list. An empty list is accepted and gives an empty list, and
// duplicates are kept.
Checked<std::vector<std::string>> parse_dns_servers(const std::vector<std::string>& servers) {
  if (servers.size() > 8) return std::unexpected("At most 8 DNS servers are allowed.");
  std::vector<std::string> out;
  for (const auto& entry : servers) {
    auto ip = canonical_ip(env::trim_unicode_space(entry));
    // The sentence quotes the entry as it was given, before trimming.
    if (!ip) return std::unexpected(fmt::format("'{}' is not a valid IP address.", entry));
    out.push_back(std::move(*ip));
  }
  return out;
}

// The path is resolved before its name and folder are judged, so links are followed first: a link
// in an allowed folder that points elsewhere is refused, and a link elsewhere that points into one
// is accepted. The caller gets the resolved path, not the one it gave.
Checked<fs::path> confine_launch_plist(std::string_view path,
                                       const std::vector<fs::path>& allowed) {
  // A control character is no part of a launch agent's file name; the
  // model is told that, not to give a full path it may have given.
  if (has_control_char(path))
    return std::unexpected(
        "The plist path contains a control character (such as a line break or a tab), which no "
        "launch agent's file name holds.");
  // "~" is not expanded, so a path starting with it is refused as not absolute.
  if (!path.starts_with("/")) return std::unexpected("The plist path must be an absolute path.");
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::unexpected(fmt::format("The plist file {} does not exist.", path));
  // launchctl reads the file it is given: a pipe would hold it until the
  // program limit, a device may act on the read.
  if (!fs::is_regular_file(canonical, ec))
    return std::unexpected(fmt::format("The plist file {} is not a regular file.", path));
  const std::string file = canonical.filename().string();
  // The last dot decides and case counts: "a.b.plist" passes, "x.PLIST" does not.
  auto dot = file.rfind('.');
  if (dot == std::string::npos || file.substr(dot + 1) != "plist")
    return std::unexpected("Only .plist files can be loaded or unloaded.");
  if (!tools::text::is_valid_utf8(file))
    return std::unexpected("The plist file name is not valid.");
  // The text is looked for anywhere in the name, not just at its start.
  if (file.find("com.apple.") != std::string::npos)
    return std::unexpected("Zarn will not touch Apple's own launch agents.");
  for (const auto& folder : allowed) {
    // The allowed folders are resolved the same way as the file, otherwise a link on the way to
    // one of them would make the comparison fail.
    auto resolved = fs::canonical(folder, ec);
    if (ec) continue;
    if (inside(canonical, resolved)) return canonical;
  }
  return std::unexpected(
      "The plist must be inside ~/Library/LaunchAgents or /Library/LaunchAgents.");
}

Checked<void> validate_service_label(std::string_view name) {
  const std::string_view trimmed = env::trim_unicode_space(name);
  if (trimmed.empty()) return std::unexpected("The network service name is empty.");
  // The emptiness test above makes front() valid. Outer white space is refused rather than
  // trimmed, because this function returns no corrected name. The limit counts bytes, so accented
  // letters use up more of it.
  if (name.size() > 100 || has_control_char(name) || trimmed.size() != name.size() ||
      name.front() == '-')
    return std::unexpected("The network service name is not valid.");
  // Space and "/" are left out of the set, as in "USB 10/100/1000 LAN".
  constexpr std::string_view kShellCharacters = ";&|<>$`\"'\\(){}*?![]~#^%";
  if (name.find_first_of(kShellCharacters) != std::string_view::npos)
    return std::unexpected("The network service name contains characters that are not allowed.");
  return {};
}

tools::ChangeRecord setting_change(std::string description, std::string_view domain,
                                   std::string_view plan_key, std::string_view target_key,
                                   json::Value before, json::Value after) {
  tools::ChangeRecord record;
  record.description = std::move(description);
  record.target = tools::ChangeTarget{
      tools::ChangeTarget::Setting{std::string(domain), std::string(target_key)}};
  record.action = tools::ChangeAction::Set;
  // The plan takes copies of before and after, so it has to be built ahead of the two moves below.
  record.recovery = tools::Recovery::automatic(tools::RecoveryPlan{
      tools::RecoveryPlan::SetValue{std::string(domain), std::string(plan_key), before, after}});
  record.before = std::move(before);
  record.after = std::move(after);
  return record;
}

tools::ChangeRecord unconfirmed_setting_change(std::string description, std::string_view domain,
                                               std::string_view key, json::Value before,
                                               json::Value written) {
  tools::ChangeRecord record;
  record.description = std::move(description);
  record.target =
      tools::ChangeTarget{tools::ChangeTarget::Setting{std::string(domain), std::string(key)}};
  record.action = tools::ChangeAction::Set;
  record.recovery = tools::Recovery::guided();
  record.before = std::move(before);
  // An object alone can carry the flag; another kind of value is stored without it.
  if (written.is_object()) written["verified"] = false;
  record.after = std::move(written);
  return record;
}

tools::ToolResult refused(std::string_view sentence) {
  return tools::ToolResult{std::string(sentence), {}, json::Value{{"blocked", sentence}}};
}

}  // namespace zarn::platform::settings_validation
