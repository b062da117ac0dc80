/*
 * Checks the yes-or-no verdict of read_only_script on literal script texts, each passed through
 * one helper that supplies a fixed flagging callback. A table drives the grammar cases, and
 * separate tests cover file contents, script length, nesting depth and the cmdlet lookup. The
 * verdict also depends on a per-thread switch, which tests turn on by keeping an
 * argv_policy::RootsOff object alive. Where that object is declared is therefore part of what a
 * test checks.
 */
#include "zarn-tools/policy/windows/ps_parse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zarn-tools/policy/allow/argv_policy.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::ps_parse {
namespace {

// Stands in for the planner's credential check.
bool flag_secrets(std::string_view text) {
  // Folding case first makes the search ignore case: Get-Token becomes get-token, which contains
  // "token".
  std::string low = text_norm::to_lower(text);
  // Both needles must stay lower case, because the text has been folded and a capital could never
  // match. They match anywhere in the text, so a new sample script containing either one may be
  // refused for that and not for its grammar.
  return low.find(".ssh") != std::string::npos || low.find("token") != std::string::npos;
}

// The function converts to a temporary Flagged that lives until the call returns, long enough for
// the reference parameter.
bool accepted(std::string_view script) { return read_only_script(script, flag_secrets); }

// Views suffice here because the rows point at string literals, which last for the whole program;
// this also lets the table be constexpr.
struct ScriptCase {
  std::string_view name;
  // The length is taken up to the first NUL, so a NUL written inside a literal would silently cut
  // the script short.
  std::string_view script;
  bool want;
};

constexpr ScriptCase kScripts[] = {
    {"empty", "", false},
    {"only_space", " \t\n ", false},
    {"listing_pipeline",
     "Get-ChildItem C:\\Logs -Recurse -Filter *.log -ErrorAction SilentlyContinue | "
     "Sort-Object Length -Descending | Select-Object -First 10 Name, Length",
     true},
    {"where_block", "Get-Process | Where-Object { $_.CPU -gt 100 } | Select-Object Name, CPU",
     true},
    {"where_property_form", "Get-Service | Where-Object Status -eq Running", true},
    {"where_not_a_comparison", "Get-Service | Where-Object Status -or Running", false},
    {"where_filterscript", "Get-Service | where -FilterScript { $_.Status -eq 'Running' }", true},
    {"two_positionals", "Get-ChildItem C:\\ *.txt", false},
    {"path_list", "Get-ChildItem C:\\, D:\\", true},
    {"first_stage_later", "Get-Process | Get-ChildItem", false},
    {"remove_item", "Remove-Item x", false},
    {"invoke_expression", "Invoke-Expression x", false},
    {"unlisted_command", "Stop-Process -Name x", false},
    {"wildcard_in_file_stage", "Get-Content C:\\x\\*.log", false},
    {"wildcard_in_listing", "Get-ChildItem C:\\x\\*.log", true},
    {"network_path", "Get-ChildItem \\\\server\\share", false},
    {"device_path", "Get-ChildItem C:\\x\\CON", false},
    {"provider_path", "Get-ChildItem HKLM:\\Software", false},
    {"provider_path_in_test_path", "Test-Path Env:\\Path", false},
    {"redirect_both", "dir 2>&1", true},
    {"redirect_null", "dir 2>$null", true},
    {"redirect_null_in_parens", "(dir 2>$null)", true},
    {"redirect_to_file", "dir 2>x", false},
    {"redirect_glued", "dir x2>&1", false},
    {"output_redirect", "dir > out.txt", false},
    {"comment", "Get-Date # now", false},
    {"double_quoted_dollar", "Write-Output \"$x\"", false},
    {"double_quoted_backtick", "Write-Output \"a`nb\"", false},
    {"single_quoted_dollar", "Write-Output '$x'", true},
    {"single_quote_doubled", "Write-Output 'it''s'", true},
    {"open_quote", "Write-Output 'x", false},
    {"path_variable", "$p = 'C:\\Temp'\nGet-ChildItem $p", true},
    {"path_variable_assigned_twice", "$p = 'C:\\Temp'; Get-ChildItem $p; $p = 'D:\\'", false},
    {"number_variable_as_value", "$n = 5; Select-Object -First $n", false},
    {"number_variable_in_expression", "$n = 5; Write-Output $n", true},
    {"used_before_assignment", "Write-Output $n; $n = 5", false},
    {"variable_in_file_stage", "$p = 'C:\\Temp\\a.log'; Get-Content $p", false},
    {"env_path_variable", "$t = $env:TEMP; Get-ChildItem $t", true},
    {"env_path_with_tail", "Get-ChildItem $env:TEMP\\logs", true},
    {"env_name_not_a_folder", "Get-ChildItem $env:USERNAME", false},
    {"env_computer_name_not_a_folder", "Get-ChildItem $env:COMPUTERNAME", false},
    {"env_home_path_not_a_folder", "Get-ChildItem $env:HOMEPATH", false},
    {"env_home_drive_folder", "Get-ChildItem $env:HOMEDRIVE\\x", true},
    {"env_computer_name_as_value", "Write-Output $env:COMPUTERNAME", true},
    {"env_unlisted", "Write-Output $env:PATH", false},
    {"reserved_default_parameters", "$PSDefaultParameterValues = 1", false},
    {"reserved_preference", "$ErrorActionPreference = 'Stop'", false},
    {"reserved_true", "$true = 1", false},
    {"assign_env", "$env:x = 1", false},
    {"name_33_chars", "$abcdefghijabcdefghijabcdefghijabc = 1", false},
    {"name_32_chars", "$abcdefghijabcdefghijabcdefghijab = 1", true},
    {"file_items_member", "Get-ChildItem C:\\x | ForEach-Object { Test-Path $_.FullName }", true},
    {"not_file_items", "Get-Process | ForEach-Object { Test-Path $_.Path }", false},
    {"sorted_file_items", "gci C:\\x | sort Length | % { Test-Path $_.Name }", false},
    {"sorted_file_items_foreach",
     "gci C:\\x | sort Length | foreach { Test-Path $_.DirectoryName }", true},
    {"selected_properties_drop_items",
     "gci C:\\x | select -First 3 | foreach { Test-Path $_.Name }", true},
    {"selected_property_no_items", "gci C:\\x | select Name | foreach { Test-Path $_.Name }",
     false},
    {"member_method_on_input", "gci C:\\x | foreach { Test-Path $_.Name.Trim() }", false},
    {"foreach_begin_process_end",
     "Get-Process | ForEach-Object -Begin { 1 } -Process { $_.Name } -End { 2 }", true},
    {"foreach_without_block", "Get-Process | ForEach-Object Name", false},
    {"cim_bios", "Get-CimInstance Win32_BIOS", true},
    {"cim_classname", "Get-CimInstance -ClassName win32_operatingsystem", true},
    {"cim_process", "Get-CimInstance Win32_Process", false},
    {"wmi_quoted_class", "gwmi -Class 'Win32_LogicalDisk' -Property Size, FreeSpace", true},
    {"folder_path", "[Environment]::GetFolderPath('Desktop')", true},
    {"folder_path_cookies", "[Environment]::GetFolderPath('Cookies')", false},
    {"math_round", "[Math]::Round(1.5)", true},
    {"math_pi", "[Math]::PI", false},
    {"file_read_all_text", "[IO.File]::ReadAllText('x')", false},
    {"environment_property", "[System.Environment]::MachineName", true},
    {"cast", "[int]'5' + 1", true},
    {"cast_unknown_type", "[type]'x'", false},
    {"addition", "1 + 2", true},
    {"path_concatenation", "'C:\\x' + 'y'", false},
    {"extension_concatenation", "'a' + '.txt'", false},
    {"format_with_variable", "$n = 1; '{0}' -f $n", true},
    {"format_with_string", "'{0}' -f 'x'", false},
    {"four_parens", "((((1))))", true},
    {"five_parens", "(((((1)))))", false},
    {"size_suffix", "10KB + 1", true},
    {"fraction", "1.5 * 2", true},
    {"unknown_suffix", "10xb + 1", false},
    {"minus_glued", "Write-Output 5-3", false},
    {"minus_spaced", "Write-Output 5 - 3", true},
    {"negative_value", "Write-Output -5", true},
    {"select_string_after_pipe", "Get-Content x | Select-String error", false},
    {"select_string_wildcard_path", "Select-String -Pattern err -Path C:\\x\\*.log", false},
    {"alias_case", "GCI C:\\x", true},
    {"abbreviated_cmdlet", "Get-Child C:\\x", false},
    {"abbreviated_parameter", "Get-ChildItem -Rec", false},
    {"full_parameter", "Get-ChildItem -Recurse", true},
    {"error_action", "Get-Process -ErrorAction SilentlyContinue", true},
    {"error_action_short", "Get-Process -ea stop", true},
    {"error_action_inquire", "Get-Process -ErrorAction Inquire", false},
    {"flagged_literal", "Get-ChildItem C:\\Users\\me\\.ssh", false},
    {"flagged_command_word", "Get-Token", false},
    {"double_slash", "Get-ChildItem C://x", false},
    {"registry_text_in_file_stage", "Get-ItemProperty HKCU\\Software", false},
    {"item_property", "Get-ItemProperty C:\\x Name", true},
    {"hashtable_column",
     "Get-Process | Select-Object Name, @{Name='MB'; Expression={ $_.WS / 1MB }}", true},
    {"hashtable_unclosed", "Get-Process | Select-Object @{Name='MB'", false},
    {"method_on_string", "'abc'.ToUpper()", true},
    {"method_not_listed", "'abc'.Split(',')", false},
    {"subexpression_member", "(Get-Date).Year", true},
    {"statement_separators", "Get-Date; Get-Location\r\nGet-TimeZone", true},
    {"double_pipe", "Get-Date || Get-Location", false},
    {"ampersand", "& Get-Date", false},
    {"brace_at_top", "}", false},
    {"unclosed_block", "Get-Process | Where-Object { $_.CPU", false},
    {"control_character", "Get-Date\x01", false},
    {"invisible_character", "Get-Da\u200Bte", false},
    {"typographic_dash", "Get\u2013Date", true},
    {"join_path", "Join-Path C:\\x logs", true},
    {"write_host_separator", "Write-Host 1, 2 -Separator ', '", true},
};

TEST(ReadOnlyScript, AcceptsOnlyTheClosedGrammar) {
  // Needs a name so that it lives to the end of the test; a temporary would be gone before the
  // loop. With it alive, a row such as wildcard_in_file_stage is not refused merely because of the
  // folder it reads.
  argv_policy::RootsOff no_read_policy;  // content reads judged separately below
  for (const auto& c : kScripts) {
    // Adds the row's name to failures reported in this iteration only.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(accepted(c.script), c.want) << c.script;
  }
}

TEST(ReadOnlyScript, FileContentsFollowTheReadPolicy) {
  EXPECT_TRUE(accepted("Get-Content C:\\Windows\\Logs\\CBS\\CBS.log -Tail 50"));
  // The same script is accepted at the end of this test, which shows that the path is refused
  // here, not the syntax.
  EXPECT_FALSE(accepted("Get-Content C:\\Users\\me\\notes.txt"));
  // A wildcard is fine in the pattern, although the table refuses one in -Path for the same
  // cmdlet.
  EXPECT_TRUE(accepted("Select-String -Pattern err* -Path C:\\Windows\\Logs\\CBS\\CBS.log"));
  // Positional form: the first argument must be taken as the pattern and the second as the path.
  // Swapped, err* would be a wildcard path.
  EXPECT_TRUE(accepted("sls err* C:\\Windows\\Logs\\CBS\\CBS.log"));
  EXPECT_FALSE(accepted("Select-String -Pattern err -Path C:\\Users\\me\\notes.txt"));
  // Listing names is not reading contents.
  EXPECT_TRUE(accepted("Get-ChildItem C:\\Users\\me"));
  // Declared this late on purpose: the expectations above need the read policy in force, and
  // moving it to the top would turn the refusal of notes.txt into an acceptance.
  argv_policy::RootsOff relaxed;
  EXPECT_TRUE(accepted("Get-Content C:\\Users\\me\\notes.txt"));
}

TEST(ReadOnlyScript, LengthLimit) {
  argv_policy::RootsOff relaxed;
  std::string script = "Get-Date";
  // Pads the 8 characters with 3992 spaces to exactly 4000, the longest accepted length.
  script.resize(4000, ' ');
  EXPECT_TRUE(accepted(script));
  // One more space gives 4001 characters and changes nothing else, so only length can explain the
  // refusal.
  script += ' ';
  EXPECT_FALSE(accepted(script));
}

TEST(ReadOnlyScript, NestingLimitCountsBlocksAndHashtables) {
  // Each script block adds a pipeline stage's block: list + pipeline.
  auto nested_blocks = [](int n) {
    std::string s = "Get-Process";
    // For n = 2 the result is "Get-Process | ForEach-Object { $_ | ForEach-Object { $_}}": each
    // new block opens inside the previous one.
    for (int i = 0; i < n; ++i) s += " | ForEach-Object { $_";
    // All the closing braces go at the end, one per block, so the refusal at five blocks cannot
    // come from an unclosed brace.
    s.append(static_cast<std::size_t>(n), '}');
    return s;
  };
  EXPECT_TRUE(accepted(nested_blocks(4)));
  EXPECT_FALSE(accepted(nested_blocks(5)));
  // Balanced with the 200 closing parentheses below. The table accepts the same form with four
  // pairs, so depth alone is at fault here.
  std::string deep(200, '(');
  deep += '1';
  deep.append(200, ')');
  EXPECT_FALSE(accepted(deep));
  // Six hashtables deep. The two-level version below is accepted, so nesting as such is allowed
  // and it is the depth that is refused.
  EXPECT_FALSE(accepted("@{a=@{a=@{a=@{a=@{a=@{a=1}}}}}}"));
  EXPECT_TRUE(accepted("@{a=@{a=1}}"));
}

TEST(ReadOnlyScript, EveryCmdletHasItsTable) {
  // An exact count, so adding or removing a cmdlet means updating this number too.
  EXPECT_EQ(all_cmdlets().size(), 42u);
  for (std::string_view alias : {"ls", "dir", "gci"})
    EXPECT_EQ(resolve_alias(alias), "get-childitem");
  // A name that is not an alias comes back unchanged, not completed to a longer one. The lookup
  // below then finds nothing, in line with the abbreviated_cmdlet row being refused.
  EXPECT_EQ(resolve_alias("get-child"), "get-child");
  EXPECT_EQ(find_cmdlet("get-child"), nullptr);
  // ASSERT stops the test here on null, because the next line dereferences the result.
  ASSERT_NE(find_cmdlet("select-string"), nullptr);
  EXPECT_EQ(find_cmdlet("select-string")->file_stage, FileStage::ContentTested);
}

}  // namespace
}  // namespace zarn::tools::ps_parse
