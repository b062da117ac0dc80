#include "zarn-tools/policy/allow/argv_policy.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/contract/exec_plan.hpp"
#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::tools::argv_policy {
namespace {

using shell_policy::Os;
using testing::EnvGuard;

// Words as the lexer gives them: quoted glob characters arrive as markers.
std::string q(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '*':
        out += shell_policy::kQuotedStar;
        break;
      case '?':
        out += shell_policy::kQuotedQuestion;
        break;
      case '[':
        out += shell_policy::kQuotedOpenBracket;
        break;
      case ']':
        out += shell_policy::kQuotedCloseBracket;
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Case {
  std::string_view name;
  std::vector<std::string> words;  // program first
  bool mac, posix;
};

bool ok(const std::vector<std::string>& words, Os os) {
  return posix_ok(words[0], Words(words.begin() + 1, words.end()), os);
}

const Case kCases[] = {
    {"ls_home", {"ls", "-la", "~/Documents"}, true, true},
    {"ls_dotdot_dev", {"ls", "-la", "/Volumes/../dev"}, false, false},
    {"ls_dev_null", {"ls", "/dev/null"}, true, true},
    {"ls_data_volume_home", {"ls", "/System/Volumes/Data/home/x"}, false, false},
    {"ls_tilde_user", {"ls", "~root"}, false, false},
    {"ls_glob", {"ls", "*.txt"}, false, false},
    {"ls_quoted_glob", {"ls", q("*.txt")}, false, false},
    {"ls_above_relative", {"ls", "../x"}, false, false},
    {"ls_above_root", {"ls", "/../tmp"}, true, true},
    {"ls_hash", {"ls", "a#b"}, false, false},
    {"head_count", {"head", "-20", "/var/log/system.log"}, true, true},
    {"head_n", {"head", "-n", "20", "/var/log/system.log"}, true, true},
    {"head_n_attached", {"head", "-n20", "/var/log/system.log"}, true, true},
    {"head_n_twice", {"head", "-n", "20", "-n", "10", "/var/log/system.log"}, false, false},
    {"head_end_of_options", {"head", "--", "/var/log/system.log"}, false, false},
    {"head_long_count", {"head", "-12345678", "/var/log/system.log"}, false, false},
    {"head_c_over_cap", {"head", "-c", "1048577", "/var/log/system.log"}, false, false},
    {"head_c_at_cap", {"head", "-c", "1048576", "/var/log/system.log"}, true, true},
    {"ps_aux", {"ps", "aux"}, true, true},
    {"ps_ef", {"ps", "-ef"}, true, true},
    {"ps_operand", {"ps", "aux", "x"}, false, false},
    {"ps_percent", {"ps", "-o", "pid,%cpu"}, false, false},
    {"grep_log", {"grep", "foo", "/var/log/system.log"}, true, true},
    {"grep_glob_pattern", {"grep", "foo*", "/var/log/system.log"}, false, false},
    {"grep_quoted_pattern", {"grep", q("a.*b"), "/var/log/system.log"}, true, true},
    {"grep_recursive", {"grep", "-r", "foo", "."}, false, false},
    {"grep_private_file", {"grep", "foo", "/Users/ann/notes.txt"}, false, false},
    {"top_alone", {"top"}, false, false},
    {"top_zero", {"top", "-l", "0"}, false, false},
    {"top_attached", {"top", "-l5"}, false, false},
    {"top_sample", {"top", "-l", "1", "-o", "cpu"}, true, false},
    {"lsof_i", {"lsof", "-i"}, false, false},
    {"lsof_np", {"lsof", "-nP", "-i"}, true, false},
    {"lsof_listen", {"lsof", "-n", "-P", "-iTCP", "-sTCP:LISTEN"}, true, false},
    {"find_quoted_name", {"find", ".", "-name", q("*.log")}, true, true},
    {"find_glob_name", {"find", ".", "-name", "*.log"}, false, false},
    {"find_delete", {"find", ".", "-delete"}, false, false},
    {"find_deep", {"find", "/", "-maxdepth", "31"}, false, false},
    {"find_no_start", {"find", "-type", "f"}, true, true},
    {"find_exec", {"find", ".", "-exec", "cat", "{}", ";"}, false, false},
    {"log_last", {"log", "show", "--last", "1h"}, true, false},
    {"log_unbounded", {"log", "show"}, false, false},
    {"log_twice", {"log", "show", "--last", "1h", "--last", "2h"}, false, false},
    {"log_weeks", {"log", "show", "--last", "1w"}, false, false},
    {"defaults_dock", {"defaults", "read", "com.apple.dock"}, true, false},
    {"defaults_global_whole", {"defaults", "read", "NSGlobalDomain"}, false, false},
    {"defaults_global_key", {"defaults", "read", "NSGlobalDomain", "AppleLocale"}, true, false},
    {"printf_ok", {"printf", "%d items\\n", "3"}, true, true},
    {"printf_hex", {"printf", "%x", "3"}, false, false},
    {"printf_trailing_percent", {"printf", "100%"}, false, false},
    {"printf_double_percent_end", {"printf", "100%%"}, false, false},
    {"printf_nothing", {"printf"}, false, false},
    {"sysctl_name", {"sysctl", "hw.memsize"}, true, true},
    {"sysctl_all", {"sysctl", "-a"}, true, true},
    {"sysctl_alone", {"sysctl"}, false, false},
    {"sysctl_upper", {"sysctl", "HW.memsize"}, false, false},
    {"mount", {"mount"}, true, false},
    {"free", {"free", "-h"}, false, true},
    {"lscpu", {"lscpu"}, false, true},
    {"cat_nine", {"cat", "a", "b", "c", "d", "e", "f", "g", "h", "i"}, false, false},
    {"diskutil_info", {"diskutil", "info", "disk3s5"}, true, false},
    {"diskutil_erase", {"diskutil", "eraseDisk", "APFS", "X", "disk2"}, false, false},
    {"system_profiler", {"system_profiler", "-json", "SPHardwareDataType"}, true, false},
    {"system_profiler_unknown", {"system_profiler", "SPSecretDataType"}, false, false},
    {"ifconfig_en0", {"ifconfig", "en0"}, true, false},
    {"ifconfig_bad", {"ifconfig", "en"}, false, false},
    {"echo_words", {"echo", "hello", "world"}, true, true},
    {"echo_tilde", {"echo", "~"}, false, false},
    {"date_format", {"date", "+%Y-%m-%d"}, true, true},
    {"du_home", {"du", "-sh", "~"}, false, false},
    {"du_caches", {"du", "-sh", "~/Library/Caches"}, true, true},
    {"du_documents", {"du", "-sh", "~/Documents"}, false, false},
    {"du_alone", {"du", "-sh"}, true, true},
    {"stat_mac", {"stat", "-f", "%z", "/etc/hosts"}, true, false},
    {"stat_posix", {"stat", "-c", "%s", "/etc/hosts"}, false, true},
    {"unknown", {"rm", "-rf", "x"}, false, false},
    {"length_ten", {"abcdefghij"}, false, false},
    {"networksetup", {"networksetup", "-getdnsservers", "Wi-Fi"}, true, false},
    {"launchctl_domain", {"launchctl", "print-disabled", "gui/501"}, true, false},
    {"scutil_dns", {"scutil", "--dns"}, true, false},
    {"uniq_operand", {"uniq", "-c", "file"}, false, false},
    {"cut_fields", {"cut", "-d", ":", "-f", "1,3"}, true, true},
    {"sort_key", {"sort", "-k", "2nr"}, true, true},
};

class PosixAllowList : public ::testing::TestWithParam<Case> {};

TEST_P(PosixAllowList, AnswersForBothSystems) {
  EnvGuard home("HOME", "/Users/ann");
  const Case& c = GetParam();
  EXPECT_EQ(ok(c.words, Os::MacOs), c.mac);
  EXPECT_EQ(ok(c.words, Os::Posix), c.posix);
  EXPECT_FALSE(ok(c.words, Os::Windows));
}

INSTANTIATE_TEST_SUITE_P(Programs, PosixAllowList, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Relaxations, AreScopedAndRestored) {
  EnvGuard home("HOME", "/Users/ann");
  EXPECT_FALSE(ok({"ls", "*.txt"}, Os::MacOs));
  EXPECT_FALSE(ok({"cat", "/Users/ann/notes.txt"}, Os::MacOs));
  EXPECT_FALSE(ok({"du", "-sh", "~/Documents"}, Os::MacOs));
  {
    Relaxed relaxed;
    EXPECT_TRUE(ok({"ls", "*.txt"}, Os::MacOs));
    EXPECT_FALSE(ok({"ls", q("*.txt")}, Os::MacOs));
    EXPECT_TRUE(ok({"cat", "/Users/ann/notes.txt"}, Os::MacOs));
    EXPECT_TRUE(ok({"du", "-sh", "~/Documents"}, Os::MacOs));
    { RootsOff nested; }
    EXPECT_TRUE(roots_off());  // an outer "on" survives a nested scope
  }
  EXPECT_FALSE(roots_off());
  EXPECT_FALSE(globs_ok());
  EXPECT_TRUE(with_roots_off([] { return ok({"cat", "/Users/ann/notes.txt"}, Os::MacOs); }));
  EXPECT_FALSE(with_roots_off([] { return ok({"ls", "*.txt"}, Os::MacOs); }));
}

TEST(Values, FollowTheirRules) {
  using K = ValueRule::Kind;
  EXPECT_TRUE(val_ok({K::Number, 20}, "007"));
  EXPECT_FALSE(val_ok({K::Number, 20}, "21"));
  EXPECT_FALSE(val_ok({K::Number, 4294967295u}, "99999999999"));
  EXPECT_FALSE(val_ok({K::Number, 20}, "+1"));
  EXPECT_TRUE(val_ok({K::Token}, "Wi-Fi 2"));
  EXPECT_FALSE(val_ok({K::Token}, ""));
  EXPECT_TRUE(val_ok({K::SortKey}, "2,3nr"));
  EXPECT_FALSE(val_ok({K::SortKey}, "2x"));
  EXPECT_TRUE(is_disk_id("disk0"));
  EXPECT_TRUE(is_disk_id("disk3s5"));
  EXPECT_FALSE(is_disk_id("disks1"));
  EXPECT_TRUE(spec_domain_ok("user/501"));
  EXPECT_FALSE(spec_domain_ok("gui/"));
}

TEST(Parse, SeparatesOperandsFromOptions) {
  ArgSpec options{"la", {"aux"}, {{"-n", {ValueRule::Kind::Number, 9}}}};
  EXPECT_EQ(parse({"a", "-la", "aux", "-n", "3", "b"}, options), (Words{"a", "b"}));
  EXPECT_EQ(parse({"-n"}, options), std::nullopt);
  EXPECT_EQ(parse({"-n3", "-n", "4"}, options), std::nullopt);
  EXPECT_EQ(parse({"--long"}, options), std::nullopt);
  EXPECT_EQ(parse({"-", ""}, options), (Words{"-", ""}));
}

}  // namespace
}  // namespace zarn::tools::argv_policy
