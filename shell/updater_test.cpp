/*
 * Exercises manifest reading and package installation with no network and no real Trash. The
 * manifest test hands JSON text straight to read_manifest and looks at which alternative of the
 * outcome comes back. The install tests start from a small installed copy in a temporary folder,
 * run install on a package built in memory, then compare the VERSION file, the folder listing and
 * the record of trashed paths. Two of them pass an InstallFs whose members fail on purpose or log
 * their calls, which makes the fallback path and the order of the file steps visible.
 */
#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "shell/testing/package.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::shell::updater {
namespace {
namespace fs = std::filesystem;
using testing::bundle_package;
using testing::make_package;

// Taken from the running computer, so the manifests built below match whichever system runs the
// tests.
const std::string kKey = platform_keys().front();

// `extra` is pasted between two members as raw JSON, so it must be empty or end in its own comma,
// as `"pub_date":"yesterday",` does. The doubled braces are fmt's escapes for single ones.
std::string manifest(std::string_view version, std::string_view extra = "") {
  return fmt::format(
      R"({{"version":"{}",{}"platforms":{{"{}":{{"url":"https://h/downloads/Zarn.app.tar.gz","signature":"c2ln"}}}}}})",
      version, extra, kKey);
}

TEST(ReadManifest, FindsNewerReleasesAndNamesEachFault) {
  using K = CheckError::Kind;
  struct Case {
    std::string name, body;
    std::optional<K> error;  // nothing: a found update or no update (see `found`)
    bool found = false;
  };
  // Every body is read against version 2.5.42. "2.5.9" is a downgrade because 9 is less than 42 as
  // a number, although a text comparison would rank it higher. "vv2.6.0" must come out as 2.6.0,
  // so more than one leading "v" is dropped; that case also covers "name" in place of "version"
  // and a url and signature at the top level.
  const std::vector<Case> cases = {
      {"newer", manifest("2.6.0"), std::nullopt, true},
      {"leading_v_and_name", R"({"name":"vv2.6.0","url":"https://h/a","signature":"s"})",
       std::nullopt, true},
      {"same_version", manifest("2.5.42"), std::nullopt, false},
      {"downgrade", manifest("2.5.9"), std::nullopt, false},
      {"not_json", "<html>", K::BodyDecode},
      {"not_semver", manifest("2.6"), K::InvalidVersion},
      {"no_version", R"({"url":"https://h/a","signature":"s"})", K::InvalidManifest},
      {"bad_date", manifest("2.6.0", R"("pub_date":"yesterday",)"), K::InvalidManifest},
      {"no_signature", R"({"version":"2.6.0","url":"https://h/a"})", K::InvalidManifest},
      {"no_url", R"({"version":"2.6.0","signature":"s"})", K::InvalidManifest},
      {"other_platform",
       R"({"version":"2.6.0","platforms":{"windows-x86_64":{"url":"https://h/a","signature":"s"}}})",
       K::NoPlatform},
      {"bad_url", R"({"version":"2.6.0","url":"https://exa mple/a","signature":"s"})",
       K::InvalidUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null comparator becomes an empty std::function, which selects the default rule: offer
    // only a newer release.
    auto outcome = read_manifest(c.body, "2.5.42", nullptr);
    if (c.error) {
      // ASSERT rather than EXPECT, since std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<CheckError>(outcome));
      EXPECT_EQ(std::get<CheckError>(outcome).kind, *c.error);
    } else if (c.found) {
      ASSERT_TRUE(std::holds_alternative<FoundUpdate>(outcome));
      EXPECT_EQ(std::get<FoundUpdate>(outcome).release.version, "2.6.0");
    } else {
      EXPECT_TRUE(std::holds_alternative<NoUpdate>(outcome));
    }
  }
  // A comparator that accepts everything offers even an older release.
  auto any = read_manifest(manifest("1.0.0"), "2.5.42", [](auto, const auto&) { return true; });
  EXPECT_TRUE(std::holds_alternative<FoundUpdate>(any));
  // rfind with position 0 can match only at the start, so a result of 0 means the detail begins
  // with this text.
  EXPECT_EQ(std::get<CheckError>(
                read_manifest(manifest("2.6.0", R"("pub_date":"x",)"), "2.5.42", nullptr))
                .detail.rfind("invalid value for `pub_date`: ", 0),
            0u);
}

// Gives each test its own installed copy at 2.5.42. The trash is a second temporary folder, so a
// trashed copy doesn't show up in leftovers(); both must lie on one file system, because the trash
// function moves by rename.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("Zarn.app/zarn", "old");
    fs::permissions(dir_.path() / "Zarn.app/zarn", fs::perms::owner_all);
    dir_.write("Zarn.app/resources/VERSION", "2.5.42");
    target_ = {dir_.path() / "Zarn.app", "zarn"};
  }
  // Reads the disk on each call, so the answer tells which copy stands at the installed path at
  // that moment. A missing file gives an empty string.
  std::string installed_version() const {
    std::ifstream in(dir_.path() / "Zarn.app/resources/VERSION");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Only the installed copy (and what the test trashed) may remain.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // The iterator also yields names that start with a dot, so a forgotten unpacking folder would
    // be seen. Its order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The function captures the fixture and must not outlive it. It moves to the fixed name "old",
  // so it serves one successful replacement per test: a second one would find a non-empty folder
  // there and fs::rename would throw.
  TrashFn recording_trash() {
    return [this](const fs::path& p) -> std::expected<void, std::string> {
      fs::rename(p, trash_.path() / "old");
      trashed_.push_back(p);
      return {};
    };
  }
  fixtures::TempDir dir_, trash_;
  InstallTarget target_;
  std::vector<fs::path> trashed_;
};

TEST_F(Install, ReplacesTheCopyAndTrashesTheOldOneLast) {
  // A link that stays inside the package is kept as it is.
  auto ok =
      install(target_,
              make_package({{"Zarn.app/zarn", "#!/bin/sh\n", 0755},
                            {"Zarn.app/resources/VERSION", "2.6.0"},
                            {"Zarn.app/resources/current", "", 0644, "../resources/VERSION"}}),
              recording_trash());
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(installed_version(), "2.6.0");
  // Compares the link's stored text, not the file it leads to, so a rewritten target would be
  // noticed.
  EXPECT_EQ(fs::read_symlink(dir_.path() / "Zarn.app/resources/current"),
            fs::path("../resources/VERSION"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{"Zarn.app"});
  ASSERT_EQ(trashed_.size(), 1u);
  std::ifstream old(trash_.path() / "old/resources/VERSION");
  std::string text;
  old >> text;
  EXPECT_EQ(text, "2.5.42");
}

TEST_F(Install, EveryFailureBeforeTheSwapLeavesTheInstalledCopy) {
  struct Case {
    std::string name, package, error;
  };
  // `error` is searched for as a substring, so a case may give just the telling part of the
  // message. The cases range from an unreadable archive through bad entry paths to links and a
  // missing executable, and each must end with the same untouched folder.
  const std::vector<Case> cases = {
      {"not_an_archive", "garbage", "the package is not an archive"},
      {"truncated", bundle_package("2.6.0").substr(0, 60), "the package"},
      {"no_executable", make_package({{"Zarn.app/", ""}, {"Zarn.app/readme", "x"}}),
       "the package has no executable zarn"},
      {"two_top_items", make_package({{"Zarn.app/zarn", "x", 0755}, {"Other/x", "y"}}),
       "the package holds more than one top-level item"},
      {"climbs_out", make_package({{"Zarn.app/../../evil", "x"}}), "unsafe path"},
      {"absolute", make_package({{"/tmp/zarn-evil", "x"}}), "unsafe path"},
      {"top_is_a_file", make_package({{"zarn", "x", 0755}}), "the package's top-level item"},
      {"link_to_an_absolute_path",
       make_package({{"Zarn.app/zarn", "x", 0755}, {"Zarn.app/etc", "", 0644, "/etc"}}),
       "the package holds a link that leads out of it: Zarn.app/etc"},
      {"link_climbing_out",
       make_package({{"Zarn.app/zarn", "x", 0755}, {"Zarn.app/home", "", 0644, "../../.."}}),
       "a link that leads out of it: Zarn.app/home"},
      // Each link alone looks inside; followed one after the other they lead
      // to the folder that holds the package.
      {"link_out_through_a_link",
       make_package({{"Zarn.app/zarn", "x", 0755},
                     {"Zarn.app/self", "", 0644, "."},
                     {"Zarn.app/up", "", 0644, "self/.."}}),
       "a link that leads out of it: Zarn.app/up"},
      {"executable_is_a_link",
       make_package({{"Zarn.app/real", "x", 0755}, {"Zarn.app/zarn", "", 0644, "real"}}),
       "the package has no executable zarn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install(target_, c.package, recording_trash());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    EXPECT_EQ(installed_version(), "2.5.42");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"Zarn.app"});
    EXPECT_TRUE(trashed_.empty());
  }
  // leftovers() covers the folder of the installed copy; this looks one level higher, where
  // "Zarn.app/../../evil" would land if resolved from that folder.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil"));
}

// Both paths must exist for the exchange to work. The result, 0 or -1 with errno set, already has
// the form InstallFs::exchange asks for.
int real_exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// Where the file system cannot exchange two paths, the copy is set aside,
// the new one renamed in, and the old one put back when that fails.
TEST_F(Install, WithoutAnAtomicExchangeAFailedSwapPutsTheOldCopyBack) {
  int calls = 0;
  InstallFs fallback;
  fallback.exchange = [](const fs::path&, const fs::path&) {
    // EINVAL is one of the codes that mean the file system cannot exchange, so it leads to the
    // rename fallback instead of a failed install.
    errno = EINVAL;
    return -1;
  };
  fallback.rename = [&](const fs::path& from, const fs::path& to) {
    ++calls;
    return ::rename(from.c_str(), to.c_str());
  };
  auto ok = install(target_, bundle_package("2.6.0"), recording_trash(), fallback);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(installed_version(), "2.6.0");
  // One rename sets the current copy aside and one brings the new copy in. The move to the trash
  // goes through fs::rename in the fixture and isn't counted.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"Zarn.app"});

  calls = 0;
  fallback.rename = [&](const fs::path& from, const fs::path& to) {
    // Call 1 sets 2.6.0 aside, call 2 should bring 2.7.0 in and fails, and call 3 must go through
    // so that 2.6.0 returns.
    if (++calls == 2) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from.c_str(), to.c_str());
  };
  auto r = install(target_, bundle_package("2.7.0"), recording_trash(), fallback);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("cannot move the new copy into place"), std::string::npos);
  EXPECT_EQ(installed_version(), "2.6.0");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"Zarn.app"});
  EXPECT_EQ(trashed_.size(), 1u);  // only the copy the first install replaced
}

// Every file and folder of the new copy reaches the disk before the swap,
// and the swap is one step: the installed path never stands empty.
TEST_F(Install, SyncsTheNewCopyThenSwapsItInOneStep) {
  {
    // Tries the exchange on two plain files first, so an unable file system skips the test instead
    // of failing it.
    fixtures::TempDir probe;
    probe.write("a", "a");
    probe.write("b", "b");
    if (real_exchange(probe.path() / "a", probe.path() / "b") != 0)
      GTEST_SKIP() << "the temporary folder's file system cannot exchange paths";
  }
  // Must equal the folder name install unpacks into, process id included. The sync events are
  // named relative to it: a sync of Zarn.app/zarn inside it is logged as "sync Zarn.app/zarn".
  const fs::path staging = dir_.path() / (".Zarn.app.update-" + std::to_string(::getpid()));
  std::vector<std::string> events;
  auto installed_now = [&] {
    // The error_code overload keeps a missing path from throwing; the log then says "nothing".
    std::error_code ec;
    return fs::exists(dir_.path() / "Zarn.app/zarn", ec) ? installed_version() : "nothing";
  };
  InstallFs watched;
  // Only records the call and reports success, so the test checks the order of syncs and not their
  // effect on the disk.
  watched.sync = [&](const fs::path& p) {
    events.push_back("sync " +
                     (p == dir_.path() ? "folder" : p.lexically_relative(staging).string()));
    return 0;
  };
  watched.exchange = [&](const fs::path& a, const fs::path& b) {
    const int rc = real_exchange(a, b);
    // Logged after the exchange, so the text shows what the installed path holds once it has
    // happened.
    events.push_back("exchange, installed " + installed_now());
    return rc;
  };
  watched.rename = [&](const fs::path& from, const fs::path& to) {
    const int rc = ::rename(from.c_str(), to.c_str());
    events.push_back("rename, installed " + installed_now());
    return rc;
  };
  auto ok = install(target_, bundle_package("2.6.0"), recording_trash(), watched);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // The position of the exchange splits the log. The searches below stop there, so an item synced
  // only afterwards counts as missing.
  const auto swap = std::find(events.begin(), events.end(), "exchange, installed 2.6.0");
  ASSERT_NE(swap, events.end()) << ::testing::PrintToString(events);
  for (const char* synced : {"sync Zarn.app/zarn", "sync Zarn.app/resources/VERSION",
                             "sync Zarn.app/resources", "sync Zarn.app"}) {
    EXPECT_NE(std::find(events.begin(), swap, synced), swap) << synced;
  }
  // A rename through the seam would mean the two-step fallback ran, with a moment when the
  // installed path is empty.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("rename"); }),
            0);
  // The containing folder is synced last because the swap changes its entries, and those need
  // their own fsync to be durable.
  EXPECT_EQ(events.back(), "sync folder");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"Zarn.app"});
  ASSERT_EQ(trashed_.size(), 1u);
  EXPECT_EQ(fixtures::read_file(trash_.path() / "old/resources/VERSION"), "2.5.42");
}

TEST_F(Install, ATrashFailureAfterTheSwapKeepsTheNewCopyAndTheOldOneAside) {
  auto r = install(target_, bundle_package("2.6.0"),
                   [](const fs::path&) -> std::expected<void, std::string> {
                     return std::unexpected("no Trash here");
                   });
  // By now the new copy is in place, so the refused Trash move must not turn the install into an
  // error.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(installed_version(), "2.6.0");
  // Only the count is checked, since the old copy's name depends on whether the swap was an
  // exchange or a pair of renames.
  EXPECT_EQ(leftovers().size(), 2u);  // the new copy and the old one beside it
}

}  // namespace
}  // namespace zarn::shell::updater
