// Every tool that opens a path the user or the model named, or hands it to a
// program, against every kind of entry that is not a file, laid out in a
// home as a real install has it: each answers at once with a refusal, runs
// no program on the path, and neither reads nor writes a pipe.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/knowledge/knowledge_tools.hpp"
#include "app/knowledge/testing/installed_home.hpp"
#include "app/knowledge/write_secret.hpp"
#include "app/mac_tools/crash_logs.hpp"
#include "app/mac_tools/mac_read_file.hpp"
#include "app/mac_tools/settings_tools.hpp"
#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/testing/not_files.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::platform::macos {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr const char* kSecret = "sk-NOT-FOR-A-PIPE-42";

struct Named {
  fs::path entry;  // where the entry that is not a file goes
  Value input;     // the call that names it
};

struct Reader {
  const char* name;
  std::function<Named(const knowledge::testing::InstalledHome&, const std::string& stem)> call;
  std::function<std::unique_ptr<tools::Tool>(const knowledge::testing::InstalledHome&,
                                             proc::ProgramRunner&)>
      tool;
  // Besides "not a regular file" and "Is a directory": another refusal
  // this tool gives first for some kinds, or the one exact answer it gives.
  std::vector<std::string> also;
  std::optional<std::string> exact;
};

std::vector<Reader> readers() {
  using Home = knowledge::testing::InstalledHome;
  return {
      {"crash_log_reader_log",
       [](const Home& h, const std::string& stem) {
         return Named{h.home() / "Library/Logs" / (stem + ".log"),
                      Value{{"log_path", "~/Library/Logs/" + stem + ".log"}}};
       },
       [](const Home&, proc::ProgramRunner&) {
         return std::make_unique<crash_logs::CrashLogReader>();
       },
       // A link to a device outside the log folders is refused as such first.
       {"Access denied"}},
      {"crash_log_reader_reports",
       [](const Home& h, const std::string& stem) {
         return Named{h.home() / "Library/Logs/DiagnosticReports" / ("Safari-" + stem + ".ips"),
                      Value{{"app_name", "Safari"}}};
       },
       [](const Home&, proc::ProgramRunner&) {
         return std::make_unique<crash_logs::CrashLogReader>();
       },
       // The report cannot be read, so it is counted and said to be left out.
       {"(Not shown: "}},
      {"mac_read_file",
       [](const Home& h, const std::string& stem) {
         return Named{h.home() / "Library/Logs" / (stem + ".log"),
                      Value{{"path", "~/Library/Logs/" + stem + ".log"}}};
       },
       [](const Home&, proc::ProgramRunner&) {
         return std::make_unique<diagnostics::MacReadFile>();
       }},
      {"knowledge_read",
       [](const Home& h, const std::string& stem) {
         return Named{h.knowledge() / "devices" / (stem + ".md"),
                      Value{{"path", "devices/" + stem + ".md"}}};
       },
       [](const Home& h, proc::ProgramRunner&) {
         return std::make_unique<knowledge::KnowledgeReadTool>(h.knowledge());
       },
       // A link out of the notes is refused as such first.
       {"Path traversal rejected"}},
      {"write_secret",
       [](const Home& h, const std::string& stem) {
         return Named{h.home() / "projects/site" / (stem + ".env"),
                      Value{{"secret_name", "api_key"},
                            {"file_path", (h.home() / "projects/site" / (stem + ".env")).string()},
                            {"format", "API_KEY={{value}}"},
                            {"reason", "Save the key"},
                            {"__secret_value__", kSecret}}};
       },
       [](const Home& h, proc::ProgramRunner&) {
         return std::make_unique<ui_tools::WriteSecretTool>(h.knowledge(), h.copies());
       },
       // A link to a device leads into /dev, refused as no file of the user's.
       {"is in /dev, the system's devices, not a file of the user's"}},
      {"mac_launch_agent",
       [](const Home& h, const std::string& stem) {
         const fs::path plist = h.home() / "Library/LaunchAgents" / (stem + ".plist");
         return Named{plist, Value{{"plist", plist.string()},
                                   {"action", "load"},
                                   {"reason", "Start the sync agent"}}};
       },
       [](const Home&, proc::ProgramRunner& r) {
         return std::make_unique<settings::MacLaunchAgent>(r);
       }},
  };
}

TEST(NotAFile, EveryToolThatReadsANamedPathRefusesIt) {
  for (const auto& reader : readers()) {
    for (const auto& kind : fixtures::not_files()) {
      SCOPED_TRACE(std::string(reader.name) + " on " + std::string(kind.name));
      knowledge::testing::InstalledHome home;
      testing::FixtureRunner runner;
      const Named named = reader.call(home, std::string(kind.name));
      fs::create_directories(named.entry.parent_path());
      auto pipe = kind.make(named.entry);
      // Old code that opened the pipe would wait forever; the guard lets it
      // finish so that the test fails instead of hanging.
      std::optional<fixtures::PipeGuard> guard;
      if (pipe) guard.emplace(*pipe);

      auto tool = reader.tool(home, runner);
      auto got = tool->execute(named.input);
      const std::string answer = got ? got->output : got.error().text();
      if (reader.exact) {
        EXPECT_EQ(answer, *reader.exact);
      } else {
        const std::string lower = tools::text_norm::to_lower(answer);
        std::vector<std::string> refusals{"not a regular file", "is a directory"};
        for (const auto& also : reader.also) refusals.push_back(tools::text_norm::to_lower(also));
        EXPECT_TRUE(std::any_of(refusals.begin(), refusals.end(), [&](const std::string& r) {
          return lower.find(r) != std::string::npos;
        })) << answer;
      }
      if (got) EXPECT_TRUE(got->changes.empty());
      EXPECT_EQ(runner.calls(), std::vector<std::string>()) << "a program was handed the path";
      if (guard) EXPECT_EQ(guard->written(), "") << "the tool wrote into the pipe";
      EXPECT_EQ(answer.find(kSecret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zarn::platform::macos
