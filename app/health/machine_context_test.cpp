/*
 * Checks how the computer's facts are gathered, rendered into the prompt lines, and kept in the
 * JSON cache. A FixtureRunner stands in for real programs: built plainly it answers with the
 * recordings of a Mac, and built on a folder that does not exist it answers only what a test
 * scripts with on(). Cache tests write a file into a temporary folder first, then load, gather or
 * refresh, and read the file back to see whether it was replaced. The expected platform lines are
 * fixed to Linux on x86_64, so the tests hold only on such a build.
 */
#include "app/health/machine_context.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/mac_tools/testing/fixture_runner.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::health {
namespace {

using platform::macos::testing::FixtureRunner;
using platform::macos::testing::out;

// Binary mode keeps the bytes as written, so the format test can compare the file exactly. A file
// that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// line loads it. Earlier content is replaced.
void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(MachineContext, GathersFromTheRecordedMacAndRenders) {
  FixtureRunner runner;
  auto c = MachineContext::gather(runner);
  EXPECT_EQ(c.hostname, "Averys-MacBook-Pro.local");
  EXPECT_EQ(c.os_version, "macOS 13.6.9");
  EXPECT_EQ(c.cpu_cores, "12");
  EXPECT_EQ(c.memory, "16 GB");
  // The platform comes from the build and the version from the recorded programs, which is why
  // Linux and macOS 13.6.9 stand side by side. The CPU text is taken from the record itself, so
  // only its place and label are checked.
  EXPECT_EQ(c.to_prompt_string(),
            "Platform: linux (x86_64)\nOperating system: Linux\nOS Version: "
            "macOS 13.6.9\nCPU: " +
                c.cpu + "\nCPU Cores: 12\nMemory: 16 GB");
}

// The platform is the system this build runs on, never a fixed "macos", and
// without sw_vers the os-release file (or uname) names the system.
TEST(MachineContext, NamesTheSystemItRunsOn) {
  EXPECT_EQ(build_platform(), "linux");
  FixtureRunner runner(std::filesystem::path("/nonexistent"));
  runner.on({"hostname"}, out("build-box\n"));
  // All three naming keys are there, which shows that PRETTY_NAME wins over NAME with VERSION_ID.
  runner.on({"cat", "/etc/os-release"},
            out("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                "VERSION_ID=\"12\"\nID=debian\n"));
  auto c = MachineContext::gather(runner);
  EXPECT_EQ(c.platform, "linux");
  EXPECT_EQ(c.os_version, "Debian GNU/Linux 12 (bookworm)");
  // The CPU, core and memory programs gave no answer, and a fact left "Unknown" gets no line at
  // all.
  EXPECT_EQ(c.to_prompt_string(),
            "Platform: linux (x86_64)\nOperating system: Linux\n"
            "OS Version: Debian GNU/Linux 12 (bookworm)");

  FixtureRunner without_file(std::filesystem::path("/nonexistent"));
  // Only the second os-release path answers here, so the first one must be given up without ending
  // the search. Single quotes are stripped and the bare 40 is joined on with a space.
  without_file.on({"cat", "/usr/lib/os-release"}, out("NAME='Fedora Linux'\nVERSION_ID=40\n"));
  EXPECT_EQ(MachineContext::gather(without_file).os_version, "Fedora Linux 40");
  FixtureRunner only_uname(std::filesystem::path("/nonexistent"));
  only_uname.on({"uname", "-sr"}, out("Linux 6.1.0-18-amd64\n"));
  EXPECT_EQ(MachineContext::gather(only_uname).os_version, "Linux 6.1.0-18-amd64");

  // A commented-out PRETTY_NAME does not count, escaped quotes are unescaped, and an ID alone is
  // not taken as a name.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"NAME=\"Arch Linux\"\n# PRETTY_NAME=x\n", "Arch Linux"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"ID=alpine\n", ""},
  };
  for (auto [text, want] : names) EXPECT_EQ(os_release_name(text), want) << text;
}

// A cache that names another platform (as every earlier cache on this system
// said "macos") is gathered again at the next start.
TEST(MachineContext, ACacheForAnotherSystemIsReplaced) {
  fixtures::TempDir dir;
  FixtureRunner runner;
  // The record is stamped with the present time, so its age cannot be the reason it is replaced;
  // only the platform differs.
  put(dir.path() / kMachineContextFile,
      R"({"platform":"macos","arch":"x86_64","hostname":"old","gathered_at":")" +
          rfc3339::now_text() + R"("})");
  auto c = MachineContext::load_or_gather(dir.path(), runner);
  EXPECT_EQ(c.platform, "linux");
  EXPECT_EQ(c.hostname, "Averys-MacBook-Pro.local");
  // Loading again shows that the fresh record was also saved, not just returned.
  EXPECT_EQ(MachineContext::load(dir.path())->platform, "linux");
}

TEST(MachineContext, MissingProgramsLeaveOnlyThePlatformLines) {
  FixtureRunner runner(std::filesystem::path("/nonexistent"));
  auto c = MachineContext::gather(runner);
  EXPECT_EQ(c.hostname, "Unknown");
  EXPECT_EQ(c.os_version, "Unknown");
  EXPECT_EQ(c.to_prompt_string(), "Platform: linux (x86_64)\nOperating system: Linux");

  FixtureRunner only_version(std::filesystem::path("/nonexistent"));
  // With the product name unanswered, the version stands alone, without a leading space or an
  // "Unknown" before it.
  only_version.on({"sw_vers", "-productVersion"}, out("14.5\n"));
  EXPECT_EQ(MachineContext::gather(only_version).os_version, "14.5");
}

