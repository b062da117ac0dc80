#include "app/startup/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "app/account/attachment_link.hpp"
#include "app/account/auth.hpp"
#include "app/account/credstore.hpp"
#include "app/agent/orchestrator.hpp"
#include "app/agent/tool_execution.hpp"
#include "app/agent/tool_router.hpp"
#include "app/attachments/account_link.hpp"
#include "app/attachments/attachments.hpp"
#include "app/attachments/screenshot.hpp"
#include "app/attachments/screenshot_picker.hpp"
#include "app/change_safety/move_to_trash.hpp"
#include "app/change_safety/quarantine.hpp"
#include "app/change_safety/recovery.hpp"
#include "app/change_safety/trash_policy.hpp"
#include "app/change_safety/walk.hpp"
#include "app/change_safety/win_elevation.hpp"
#include "app/config/env.hpp"
#include "app/exec/proc.hpp"
#include "app/exec/shell_exec.hpp"
#include "app/health/machine_context.hpp"
#include "app/health/scanner_manager.hpp"
#include "app/health/system_snapshot.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/schema.hpp"
#include "app/knowledge/activate_playbook.hpp"
#include "app/knowledge/knowledge_files.hpp"
#include "app/knowledge/knowledge_tools.hpp"
#include "app/knowledge/migration.hpp"
#include "app/knowledge/playbook_registry.hpp"
#include "app/knowledge/ui_tools.hpp"
#include "app/knowledge/web_fetch.hpp"
#include "app/llm/client.hpp"
#include "app/llm/protocol_text.hpp"
#include "app/llm/reply_language.hpp"
#include "app/llm/turn_error.hpp"
#include "app/mac_tools/catalogue.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "app/mac_tools/repair_settings.hpp"
#include "app/mac_tools/settings.hpp"
#include "app/service/service_url.hpp"
#include "app/startup/app_state.hpp"
#include "app/startup/context.hpp"
#include "app/startup/native_menu.hpp"
#include "app/tools/read_file.hpp"
#include "app/updates/move_to_applications.hpp"
#include "app/updates/notices.hpp"
#include "app/updates/update_cache.hpp"
#include "app/updates/updater.hpp"
#include "shell/plugins.hpp"
#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/contract/exec_plan.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::startup {
namespace {

SetOnce<move_to_applications::MoveSettings>& move_settings_cell() {
  static SetOnce<move_to_applications::MoveSettings> cell;
  return cell;
}

[[noreturn]] void fatal(std::string_view message, std::string_view details) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(details.size()), details.data());
  std::fflush(nullptr);
  std::_Exit(1);
}

