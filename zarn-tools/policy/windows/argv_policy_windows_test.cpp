#include "zarn-tools/policy/windows/argv_policy_windows.hpp"

#include <gtest/gtest.h>

namespace zarn::tools::argv_policy {
namespace {

struct WinCase {
  std::string_view name;
  std::vector<std::string> words;  // program (lower case, no ".exe") first
  bool piped;
  bool want;
};

const std::string kLog = "C:\\Windows\\Logs\\CBS\\CBS.log";
const std::string kMouse = "HKCU\\Control Panel\\Mouse";

const WinCase kCases[] = {
    {"ver", {"ver"}, false, true},
    {"ver_with_argument", {"ver", "/?"}, false, false},
    {"whoami_piped", {"whoami"}, true, false},
    {"ipconfig_all", {"ipconfig", "/all"}, false, true},
    {"ipconfig_dash_upper", {"ipconfig", "-ALL"}, false, true},
    {"ipconfig_flag_with_value", {"ipconfig", "/all:x"}, false, false},
    {"ipconfig_release", {"ipconfig", "/release"}, false, false},
    {"ipconfig_operand", {"ipconfig", "x"}, false, false},
    {"tasklist_csv_nh", {"tasklist", "/fo", "csv", "/nh"}, false, true},
    {"tasklist_next_attached", {"tasklist", "/fo:csv"}, false, false},
    {"tasklist_repeat", {"tasklist", "/fo", "csv", "/fo", "list"}, false, false},
    {"tasklist_missing_value", {"tasklist", "/fo"}, false, false},
    {"tasklist_bad_format", {"tasklist", "/fo", "xml"}, false, false},
    {"tasklist_filter", {"tasklist", "/fi", "imagename eq chrome.exe"}, false, true},
    {"tasklist_filter_star", {"tasklist", "/fi", "imagename eq chr*"}, false, false},
    {"tasklist_flags_repeat", {"tasklist", "/v", "/v"}, false, true},
    {"systeminfo_list", {"systeminfo", "-FO", "LIST"}, false, true},
    {"driverquery_si", {"driverquery", "/si"}, false, true},
    {"getmac_v", {"getmac", "/v", "/nh"}, false, true},
    {"dir_attrs", {"dir", "/a:h", "/o:-d", "C:\\Users"}, false, true},
    {"dir_empty_value", {"dir", "/a:"}, false, false},
    {"dir_long_letters", {"dir", "/o:abcdefghijklm"}, false, false},
    {"dir_plain_a", {"dir", "/a", "/-c", "/4"}, false, true},
    {"dir_dash_is_operand", {"dir", "-s"}, false, true},
    {"dir_forward_slash", {"dir", "C:/Users"}, false, false},
    {"dir_share", {"dir", "\\\\server\\share"}, false, false},
    {"dir_up_relative", {"dir", "..\\x"}, false, false},
    {"dir_up_at_drive_root", {"dir", "C:\\..\\Windows"}, false, true},
    {"dir_up_inside", {"dir", "a\\..\\b"}, false, true},
    {"dir_trailing_dot", {"dir", "C:\\x\\notes."}, false, false},
    {"dir_trailing_space", {"dir", "C:\\x\\notes "}, false, false},
    {"dir_stream", {"dir", "C:\\x:stream"}, false, false},
    {"dir_device", {"dir", "C:\\x\\nul.txt"}, false, false},
    {"dir_glob", {"dir", "C:\\x\\*.log"}, false, false},
    {"dir_nine_paths", {"dir", "a", "b", "c", "d", "e", "f", "g", "h", "i"}, false, false},
    {"dir_eight_paths", {"dir", "a", "b", "c", "d", "e", "f", "g", "h"}, false, true},
    {"dir_piped", {"dir"}, true, false},
    {"type_log", {"type", kLog}, false, true},
    {"type_alone", {"type"}, false, false},
    {"type_help", {"type", "/?"}, false, false},
    {"type_private_file", {"type", "C:\\Users\\me\\notes.txt"}, false, false},
    {"findstr_log", {"findstr", "/i", "error", kLog}, false, true},
    {"findstr_literal_two_words", {"findstr", "/c:disk full", kLog}, false, true},
    {"findstr_literal_repeats", {"findstr", "/c:x", "/c:y", kLog}, false, true},
    {"findstr_literal_empty", {"findstr", "/c:", kLog}, false, false},
    {"findstr_options_only", {"findstr", "/i"}, false, false},
    {"findstr_piped", {"findstr", "/i", "error"}, true, true},
    {"findstr_private_file", {"findstr", "x", "C:\\Users\\me\\a.txt"}, false, false},
    {"findstr_unknown_option", {"findstr", "/s", "x"}, true, false},
    {"find_piped", {"find", "/i", "\"svchost\""}, true, true},
    {"find_no_text", {"find", "/c"}, true, false},
    {"sort_reverse", {"sort", "/r"}, true, true},
    {"sort_column", {"sort", "/+3"}, true, true},
    {"sort_column_too_long", {"sort", "/+12345"}, true, false},
    {"sort_first_stage", {"sort"}, false, false},
    {"more_piped", {"more"}, true, true},
    {"more_first_stage", {"more"}, false, false},
    {"more_with_argument", {"more", "x"}, true, false},
    {"netstat_ano", {"netstat", "-ano"}, false, true},
    {"netstat_slash_an", {"netstat", "/an"}, false, true},
    {"netstat_bare_an", {"netstat", "an"}, false, true},
    {"netstat_bare_e", {"netstat", "e"}, false, false},
    {"netstat_dash_e", {"netstat", "-e"}, false, true},
    {"netstat_two_arguments", {"netstat", "-ano", "-b"}, false, false},
    {"netstat_b", {"netstat", "-b"}, false, false},
    {"sc_query", {"sc", "query"}, false, true},
    {"sc_query_service", {"sc", "QueryEx", "wuauserv"}, false, true},
    {"sc_stop", {"sc", "stop", "wuauserv"}, false, false},
    {"sc_bad_name", {"sc", "query", "a b"}, false, false},
    {"reg_mouse_value", {"reg", "query", kMouse, "/v", "DoubleClickSpeed"}, false, true},
    {"reg_default_value", {"reg", "QUERY", kMouse + "\\\\", "/VE"}, false, true},
    {"reg_key_alone", {"reg", "query", kMouse}, false, false},
    {"reg_credential_value", {"reg", "query", kMouse, "/v", "AuthToken"}, false, false},
    {"reg_other_key", {"reg", "query", "HKLM\\SAM", "/ve"}, false, false},
    {"reg_ve_extra", {"reg", "query", kMouse, "/ve", "x"}, false, false},
    {"echo_hello", {"echo", "hello"}, false, true},
    {"echo_empty_word", {"echo", ""}, false, true},
    {"echo_help", {"echo", "/?"}, false, false},
    {"echo_piped", {"echo", "hello"}, true, false},
    {"unlisted", {"net", "user"}, false, false},
};

TEST(WindowsAllowList, JudgesEachStage) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Words args(c.words.begin() + 1, c.words.end());
    EXPECT_EQ(windows_ok(c.words[0], args, c.piped), c.want);
  }
}