TEST(MachineContext, MemoryText) {
  // 17179869185 is 16 GiB plus one byte and 1073741823 is one byte short of 1 GiB, so both show
  // the rounding down. The twenty-digit number does not fit in 64 bits and is refused instead of
  // wrapping.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"17179869185", "16 GB"}, {"1073741823", "0 GB"},
      {"+8589934592", "8 GB"},  {"-1", "Unknown"},
      {"abc", "Unknown"},       {"", "Unknown"},
      {"+", "Unknown"},         {"99999999999999999999", "Unknown"}};
  for (auto [in, want] : cases) EXPECT_EQ(memory_text(in), want) << in;
}

TEST(MachineContext, CacheFileFormatAndReading) {
  fixtures::TempDir dir;
  MachineContext c{"macos", "x86_64", "h",     "macOS 14",
                   "cpu",   "8",      "16 GB", "2026-01-01T00:00:00+00:00"};
  c.save(dir.path());
  // Key order, the two-space indent and the missing final newline are all part of the format.
  EXPECT_EQ(slurp(dir.path() / kMachineContextFile),
            "{\n  \"platform\": \"macos\",\n  \"arch\": \"x86_64\",\n  \"hostname\": \"h\",\n"
            "  \"os_version\": \"macOS 14\",\n  \"cpu\": \"cpu\",\n  \"cpu_cores\": \"8\",\n"
            "  \"memory\": \"16 GB\",\n  \"gathered_at\": \"2026-01-01T00:00:00+00:00\"\n}");

  struct Case {
    std::string_view text;
    bool usable;
  };
  // A usable record needs platform, arch and gathered_at, in whatever order. Unknown keys and
  // surrounding spaces are accepted, but a value that is not a string, a repeated key or text
  // after the object spoils the whole file. The time "x" still loads, because age is judged
  // elsewhere.
  const Case cases[] = {
      {R"({"gathered_at":"x","arch":"a","platform":"linux"})", true},
      {R"( {"platform":"p","arch":"a","gathered_at":"x","extra":1} )", true},
      {R"({"platform":"p","arch":"a"})", false},
      {R"({"platform":"p","gathered_at":"x"})", false},
      {R"({"platform":"p","arch":"a","gathered_at":"x","cpu":5})", false},
      {R"({"platform":"p","arch":"a","gathered_at":"x","cpu":"a","cpu":"b"})", false},
      {R"({"platform":"p","arch":"a","gathered_at":"x"} trailing)", false},
      {R"([1,2])", false},
  };
  for (const auto& k : cases) {
    put(dir.path() / kMachineContextFile, k.text);
    EXPECT_EQ(MachineContext::load(dir.path()).has_value(), k.usable) << k.text;
  }
  put(dir.path() / kMachineContextFile, R"({"gathered_at":"x","arch":"a","platform":"linux"})");
  EXPECT_EQ(MachineContext::load(dir.path())->to_prompt_string(),
            "Platform: linux (a)\nOperating system: Linux");
  // A platform without a display name keeps its first line and loses the operating system line.
  put(dir.path() / kMachineContextFile, R"({"gathered_at":"x","arch":"a","platform":"beos"})");
  EXPECT_EQ(MachineContext::load(dir.path())->to_prompt_string(), "Platform: beos (a)");
}

TEST(MachineContext, LoadOrGatherUsesAnyAgeAndRefreshRenewsAtADay) {
  fixtures::TempDir dir;
  FixtureRunner runner;
  // The loaded optional is dereferenced unchecked, so call this only while a usable file is in the
  // folder.
  auto gathered_at = [&] { return MachineContext::load(dir.path())->gathered_at; };
  const std::string old =
      R"({"platform":"linux","arch":"x86_64","hostname":"old","gathered_at":"2020-01-01T00:00:00+00:00"})";
  put(dir.path() / kMachineContextFile, old);
  EXPECT_EQ(MachineContext::load_or_gather(dir.path(), runner).hostname, "old");
  // No program was started, so the record from 2020 was used purely from the file.
  EXPECT_EQ(runner.calls().size(), 0u);

  auto at = *rfc3339::parse("2020-01-01T00:00:00+00:00");
  // One second short of a day is still fresh; the limit itself, 86400 seconds, is already stale.
  MachineContext::refresh_if_stale(dir.path(), runner, at + std::chrono::seconds(86399));
  EXPECT_EQ(gathered_at(), "2020-01-01T00:00:00+00:00");
  MachineContext::refresh_if_stale(dir.path(), runner,
                                   at - std::chrono::hours(5));  // future: fresh
  EXPECT_EQ(gathered_at(), "2020-01-01T00:00:00+00:00");
  MachineContext::refresh_if_stale(dir.path(), runner, at + std::chrono::seconds(86400));
  EXPECT_EQ(MachineContext::load(dir.path())->hostname, "Averys-MacBook-Pro.local");

  // An unreadable time is used at start but renewed by every refresh.
  put(dir.path() / kMachineContextFile,
      R"({"platform":"linux","arch":"x86_64","hostname":"odd","gathered_at":"yesterday"})");
  EXPECT_EQ(MachineContext::load_or_gather(dir.path(), runner).hostname, "odd");
  MachineContext::refresh_if_stale(dir.path(), runner);
  EXPECT_NE(MachineContext::load(dir.path())->hostname, "odd");

  // No file: gathered and written.
  std::filesystem::remove(dir.path() / kMachineContextFile);
  EXPECT_EQ(MachineContext::load_or_gather(dir.path(), runner).cpu_cores, "12");
  EXPECT_TRUE(MachineContext::load(dir.path()).has_value());
}

}  // namespace
}  // namespace zarn::health
