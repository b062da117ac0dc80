/*
 * Turns the command line into build options, assembles the window shell and hands the thread to
 * its event loop. run() registers the plug-ins, the set-up step and the invoke handler first, then
 * has the context generated on a separate thread and gives it to build(). Commands from the window
 * pass through one process-wide dispatcher, together with a host object that the handler and run()
 * share. That host is attached to the app only after build() has succeeded and before the loop
 * starts.
 */
#include "app/lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/agent.hpp"
#include "app/commands/attachments.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/health.hpp"
#include "app/commands/knowledge.hpp"
#include "app/commands/notices.hpp"
#include "app/commands/safety.hpp"
#include "app/commands/scans.hpp"
#include "app/commands/session.hpp"
#include "app/commands/settings.hpp"
#include "app/commands/subscription.hpp"
#include "app/commands/updater.hpp"
#include "app/exec/shell_exec.hpp"
#include "app/startup/context.hpp"
#include "app/startup/single_instance.hpp"
#include "app/startup/startup.hpp"
#include "app/updates/move_to_applications.hpp"
#include "app/updates/updater.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"

namespace zarn::app {
namespace {

// 8 * 1024 * 1024 bytes, the same 8 MiB that the error text for a failed thread creation names.
constexpr std::size_t kContextStackBytes = 8388608;

// Lives on the waiting thread's stack. The worker writes it and the waiter reads it only after
// pthread_join, so it needs no lock.
struct ContextJob {
  std::unique_ptr<shell::Context> context;
  bool failed = false;
};

// Thread entry point. An exception that left it would end the process, so a failure is printed
// here and passed on through the job's flag.
void* make_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = std::make_unique<shell::Context>(context::generate());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 e.what());
    job->failed = true;
  }
  return nullptr;
}

// The context is built on a thread of its own with a large stack; this
// thread only waits for it.
shell::Context generate_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextJob job;
  pthread_t thread;
  if (pthread_create(&thread, &attr, make_context, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  // The attributes are read only by pthread_create, so they can go while the thread is still
  // running.
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  // Leaves at once with status 101, running neither static destructors nor exit handlers. A failed
  // build in run() uses status 1, so the two can be told apart.
  if (job.failed || !job.context) std::_Exit(101);
  return std::move(*job.context);
}

// The dispatcher with every command whose subsystem exists; the others stay
// unregistered and are answered as unknown names.
commands::Dispatcher& dispatcher() {
  // Built on the first call and exactly once, even when several threads arrive together; later
  // calls get the same object.
  static commands::Dispatcher d = [] {
    commands::Dispatcher built;
    commands::settings::register_settings_commands(built);
    commands::knowledge::register_knowledge_commands(built);
    commands::subscription::register_subscription_commands(built);
    commands::updater::register_updater_commands(built);
    commands::notices::register_notice_commands(built);
    commands::attachments::register_attachment_commands(built);
    commands::session::register_session_commands(
        built, std::make_shared<commands::session::SignInAccount>());
    commands::agent::register_agent_commands(built);
    commands::safety::register_safety_commands(built);
    commands::health::register_health_commands(built);
    commands::scans::register_scan_commands(built);
    return built;
  }();
  return d;
}

// The bundle the running executable lies in, which an update replaces.
std::optional<shell::updater::InstallTarget> installed_copy() {
  auto exe = move_to_applications::current_executable();
  if (!exe) return std::nullopt;
  auto bundle = move_to_applications::find_bundle(*exe);
  if (!bundle) return std::nullopt;
  // The second part is the executable's path inside the bundle: Zarn.app/Contents/MacOS/zarn in
  // bundle Zarn.app gives Contents/MacOS/zarn.
  return shell::updater::InstallTarget{*bundle, exe->lexically_relative(*bundle)};
}

void on_run_event(shell::App&, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  // Program runs still going would outlive the window otherwise.
  shell_exec::kill_all();
}

}  // namespace

void run(int argc, char** argv) {
  std::vector<std::string> args;
  shell::BuildOptions options;
  // Starts at 1 because argv[0] is the program's own name.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      options.automation = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }

  // Shared because the handler's lambda keeps its own reference while run() still needs the host
  // to attach the app.
  auto host = std::make_shared<commands::ShellHost>();
  shell::Builder builder;
  builder.plugin(std::make_unique<shell::SingleInstancePlugin>(single_instance::on_second_launch))
      .plugin(std::make_unique<shell::OpenerPlugin>())
      .plugin(std::make_unique<shell::UpdaterPlugin>(installed_copy, updater::native_trash()))
      .plugin(std::make_unique<shell::ProcessPlugin>())
      .plugin(std::make_unique<shell::DeepLinkPlugin>())
      .setup(startup::setup)
      .invoke_handler([host](shell::Invocation invocation) {
        return dispatcher().dispatch(*host, std::move(invocation));
      });

  shell::Context context = generate_context_on_big_stack();
  auto app = builder.build(std::move(context), std::move(args), options);
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n", app.error().text().c_str());
    // _Exit need not flush the C streams, so buffered output is written out first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  host->attach(**app);
  (*app)->run(on_run_event);
}

}  // namespace zarn::app