TEST(WindowsAllowList, RootsOffSkipsOnlyTheReadPolicy) {
  EXPECT_FALSE(windows_ok("type", {"notes.txt"}, false));
  RootsOff relaxed;
  EXPECT_TRUE(windows_ok("type", {"notes.txt"}, false));
  EXPECT_TRUE(windows_ok("findstr", {"/i", "error", "log.txt"}, false));
  EXPECT_FALSE(windows_ok("type", {"a", "b", "c", "d", "e"}, false));
  EXPECT_FALSE(windows_ok("type", {"C:/x.txt"}, false));
}

TEST(WindowsAllowList, ParsesOptionsTheWindowsWay) {
  WinArgSpec options{
      {{"x", WinOptKind::Flag}, {"o", WinOptKind::OptionalAttached, {WinValueRule::Kind::Letters}}},
      false};
  EXPECT_EQ(win_parse({"a", "/X", "/", "-", "/o:Nd", "b"}, options), (Words{"a", "/", "-", "b"}));
  EXPECT_EQ(win_parse({"/o", "/o"}, options), std::nullopt);
  EXPECT_EQ(win_parse({"/o:1"}, options), std::nullopt);
  EXPECT_EQ(win_parse({"/y"}, options), std::nullopt);
}

TEST(WindowsAllowList, ValueRules) {
  using K = WinValueRule::Kind;
  EXPECT_TRUE(wval_ok({K::AnyText}, std::string(200, 'a')));
  EXPECT_FALSE(wval_ok({K::AnyText}, std::string(201, 'a')));
  EXPECT_FALSE(wval_ok({K::AnyText}, "a\tb"));
  EXPECT_FALSE(wval_ok({K::AnyText}, "a\u0085b"));  // C1 control
  EXPECT_TRUE(wval_ok({K::OneOf, {"csv"}}, "CSV"));
  EXPECT_TRUE(wval_ok({K::Letters}, "-hs"));
  EXPECT_FALSE(wval_ok({K::Letters}, "h1"));
  EXPECT_TRUE(wval_ok({K::FilterText}, "STATUS eq running_1.x"));
  EXPECT_FALSE(wval_ok({K::FilterText}, "a:b"));
}

}  // namespace
}  // namespace zarn::tools::argv_policy
