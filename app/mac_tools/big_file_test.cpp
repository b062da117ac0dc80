// Every reader of a file the user or the model names, or that it finds in
// the user's folders, fed a file of 4 GiB (a hole, so it costs no disk): each
// reads only what its answer can show and keeps no copy of the rest. The
// bound is what the kernel counted for the process, not a clock.
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/knowledge/knowledge_files.hpp"
#include "app/knowledge/knowledge_tools.hpp"
#include "app/knowledge/playbook_registry.hpp"
#include "app/knowledge/testing/installed_home.hpp"
#include "app/knowledge/write_secret.hpp"
#include "app/mac_tools/crash_logs.hpp"
#include "app/mac_tools/mac_read_file.hpp"
#include "app/mac_tools/settings_tools.hpp"
#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/testing/io_budget.hpp"

namespace zarn::platform::macos {
namespace {

namespace fs = std::filesystem;
using json::Value;
using Home = knowledge::testing::InstalledHome;

// 4294967296 bytes, the number several answers below must contain. The cast comes first because 4
// << 30 does not fit a 32-bit int, and a size cut to 32 bits would come out as 0.
constexpr std::uint64_t kHuge = std::uint64_t{4} << 30;
// 8 MiB, one part in 512 of the file. It limits the bytes written as well as those read.
constexpr std::uint64_t kReadBound = 8u << 20;
// 64 MiB for the rise in peak memory, so a reader that held the whole file in memory would go far
// over it.
constexpr std::uint64_t kMemoryBound = 64u << 20;

// One row of the table: where to put the file, how it starts, how to run the reader and what its
// answer must contain. The file that `where` names must be the one `read` opens, so rows using "~"
// need it to stand for h.home().
struct Reader {
  const char* name;
  fs::path (*where)(const Home&);  // the huge file
  // Gives the reader something to recognise, such as a heading or front matter. When it is empty
  // the file is a hole from its first byte and reads as zeros.
  std::string head;                // written at its start
  // Runs the reader on it; its answer.
  std::function<std::string(const Home&, proc::ProgramRunner&)> read;
  // An empty text is found in every string, so rows with "" test only the byte and memory bounds
  // and the unchanged size.
  std::string want;  // a part of the answer
};

// Turns a result or an error into plain text, so a row can expect a refusal without caring which
// of the two carries it.
std::string answer_of(Result<tools::ToolResult> got) {
  return got ? got->output : got.error().text();
}

std::vector<Reader> readers() {
  return {
      {"crash_log_reader_log", [](const Home& h) { return h.home() / "Library/Logs/big.log"; }, "",
       [](const Home&, proc::ProgramRunner&) {
         // The hole has no newline, so the whole file counts as one line.
         return answer_of(
             crash_logs::CrashLogReader().execute(Value{{"log_path", "~/Library/Logs/big.log"}}));
       },
       "(Showing last 1 lines of a 4294967296-byte file)"},
      {"crash_log_reader_report",
       [](const Home& h) { return h.home() / "Library/Logs/DiagnosticReports/Safari-big.ips"; },
       "Process: Safari [7]\n",
       [](const Home&, proc::ProgramRunner&) {
         // The report is looked up by application name, so the file name has to begin with
         // "Safari".
         return answer_of(crash_logs::CrashLogReader().execute(Value{{"app_name", "Safari"}}));
       },
       "bytes of this 4294967296-byte report were read.)"},
      {"mac_read_file", [](const Home& h) { return h.home() / "Library/Logs/big.log"; }, "",
       [](const Home&, proc::ProgramRunner&) {
         // With no head the file holds only zero bytes, and the answer calls it binary instead of
         // showing text.
         return answer_of(
             diagnostics::MacReadFile().execute(Value{{"path", "~/Library/Logs/big.log"}}));
       },
       "binary file"},
      {"knowledge_read", [](const Home& h) { return h.knowledge() / "devices/big.md"; }, "# Big\n",
       [](const Home& h, proc::ProgramRunner&) {
         return answer_of(knowledge::KnowledgeReadTool(h.knowledge())
                              .execute(Value{{"path", "devices/big.md"}}));
       },
       "too large for a note"},
      {"knowledge_search", [](const Home& h) { return h.knowledge() / "devices/big.md"; },
       "# Big router\n",
       [](const Home& h, proc::ProgramRunner&) {
         // The pattern stands in the head, so the match lies within the first bytes of the file.
         return answer_of(knowledge::KnowledgeSearchTool(h.knowledge())
                              .execute(Value{{"pattern", "router"}, {"output_mode", "content"}}));
       },
       ""},
      {"knowledge_list", [](const Home& h) { return h.knowledge() / "devices/big.md"; }, "# Big\n",
       [](const Home& h, proc::ProgramRunner&) {
         // A failed listing leaves the names empty, and the empty `want` accepts that too.
         auto listed = knowledge::list_knowledge_tree(h.knowledge(), std::nullopt);
         std::string names;
         if (listed)
           for (const auto& entry : *listed) names += entry.title + "\n";
         return names;
       },
       ""},
      {"playbook_scan", [](const Home& h) { return h.knowledge() / "playbooks/big.md"; },
       "---\nname: big\ndescription: a big one\n---\n",
       [](const Home& h, proc::ProgramRunner&) {
         // The scan's messages go to a stream that is dropped; the answer is just the number of
         // playbooks found.
         std::ostringstream diag;
         return std::to_string(playbooks::scan_metas(h.knowledge() / "playbooks", diag).size());
       },
       ""},
      {"write_knowledge", [](const Home& h) { return h.knowledge() / "devices/big.md"; }, "# Big\n",
       [](const Home& h, proc::ProgramRunner&) {
         // The note already exists, so a copy must be kept before it is replaced. The copy is
         // refused for its size, and so nothing is saved.
         return answer_of(knowledge::WriteKnowledgeTool(h.knowledge(), h.copies())
                              .execute(Value{{"category", "devices"},
                                             {"filename", "big"},
                                             {"content", "# Small"},
                                             {"reason", "Shorten it"}}));
       },
       "Not saved: could not keep a copy of devices/big.md first (the file is 4294967296 bytes"},
      {"write_secret", [](const Home& h) { return h.home() / "projects/site/.env"; }, "A=1\n",
       [](const Home& h, proc::ProgramRunner&) {
         // The copy limit of 16777216 bytes is 16 MiB, twice kReadBound. A tool that read up to
         // that limit before refusing would fail the read check, so the refusal has to rest on the
         // file's size.
         return answer_of(ui_tools::WriteSecretTool(h.knowledge(), h.copies())
                              .execute(Value{{"secret_name", "api_key"},
                                             {"file_path", "~/projects/site/.env"},
                                             {"format", "API_KEY={{value}}"},
                                             {"reason", "Save the key"},
                                             {"__secret_value__", "sk-big-file-42"}}));
       },
       "first (the file is 4294967296 bytes, larger than the 16777216 bytes Zarn keeps a copy "
       "of)."},
      {"mac_launch_agent",
       [](const Home& h) { return h.home() / "Library/LaunchAgents/com.example.big.plist"; },
       "<?xml version=\"1.0\"?>\n",
       [](const Home& h, proc::ProgramRunner& runner) {
         // This is the only row that passes the runner on; the other readers are built without it.
         const auto plist = h.home() / "Library/LaunchAgents/com.example.big.plist";
         return answer_of(settings::MacLaunchAgent(runner).execute(
             Value{{"plist", plist.string()}, {"action", "load"}, {"reason", "Start it"}}));
       },
       "more than a launch agent's property list holds; Zarn does not read it."},
  };
}

TEST(BigFile, EveryReaderReadsOnlyWhatItsAnswerShows) {
  for (const auto& reader : readers()) {
    SCOPED_TRACE(reader.name);
    // A new home and runner for each row: several rows use devices/big.md with different heads,
    // and one row's file must not be found by the next.
    Home home;
    testing::FixtureRunner runner;
    const fs::path file = reader.where(home);
    // Created before the measured call, so that making the file is not counted against the reader.
    fixtures::sparse_file(file, kHuge, reader.head);
    std::string answer;
    const auto spent = fixtures::io_spent_by([&] { answer = reader.read(home, runner); });
    // The message is cut to 300 characters, so a failing reader that returned a large piece of the
    // file does not flood the log.
    EXPECT_NE(answer.find(reader.want), std::string::npos) << answer.substr(0, 300);
    EXPECT_LT(spent.read_bytes, kReadBound);
    EXPECT_LT(spent.written_bytes, kReadBound);
    EXPECT_LT(spent.peak_rise_bytes, kMemoryBound);
    // Matters most for the rows that write: after a refused save the original must still have its
    // full size.
    EXPECT_EQ(fs::file_size(file), kHuge) << "the file was changed";
  }
}

}  // namespace
}  // namespace zarn::platform::macos
