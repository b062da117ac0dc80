// The agent turn's own cost: a whole turn (one read-only tool call, two model
// rounds) over a 200-message conversation against the stand-in service run as
// its own process, side by side with bare HTTP round trips of the same kind
// of request body to the same stand-in. Also the resident memory of this
// process at 0, 500 and 1,000 turns.
//
// Overhead = turn - 2 x message round trip - 2 x estimate round trip - tool
// run: what the agent adds on top of the wire (a turn asks for a context
// estimate before each of its two model requests). The bare round trips go
// through the same HTTP client as the turn, with the body of the turn's first
// request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/agent/events.hpp"
#include "app/agent/orchestrator.hpp"
#include "app/agent/turn.hpp"
#include "app/commands/agent.hpp"
#include "app/commands/session.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/schema.hpp"
#include "app/llm/prompts.hpp"
#include "zarn-tools/contract/tool.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace lc = zarn::agent::llm_client;
namespace orch = zarn::agent::orchestrator;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMessage = "Please run bench_read and tell me what it says.";

class BenchTool final : public zarn::tools::Tool {
 public:
  std::string_view name() const override { return "bench_read"; }
  std::string_view description() const override { return "Reads a few facts about the Mac."; }
  zarn::json::Value input_schema() const override {
    return zarn::json::Value::parse(R"({"type":"object","properties":{}})");
  }
  zarn::tools::SafetyTier safety_tier() const override { return zarn::tools::SafetyTier::ReadOnly; }
  zarn::Result<zarn::tools::ToolResult> execute(const zarn::json::Value&) const override {
    zarn::tools::ToolResult r;
    r.output =
        "Model: MacBook Pro\nmacOS 14.5 (23F79)\nDisk: 212 GB free of 494 GB\nUptime: 3 days";
    return r;
  }
};

class QuietEmitter final : public orch::Emitter {
 public:
  void emit(std::string_view, const zarn::json::Ordered&) override {}
};

