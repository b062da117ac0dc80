/*
 * Pins down the validators' accepted values and exact refusal sentences, so a changed wording
 * fails here as well as a changed rule. Targets and typed values run through tables, one row per
 * case, while DNS servers, plist paths and service names are checked call by call. The plist test
 * builds a real folder tree with links in a temporary folder, and the last test compares the JSON
 * text of a change record.
 */
#include "app/mac_tools/settings_validation.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::platform::settings_validation {
namespace {

namespace fs = std::filesystem;

struct TargetCase {
  // name appears just in the failure trace; the other fields are the call's arguments and its
  // expected result.
  std::string_view name, domain, key, refusal;  // empty refusal: accepted
};
// Several rows are near misses in pairs: AppleSecureKeyboard passes where AppleSecurityX is
// refused, and a full stop after "security" is not needed for a refusal.
constexpr TargetCase kTargets[] = {
    {"dock", "com.apple.dock", "autohide", ""},
    {"key_space", "com.apple.dock", "auto hide",
     "The defaults key contains characters that are not allowed."},
    {"path_domain", "~/Library/Preferences/com.apple.dock", "autohide",
     "Path-like defaults domains are not allowed."},
    {"software_update", "com.apple.SoftwareUpdate", "x",
     "Zarn will not change security-related settings (com.apple.SoftwareUpdate)."},
    {"security_prefix", "com.apple.security.foo", "x",
     "Zarn will not change security-related settings (com.apple.security.foo)."},
    {"securityagent", "com.apple.securityagent", "x",
     "Zarn will not change security-related settings (com.apple.securityagent)."},
    {"lower_case_update", "com.apple.softwareupdate", "x", ""},
    {"global_secure_keyboard", "NSGlobalDomain", "AppleSecureKeyboard", ""},
    {"global_security", "NSGlobalDomain", "AppleSecurityX",
     "Zarn will not change security-related settings."},
    {"underscore_domain", "_private", "x",
     "The defaults domain contains characters that are not allowed."},
    {"non_ascii_key", "com.example.editor", "größe",
     "The defaults key contains characters that are not allowed."},
};

TEST(SettingsValidation, DefaultsTargets) {
  for (const auto& c : kTargets) {
    // Names the failing row, which the shared assertion lines could not tell apart.
    SCOPED_TRACE(c.name);
    auto got = validate_defaults_target(c.domain, c.key);
    if (c.refusal.empty()) {
      // The streamed message is evaluated on failure alone, which matters because error() may not
      // be called on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      // ASSERT leaves the test at once, so error() below is never read from an accepted result.
      // Rows after the failing one are then not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
}

struct ValueCase {
  // The mark is needed because an empty want is a real result: the empty string is a valid
  // "string" value.
  std::string_view name, type, value, want;  // want "!" + sentence for a refusal
};
// The two long integers stand on either side of the 64-bit limit. In string_c1 the literal is
// split before the "b", which would otherwise be read as one more hex digit of the escape.
constexpr ValueCase kValues[] = {
    {"int_plus_zeros", "int", "+007", "7"},
    {"int_minus_zero", "int", "-0", "0"},
    {"int_min", "int", "-9223372036854775808", "-9223372036854775808"},
    {"int_too_big", "int", "9223372036854775808", "!The value is not a valid integer."},
    {"int_lone_sign", "int", "-", "!The value is not a valid integer."},
    {"int_point", "int", "1.0", "!The value is not a valid integer."},
    {"bool_yes", "bool", "YES", "true"},
    {"bool_zero", "bool", "0", "false"},
    {"bool_two", "bool", "2", "!A bool value must be true, false, yes, no, 1 or 0."},
    {"bool_spaced", "bool", " true", "!A bool value must be true, false, yes, no, 1 or 0."},
    {"float_exponent", "float", "1e3", "1e3"},
    {"float_signed", "float", "+.5", "+.5"},
    {"float_inf", "float", "inf", "!The value is not a valid number."},
    {"float_nan", "float", "NaN", "!The value is not a valid number."},
    {"float_overflow", "float", "1e400", "!The value is not a valid number."},
    {"string_empty", "string", "", ""},
    {"string_tab", "string", "a\tb", "!The value contains control characters."},
    {"string_c1", "string",
     "a\xC2\x85"
     "b",
     "!The value contains control characters."},
    {"string_unicode", "string", "größe", "größe"},
    {"type_capital", "Bool", "true", "!type must be one of bool, int, float, string."},
};

TEST(SettingsValidation, DefaultsValues) {
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.name);
    auto got = parse_defaults_value(c.type, c.value);
    // substr(1) drops the mark, leaving the bare sentence to compare.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SettingsValidation, DnsServers) {
  // Nine and eight entries test both sides of the limit. The same address is repeated, which also
  // shows that duplicates are no reason for a refusal.
  auto nine = parse_dns_servers(std::vector<std::string>(9, "192.0.2.1"));
  EXPECT_EQ(nine.error(), "At most 8 DNS servers are allowed.");
  EXPECT_TRUE(parse_dns_servers(std::vector<std::string>(8, "192.0.2.1")).has_value());
  // An empty list is a valid request and not an error.
  EXPECT_EQ(parse_dns_servers({}).value(), std::vector<std::string>{});
  EXPECT_EQ(parse_dns_servers({"  192.0.2.1 "}).value(), std::vector<std::string>{"192.0.2.1"});
  // The long spelling comes back shortened, so the result is the canonical text and not the input.
  EXPECT_EQ(parse_dns_servers({"2001:0db8:0000:0000:0000:0000:0000:0001"}).value(),
            std::vector<std::string>{"2001:db8::1"});
  // The first address is good, yet the call fails as a whole and names the entry at fault.
  EXPECT_EQ(parse_dns_servers({"198.51.100.7", "dns.example"}).error(),
            "'dns.example' is not a valid IP address.");
  // Trimming does not remove brackets, and the leading space in the sentence shows that the entry
  // is quoted untrimmed.
  EXPECT_EQ(parse_dns_servers({" [2001:db8::1]"}).error(),
            "' [2001:db8::1]' is not a valid IP address.");
  // Neither a zone suffix nor a port belongs to an address here.
  EXPECT_FALSE(parse_dns_servers({"fe80::1%en0"}).has_value());
  EXPECT_FALSE(parse_dns_servers({"192.0.2.1:53"}).has_value());
}

TEST(SettingsValidation, LaunchPlistConfinement) {
  fixtures::TempDir home;
  const fs::path agents = home.path() / "Library" / "LaunchAgents";
  // The first folder does not exist, so each accepted path also shows that an unresolvable folder
  // is skipped and the next one tried.
  const std::vector<fs::path> allowed{"/nonexistent/LaunchAgents", agents};
  // The validator returns a canonical path, so the comparisons with ours hold only while the
  // temporary folder's own path contains no links.
  auto ours = home.write("Library/LaunchAgents/com.northwind.syncagent.plist", "<plist/>");
  home.write("Library/LaunchAgents/com.apple.foo.plist", "");
  home.write("Library/LaunchAgents/shout.PLIST", "");
  // This folder's name begins with the allowed folder's name, which a plain text prefix test would
  // let through.
  home.write("Library/LaunchAgentsX/evil.plist", "");
  home.write("elsewhere/target.plist", "");
  // The two links cross the border in opposite directions: link.plist leads out of the allowed
  // folder, into.plist leads into it.
  fs::create_symlink(home.path() / "elsewhere/target.plist", agents / "link.plist");
  fs::create_symlink(ours, home.path() / "elsewhere/into.plist");

  EXPECT_EQ(confine_launch_plist(ours.string(), allowed).value(), ours);
  // Relative and "~" paths are refused on their text, so no such file has to exist.
  EXPECT_EQ(confine_launch_plist("Library/x.plist", allowed).error(),
            "The plist path must be an absolute path.");
  EXPECT_EQ(confine_launch_plist("~/Library/LaunchAgents/x.plist", allowed).error(),
            "The plist path must be an absolute path.");
  // None of these names was created, and one is relative as well. Getting the control character
  // sentence for all four proves that this check comes before the others.
  for (const std::string& named :
       std::vector<std::string>{ours.string() + "\n", (agents / "a\rb.plist").string(),
                                "Library/\x7f.plist", (agents / "c\xc2\x85.plist").string()})
    EXPECT_EQ(confine_launch_plist(named, allowed).error(),
              "The plist path contains a control character (such as a line break or a tab), "
              "which no launch agent's file name holds.");
  const std::string missing = (agents / "missing.plist").string();
  EXPECT_EQ(confine_launch_plist(missing, allowed).error(),
            "The plist file " + missing + " does not exist.");
  // The file exists in an allowed folder, so its name is the one reason left to refuse it. The
  // same holds for shout.PLIST below.
  EXPECT_EQ(confine_launch_plist((agents / "com.apple.foo.plist").string(), allowed).error(),
            "Zarn will not touch Apple's own launch agents.");
  EXPECT_EQ(confine_launch_plist((agents / "shout.PLIST").string(), allowed).error(),
            "Only .plist files can be loaded or unloaded.");
  const std::string outside =
      "The plist must be inside ~/Library/LaunchAgents or /Library/LaunchAgents.";
  EXPECT_EQ(confine_launch_plist(home.file("Library/LaunchAgentsX/evil.plist"), allowed).error(),
            outside);
  // The link itself lies in the allowed folder, but its target decides.
  EXPECT_EQ(confine_launch_plist((agents / "link.plist").string(), allowed).error(), outside);
  // The result is the target's path, not the link's.
  EXPECT_EQ(confine_launch_plist(home.file("elsewhere/into.plist"), allowed).value(), ours);
}

TEST(SettingsValidation, ServiceLabels) {
  EXPECT_TRUE(validate_service_label("Wi-Fi").has_value());
  // Spaces and slashes inside a name have to stay allowed.
  EXPECT_TRUE(validate_service_label("USB 10/100/1000 LAN").has_value());
  EXPECT_TRUE(validate_service_label("Thunderbolt Bridge").has_value());
  // Blank text and a name with a leading space get different sentences, so the emptiness check has
  // to come first.
  EXPECT_EQ(validate_service_label("   ").error(), "The network service name is empty.");
  EXPECT_EQ(validate_service_label(" Wi-Fi").error(), "The network service name is not valid.");
  EXPECT_EQ(validate_service_label("-Wi-Fi").error(), "The network service name is not valid.");
  // One byte over the limit of 100.
  EXPECT_EQ(validate_service_label(std::string(101, 'a')).error(),
            "The network service name is not valid.");
  EXPECT_EQ(validate_service_label("Wi-Fi;reboot").error(),
            "The network service name contains characters that are not allowed.");
}

TEST(SettingsValidation, RefusalAndChangeRecord) {
  auto r = refused("At most 8 DNS servers are allowed.");
  EXPECT_EQ(r.output, "At most 8 DNS servers are allowed.");
  EXPECT_EQ(r.data, (json::Value{{"blocked", "At most 8 DNS servers are allowed."}}));
  EXPECT_TRUE(r.changes.empty());

  // One text is passed for both keys, so it shows up as the key of the target and of the recovery
  // plan.
  auto c = setting_change("Changed the DNS servers for Wi-Fi", "dns", "Wi-Fi", "Wi-Fi",
                          json::Value{{"servers", {"192.0.2.1"}}},
                          json::Value{{"servers", json::Value::array()}});
  EXPECT_EQ(c.action, tools::ChangeAction::Set);
  EXPECT_EQ(c.target.to_json_text(), R"({"kind":"setting","domain":"dns","key":"Wi-Fi"})");
  // The plan's "previous" comes from before and its "expected" from after. The emptied server list
  // has to stay [] and not turn into null.
  EXPECT_EQ(c.recovery.to_json_text(),
            R"({"kind":"auto","plan":{"kind":"set_value","domain":"dns","key":"Wi-Fi",)"
            R"("previous":{"servers":["192.0.2.1"]},"expected":{"servers":[]}}})");
}

}  // namespace
}  // namespace zarn::platform::settings_validation
