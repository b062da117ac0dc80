/*
 * Compares the registered tools with a table written by hand, position by position. The test
 * registers into an empty list with a fixture runner, then asks each tool for its name, tiers,
 * recovery kind, admin needs and approval plan, using the empty input {}. A tool that is added,
 * moved or given another tier needs the same change in the table.
 */
#include "app/mac_tools/catalogue.hpp"

#include <gtest/gtest.h>

#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::platform::macos {
namespace {

using tools::RecoveryKind;
using tools::SafetyTier;
constexpr auto R = SafetyTier::ReadOnly;
constexpr auto S = SafetyTier::SafeAction;
constexpr auto N = SafetyTier::NeedsApproval;

// The whole catalogue in registration order. Tier and recovery kind for the
// empty input {} stand for the "by input" rows.
struct Row {
  std::string_view name;
  // The answer of safety_tier(), which sees no input. It differs from the next field for two
  // tools: move_to_trash drops to read-only for {}, and shell_run rises to needing approval.
  SafetyTier tier;
  SafetyTier tier_for_empty;
  RecoveryKind recovery_for_empty;
  // True demands exactly the schema of a tool without parameters; false leaves the schema
  // unchecked.
  bool empty_schema;
};
constexpr Row kCatalogue[] = {
    {"mac_network_info", R, R, RecoveryKind::None, true},
    {"mac_ping", R, R, RecoveryKind::None, false},
    {"mac_dns_check", R, R, RecoveryKind::None, false},
    {"mac_http_check", R, R, RecoveryKind::None, false},
    {"mac_flush_dns", S, S, RecoveryKind::None, true},
    {"mac_set_dns", N, N, RecoveryKind::Auto, false},
    {"mac_defaults_write", N, N, RecoveryKind::Auto, false},
    {"mac_launch_agent", N, N, RecoveryKind::Auto, false},
    {"mac_printer_list", R, R, RecoveryKind::None, true},
    {"mac_print_queue", R, R, RecoveryKind::None, true},
    {"mac_cancel_print_jobs", N, N, RecoveryKind::None, false},
    {"mac_restart_cups", S, S, RecoveryKind::Guided, true},
    {"mac_system_info", R, R, RecoveryKind::None, true},
    {"mac_process_list", R, R, RecoveryKind::None, false},
    {"mac_disk_usage", R, R, RecoveryKind::None, true},
    {"mac_kill_process", N, N, RecoveryKind::Guided, false},
    {"mac_clear_caches", N, N, RecoveryKind::Auto, false},
    {"mac_performance_diagnose", R, R, RecoveryKind::None, true},
    {"mac_app_list", R, R, RecoveryKind::None, false},
    {"mac_app_logs", R, R, RecoveryKind::None, false},
    {"mac_app_support_ls", R, R, RecoveryKind::None, false},
    {"mac_clear_app_cache", N, N, RecoveryKind::Auto, false},
    {"mac_move_file", S, S, RecoveryKind::Auto, false},
    {"move_to_trash", N, R, RecoveryKind::Auto, false},
    {"mac_system_summary", R, R, RecoveryKind::None, false},
    {"mac_read_file", R, R, RecoveryKind::ReadOnly, false},
    {"mac_read_log", R, R, RecoveryKind::None, false},
    {"shell_run", S, N, RecoveryKind::Unknown, false},
    {"open_settings_page", S, S, RecoveryKind::ReadOnly, false},
    {"wifi_scan", R, R, RecoveryKind::None, true},
    {"disk_audit", R, R, RecoveryKind::None, false},
    {"crash_log_reader", R, R, RecoveryKind::None, false},
};

TEST(Catalogue, RegistersTheToolsInOrderWithTheirTiersAndRecoveryKinds) {
  // The cache tool plans from HOME's caches when asked for approval.
  fixtures::TempDir home;
  // The temporary home has no Library/Caches, so mac_clear_caches finds no folder and returns no
  // plan. With a real home it could return one, and the prepare_approval check below would fail.
  fixtures::EnvGuard env("HOME", home.path().c_str());
  testing::FixtureRunner runner;
  ToolList list;
  register_tools(list, std::nullopt, runner);

  // ASSERT ends the test here on a mismatch, which keeps the loop from indexing past the end of
  // kCatalogue.
  ASSERT_EQ(list.size(), std::size(kCatalogue));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const tools::Tool& tool = *list[i];
    const Row& row = kCatalogue[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tool.name(), row.name) << "out of catalogue order";
    // Without a "preview" key mac_clear_caches takes the call for a real move, so its tier stays
    // at needing approval.
    const json::Value empty = json::Value::object();
    EXPECT_EQ(tool.safety_tier(), row.tier);
    EXPECT_EQ(tool.safety_tier_for_input(empty), row.tier_for_empty);
    EXPECT_EQ(tool.recovery_kind_for_input(empty), row.recovery_for_empty);
    EXPECT_FALSE(tool.requires_admin(empty));
    EXPECT_EQ(tool.manual_admin_steps(empty), "");
    EXPECT_FALSE(tool.prepare_approval(empty).has_value());
    if (row.empty_schema) {
      EXPECT_EQ(tool.input_schema(), (json::Value{{"type", "object"},
                                                  {"properties", json::Value::object()},
                                                  {"required", json::Value::array()}}));
    }
  }
  // Checked after the loop, so it covers the questions asked there as well as the registration:
  // none of them may start a program.
  EXPECT_TRUE(runner.calls().empty()) << "registering runs nothing";
}

}  // namespace
}  // namespace zarn::platform::macos