std::vector<lc::Message> conversation() {
  std::vector<lc::Message> out;
  const std::string text(400, 'w');
  for (int i = 0; i < 200; ++i) {
    if (i % 4 == 0) {
      out.push_back({"user", text});
    } else if (i % 4 == 1) {
      out.push_back(
          {"assistant",
           lc::Blocks{lc::TextBlock{text}, lc::ToolUseBlock{fmt::format("call_{}", i), "bench_read",
                                                            zarn::json::Value::object()}}});
    } else if (i % 4 == 2) {
      out.push_back(
          {"user", lc::Blocks{lc::ToolResultBlock{fmt::format("call_{}", i - 1),
                                                  std::string(1500, 'o'), std::nullopt}}});
    } else {
      out.push_back({"assistant", text});
    }
  }
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::size_t rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// A POST through the same HTTP client the turn uses (one keep-alive
// connection), and nothing else.
long post(const lc::http::Client& client, const std::string& url, const std::string& body) {
  lc::http::Request r;
  r.url = url;
  r.headers = {{"anthropic-version", "2023-06-01", false},
               {"content-type", "application/json", false},
               {"authorization", "Bearer bench-token", true}};
  r.body = body;
  auto out = client.post(r, nullptr);
  const auto* reply = std::get_if<lc::http::Reply>(&out);
  return reply == nullptr ? 0 : reply->status;
}

// The stand-in as its own process, the application state around an
// Orchestrator with one read-only tool, and a session holding the
// conversation.
struct Env {
  pid_t child = 0;
  std::string base_url;
  fs::path dir;
  std::shared_ptr<zarn::app::AppState> state;
  std::string sid;
  std::vector<lc::Message> seed = conversation();
  std::string first_body;  // the first model request of a turn, built as the turn builds it

  // The journal file goes in a new folder under `parent`.
  explicit Env(const fs::path& parent) {
    fs::path exe = fs::read_symlink("/proc/self/exe");
    fs::path service = exe.parent_path().parent_path() / "devservice" / "zarn-devservice";
    const int port = free_port();
    const std::string port_text = std::to_string(port);
    const char* argv[] = {service.c_str(), "--port", port_text.c_str(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&child, argv[0], &quiet, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("cannot start " + service.string());
    posix_spawn_file_actions_destroy(&quiet);
    base_url = "http://127.0.0.1:" + port_text;
    auto probe = lc::build_http_client();
    for (int i = 0; i < 500 && post(*probe, base_url + "/v1/context/estimate", "{}") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::string pattern = (parent / "zarn-agent-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    std::ostringstream diag;
    auto db = zarn::safety::journal::schema::init_db((dir / "journal.db").string(), diag);
    if (!db) throw std::runtime_error(db.error().text());
    state = std::make_shared<zarn::app::AppState>();
    state->db = std::make_shared<zarn::app::Journal>();
    state->db->connection = std::make_unique<zarn::safety::journal::Connection>(std::move(*db));
    state->pending_approvals = std::make_shared<zarn::app::PendingApprovals>();
    state->busy_sessions = std::make_shared<zarn::app::BusySessions>();
    state->data_root = dir;
    state->knowledge_dir = dir / "knowledge";
    state->orchestrator = std::make_shared<zarn::app::OrchestratorSlot>();
    state->orchestrator->llm =
        std::make_shared<lc::LlmClient>(lc::LlmClient::with_subscription(base_url, "bench-token"));
    zarn::agent::ToolRouter router;
    router.register_tool(std::make_unique<BenchTool>());
    state->orchestrator->orchestrator = std::make_unique<orch::Orchestrator>(
        state->orchestrator->llm, std::move(router), "MacBook Pro, macOS 14.5",
        state->pending_approvals, state->db, state->knowledge_dir);
    state->cancel_requested = state->orchestrator->orchestrator->cancel_requested();
    auto created = zarn::commands::session::create_session(*state);
    if (!created) throw std::runtime_error(created.error());
    sid = (*created)["id"].get<std::string>();

    auto& o = *state->orchestrator->orchestrator;
    auto messages = seed;
    messages.push_back({"user", std::string(kMessage)});
    auto tools = o.tool_router().tool_definitions();
    tools.push_back(zarn::agent::turn::read_tool_result_definition());
    auto system = zarn::agent::prompts::system_prompt_blocks(o.computer_description(), "",
                                                             std::nullopt, "default", true);
    first_body = lc::write_request(o.llm().prepare_message_request(messages, tools, system));
  }
  ~Env() {
    if (child > 0) {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Every turn starts from the same 200 messages.
  std::string turn() {
    {
      std::lock_guard lock(state->orchestrator->mutex);
      state->orchestrator->orchestrator->session_for_turn(sid)->messages = seed;
    }
    QuietEmitter emitter;
    auto answer =
        zarn::commands::agent::run_agent_turn(emitter, *state, sid, kMessage, false, std::nullopt);
    if (!answer) throw std::runtime_error(answer.error());
    return *answer;
  }
};

Env& env() {
  static Env e("/tmp");
  return e;
}

// The same with the journal in memory-backed files: the turn without the
// disk's flushes (each journal write waits for one).
Env& env_tmpfs() {
  static Env e("/dev/shm");
  return e;
}

// Resident memory of this process (the stand-in runs apart) over 1,000 turns.
void BM_MemoryOver1000Turns(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    state.counters["rss_kb_at_0"] = static_cast<double>(rss_kb());
    for (int i = 1; i <= 1000; ++i) {
      e.turn();
      if (i == 500) state.counters["rss_kb_at_500"] = static_cast<double>(rss_kb());
    }
    state.counters["rss_kb_at_1000"] = static_cast<double>(rss_kb());
  }
}
BENCHMARK(BM_MemoryOver1000Turns)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TurnWithOneToolCall(benchmark::State& state, Env& (*which)()) {
  auto& e = which();
  if (e.turn().find("Here is what the check found") == std::string::npos)
    state.SkipWithError("the turn did not run the tool");
  for (auto _ : state) {
    {
      std::lock_guard lock(e.state->orchestrator->mutex);
      e.state->orchestrator->orchestrator->session_for_turn(e.sid)->messages = e.seed;
    }
    QuietEmitter emitter;
    auto t0 = Clock::now();
    auto answer = zarn::commands::agent::run_agent_turn(emitter, *e.state, e.sid, kMessage, false,
                                                        std::nullopt);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(answer);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["body_bytes"] = static_cast<double>(e.first_body.size());
}
BENCHMARK_CAPTURE(BM_TurnWithOneToolCall, journal_on_disk, &env)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_TurnWithOneToolCall, journal_on_tmpfs, &env_tmpfs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void bare(benchmark::State& state, std::string_view path) {
  auto& e = env();
  auto client = lc::build_http_client();
  const std::string url = e.base_url + std::string(path);
  for (auto _ : state) {
    auto t0 = Clock::now();
    long status = post(*client, url, e.first_body);
    auto t1 = Clock::now();
    if (status != 200) state.SkipWithError("the stand-in did not answer 200");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
void BM_BareMessageRoundTrip(benchmark::State& state) { bare(state, lc::kMessagesPath); }
void BM_BareEstimateRoundTrip(benchmark::State& state) { bare(state, lc::kEstimatePath); }
BENCHMARK(BM_BareMessageRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BareEstimateRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ToolRun(benchmark::State& state) {
  BenchTool tool;
  const auto input = zarn::json::Value::object();
  for (auto _ : state) benchmark::DoNotOptimize(tool.execute(input));
}
BENCHMARK(BM_ToolRun)->Unit(benchmark::kMicrosecond);

}  // namespace