[[noreturn]] void fatal_error(const Error& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void remove_legacy_auth_files(const std::filesystem::path& folder) {
  for (auto name : kLegacyAuthFiles) {
    std::error_code ignored;
    std::filesystem::remove(folder / name, ignored);
  }
}

agent::llm_client::LlmClient load_llm(const std::filesystem::path& data_root) {
  remove_legacy_auth_files(data_root);
  return agent::llm_client::LlmClient::with_subscription(service_url::base_url(), "");
}

std::expected<void, std::string> validate_settings() {
  // 1. sign-in: auth::AuthSettings::from_lookup (joined), set once.
  {
    auto auth_settings = auth::AuthSettings::from_lookup(env::environment);
    if (!auth_settings) return std::unexpected(auth_settings.error());
    auth::set_settings(*auth_settings);
  }
  // 2. image attachments.
  if (auto r = commands::attachments::init_settings(); !r) return std::unexpected(r.error());
  // 3. the screenshot hide delay.
  if (auto r = commands::screenshot::init_settings(); !r) return std::unexpected(r.error());
  // 4. The screenshot picker's waits.
  if (auto r = commands::screenshot_picker::init_settings(); !r) return std::unexpected(r.error());
  // 5. The program runner's limits; the output cap also bounds the policy.
  {
    auto limits = shell_exec::ShellLimits::from_getter(env::environment);
    if (!limits) return std::unexpected(limits.error());
    tools::shell_policy::set_output_cap(static_cast<std::uint32_t>(limits->output_max_bytes));
    shell_exec::set_limits(*limits);
  }
  // 6. read_file::init_settings.
  if (auto r = read_file::init_settings(); !r) return std::unexpected(r.error());
  // 7. The size walker and the Trash and cache tools' tunables.
  if (auto r = trash_tool::walk::init_settings(); !r) return std::unexpected(r.error());
  // 8. The recovery engine's presence-check wait.
  if (auto r = safety::recovery::init_settings(); !r) return std::unexpected(r.error());
  // 9. agent::init_settings.
  if (auto r = agent::init_settings(); !r) return std::unexpected(r.error());
  // 10. agent::reply_language::init_settings.
  if (auto r = agent::reply_language::init_settings(); !r) return std::unexpected(r.error());
  // 11. agent::protocol_text::init_settings.
  if (auto r = agent::protocol_text::init_settings(); !r) return std::unexpected(r.error());
  // 12. agent::llm_client::turn_error::init_settings.
  if (auto r = agent::llm_client::turn_error::init_settings(); !r)
    return std::unexpected(r.error());
  // 13. the update cache.
  if (auto r = update_cache::init_settings(); !r) return std::unexpected(r.error());
  // 14. hosts_file::init_settings.
  if (auto r = hosts_file::init_settings(); !r) return std::unexpected(r.error());
  // 15. platform::time_settings::init_settings (joined).
  if (auto r = platform::time_settings::init_settings(); !r) return std::unexpected(r.error());
  // 16. Windows elevation (joined), validated here too although unused.
  if (auto r = win_elevation::init_settings(); !r) return std::unexpected(r.error());
  // 17. empty_bin::init_settings.
  if (auto r = empty_bin::init_settings(); !r) return std::unexpected(r.error());
  // 18. The move into the applications folder (joined); kept for step 30.
  {
    auto move = move_to_applications::init_settings();
    if (!move) return std::unexpected(move.error());
    move_settings_cell().set(*move);
  }
  // The service base URL that the LLM client and sign-in are created for.
  if (auto r = service_url::init_settings(); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> setup(shell::App& app) {
  // 1. Settings.
  if (auto r = validate_settings(); !r) return r;

  // 2. The window appears 1.5 s after set-up began, unless the page showed it
  //    sooner.
  if (auto window = app.window(context::kMainWindow)) {
    proc::tracked_thread([window = *window] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      window.show();
    }).detach();
  }

  // 3. The native menu, in English until the page says otherwise.
  if (auto r = native_menu::install(app, "en"); !r) return r;

  // 4. The application data folder.
  auto app_data = app.app_data_dir();
  if (!app_data) fatal("Failed to resolve app data directory", app_data.error().text());

  // 5. The credential store in the application data folder.
  credstore::init(*app_data);
  // 6. The notice feed's settings and cache folder.
  if (auto r = notices::init(*app_data); !r) return r;

  // 7. Files of older versions.
  remove_legacy_auth_files(*app_data);

  // 8. The data root.
  const std::filesystem::path data_root = *app_data / "subscription-cloud";
  {
    std::error_code ec;
    std::filesystem::create_directories(data_root, ec);
    if (ec || !std::filesystem::is_directory(data_root)) {
      fatal("Failed to create app data directory",
            ec ? ec.message() : data_root.string() + " is not a folder");
    }
  }

  // 9. The quarantine of saved copies.
  const std::filesystem::path quarantine_dir = data_root / "quarantine";
  safety::quarantine::init(quarantine_dir);
  // 10. The Trash tool never moves Zarn's own folders.
  trash_tool::init_app_data({*app_data, data_root});
  // 11. Old saved copies go in the background (30 days, then the oldest while
  //     over 2 GiB). The prune reports no error: what it cannot read or
  //     remove it keeps.
  proc::tracked_thread([quarantine_dir] {
    (void)safety::quarantine::prune(quarantine_dir, safety::quarantine::kPruneMaxAge,
                                    safety::quarantine::kPruneMaxBytes);
  }).detach();
  // 12. The journal: "journal.db" in the data root, a damaged file moved
  //     aside for a fresh one; then behind the one mutex everybody shares.
  if (!tools::text::is_valid_utf8((data_root / "journal.db").native())) {
    fatal("Invalid database path", (data_root / "journal.db").string());
  }
  auto opened = safety::journal::schema::open_app_journal(data_root, std::cerr);
  if (!opened) fatal_error(opened.error());
  auto db = std::make_shared<app::Journal>();
  auto connection = std::make_unique<safety::journal::Connection>(std::move(*opened));
  safety::journal::Db& journal_db = connection->db();
  db->connection = std::move(connection);

  // 13. The knowledge folder with its categories.
  auto knowledge_dir = knowledge::init_knowledge_dir(data_root);
  if (!knowledge_dir) fatal("Failed to create knowledge directory", knowledge_dir.error().text());
  // 14. The one-time move of old notes into knowledge files, under the lock.
  {
    std::lock_guard lock(db->mutex);
    auto migrated = safety::journal::schema::run_file_migrations(
        journal_db, *knowledge_dir, [](safety::journal::Db& d, const std::filesystem::path& k) {
          return knowledge::migrate_artifacts_to_files(d, k);
        });
    if (!migrated) fatal("Failed to run file migrations", migrated.error().text());
  }
  // 15. Tools: platform::macos::register_tools(list, journal path), with
  //     move_to_trash in its place; the recovery engine restores settings
  //     through the same programs.
  std::vector<std::unique_ptr<tools::Tool>> tool_list;
  platform::macos::register_tools(tool_list, data_root / "journal.db");
  platform::macos::settings::install_recovery_access(platform::macos::system_runner());
  // 16. The knowledge tools.
  tool_list.push_back(std::make_unique<knowledge::WriteKnowledgeTool>(*knowledge_dir));
  tool_list.push_back(std::make_unique<knowledge::KnowledgeSearchTool>(*knowledge_dir));
  tool_list.push_back(std::make_unique<knowledge::KnowledgeReadTool>(*knowledge_dir));
  // 17. The card tools and write_secret, then web_fetch.
  ui_tools::register_ui_tools(tool_list, *knowledge_dir);
  tool_list.push_back(std::make_unique<web_fetch::WebFetchTool>());
  // 18. Playbooks seeded from the resource folder; activate_playbook last.
  auto resources = app.resource_dir();
  if (!resources) fatal("Failed to resolve resource directory", resources.error().text());
  auto registry =
      playbooks::PlaybookRegistry::init(*knowledge_dir, *resources / "playbooks", std::cerr);
  if (!registry) fatal("Failed to initialise playbooks", registry.error().text());
  auto shared_registry = std::make_shared<playbooks::SharedRegistry>();
  shared_registry->registry = std::move(*registry);
  tool_list.push_back(std::make_unique<playbooks::ActivatePlaybookTool>(shared_registry));

  // 19. load_llm: legacy files of the data root, then the LLM client for the
  //     service without a token (not signed in). It goes to the Orchestrator.
  auto llm = std::make_shared<agent::llm_client::LlmClient>(load_llm(data_root));

  // 20. Pending approvals.
  auto pending_approvals = std::make_shared<app::PendingApprovals>();
  // 21. Computer description: MachineContext and SystemSnapshot prompt texts,
  //     from their cache files whatever their age.
  const health::SnapshotSources snapshot_sources{.disk_space = health::disk_space_reader()};
  std::string computer_description =
      health::MachineContext::load_or_gather(data_root).to_prompt_string();
  if (auto snapshot =
          health::SystemSnapshot::load_or_gather(data_root, snapshot_sources).to_prompt_string();
      !snapshot.empty()) {
    computer_description += "\n" + snapshot;
  }
  // 22. Orchestrator::new(llm, tools, description, approvals, journal, knowledge).
  agent::ToolRouter tool_router;
  for (auto& tool : tool_list) tool_router.register_tool(std::move(tool));
  auto orchestrator = std::make_unique<agent::orchestrator::Orchestrator>(
      llm, std::move(tool_router), std::move(computer_description), pending_approvals, db,
      *knowledge_dir);
  // 23. Scanner manager with its six scanners; its trigger slot and paused set
  //     are kept, the manager dropped.
  std::shared_ptr<Guarded<std::optional<std::string>>> scan_trigger;
  std::shared_ptr<Guarded<std::set<std::string>>> paused_scans;
  {
    auto manager = health::make_scanner_manager(db, &app);
    scan_trigger = manager.scan_trigger();
    paused_scans = manager.paused_scans();
  }
  // 24. The Orchestrator behind its mutex.
  auto orchestrator_slot = std::make_shared<app::OrchestratorSlot>();
  // 25. The busy-session map.
  auto busy_sessions = std::make_shared<app::BusySessions>();
  // 26. A share of the Orchestrator's cancel flag.
  auto cancel_requested = orchestrator->cancel_requested();
  orchestrator_slot->orchestrator = std::move(orchestrator);

  // 27. AppState to the shell.
  auto state = std::make_shared<app::AppState>();
  state->orchestrator = std::move(orchestrator_slot);
  state->orchestrator->llm = std::move(llm);
  state->pending_approvals = std::move(pending_approvals);
  state->db = db;
  state->data_root = data_root;
  state->cancel_requested = std::move(cancel_requested);
  state->busy_sessions = std::move(busy_sessions);
  state->scan_trigger = std::move(scan_trigger);
  state->paused_scans = std::move(paused_scans);
  state->knowledge_dir = *knowledge_dir;
  state->playbooks = std::move(shared_registry);
  // Attachments reach the signed-in account through this state.
  commands::attachments::install_account_link(commands::subscription::attachment_link(state));
  app.manage(std::move(state));

  // 28. The update service with a share of the journal handle.
  if (auto* plugin = app.plugin<shell::UpdaterPlugin>(); plugin && plugin->component()) {
    auto managed = std::make_shared<app::ManagedUpdater>();
    managed->service = std::make_shared<updater::UpdateService>(db, plugin->component());
    app.manage(std::move(managed));
  }
  // 29. Two refresh tasks (machine context, system snapshot); a renewed file
  //     is used from the next start on.
  proc::tracked_thread([data_root] {
    health::MachineContext::refresh_if_stale(data_root);
  }).detach();
  proc::tracked_thread([data_root, snapshot_sources] {
    health::SystemSnapshot::refresh_if_stale(data_root, snapshot_sources);
  }).detach();
  // 30. The offer to move the application into the applications folder.
  if (const auto* move = move_settings_cell().get())
    move_to_applications::offer_at_startup(*move, updater::native_trash(), app.context().assets);
  return {};
}

}  // namespace zarn::startup
