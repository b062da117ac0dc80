/*
 * Runs whole shell lines through the two checks that share the deletion logic,
 * `safety::hard_denied` for wiping the home or the system and `delete_deny::deletion_violation`
 * for anything deleted for good, and compares what they answer. Most refusals are compared as full
 * texts, so the wording built in `wipe` and `deletion_refusal` has to match the checks letter for
 * letter. One test goes a level lower, walking a line and passing it to `in_line` to see the bare
 * targets. Nothing is executed: the commands stay strings.
 */
#include "zarn-tools/policy/limits/permanent_delete.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zarn-tools/policy/limits/delete_deny.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/testing/command_forms.hpp"

namespace zarn::tools::permanent_delete {
namespace {

using shell_policy::Os;

// The home given to the hard limit. The literal "/home/bob" spellings in the tests below must
// agree with it, or they would stop meaning the home.
constexpr std::string_view kHome = "/home/bob";

// The refusal quotes the target as the line spelled it, not expanded: `~/` is expected back as
// `~/`, and `$HOME` as `$HOME`.
std::string wipe(std::string_view target) {
  return "Refused: `" + std::string(target) +
         "` would wipe the operating system or your entire home folder. This is a hard limit — "
         "Zarn will not run it even if asked. To free space, target specific caches and large "
         "files instead.";
}

// Only the part in parentheses varies; it is the `reason` of the `Deletion` found.
std::string deletion_refusal(std::string_view reason) {
  return fmt::format(
      "Not run: Zarn never deletes anything with commands, so `rm`, `rmdir`, `find -delete`, "
      "`Remove-Item`, `del` and the like are blocked even if the user would approve them. ({}) "
      "To remove a file or folder, call `move_to_trash` with its exact path, one item per call; "
      "the user approves each one and it can be put back.",
      reason);
}

// Deleting without rm: "{}" is where the deleted path goes.
struct Deleter {
  // A format string where it holds "{}". The Trash test reuses this type with commands that have
  // no slot and passes them on unformatted.
  std::string_view command;
  std::string_view reason;
};
// The reasons show which words get named. `gio remove -f` still deletes once `-f` is dropped, so
// only the verb appears; `7z a -sdel` merely archives without `-sdel`, so verb and option both do.
// A cluster such as `-rm` is named whole, and a program that deletes by itself gets "it runs".
constexpr Deleter kDeleters[] = {
    {"rsync -a --delete /empty/ {}", "`rsync --delete` deletes files"},
    {"rsync -a --delete-after --exclude=.cache /empty/ {}", "`rsync --delete-after` deletes files"},
    {"rsync -r --del /empty/ {}", "`rsync --del` deletes files"},
    {"rsync -a --delete-excluded --exclude='*' /empty/ {}",
     "`rsync --delete-excluded` deletes files"},
    {"rsync -a --remove-source-files {} /backup/", "`rsync --remove-source-files` deletes files"},
    {"tar --remove-files -czf /tmp/a.tgz {}", "`tar --remove-files` deletes files"},
    {"tar -cvf /tmp/a.tar --remove-files {}", "`tar --remove-files` deletes files"},
    {"tar --remove -c -f /tmp/a.tar {}", "`tar --remove` deletes files"},
    {"tar cf /tmp/a.tar --remove-files {}", "`tar --remove-files` deletes files"},
    {"zip -m /tmp/a.zip {}", "`zip -m` deletes files"},
    {"zip -rm /tmp/a.zip {}", "`zip -rm` deletes files"},
    {"zip -r --move /tmp/a.zip {}", "`zip --move` deletes files"},
    {"7z a -sdel /tmp/a.7z {}", "`7z a -sdel` deletes files"},
    {"gio remove {}", "`gio remove` deletes files"},
    {"gio remove -f {}", "`gio remove` deletes files"},
    {"gvfs-rm {}", "it runs `gvfs-rm`"},
    {"wipe -rf {}", "it runs `wipe`"},
    {"rmdir {}", "it runs `rmdir`"},
    {"find {} -delete", "`find -delete` deletes"},
    {"rm -rf {}", "it runs `rm`"},
    {"bleachbit --shred {}", "`bleachbit --shred` deletes files"},
    {"cmake -E rm -rf {}", "`cmake -E` deletes files"},
};

// Each deleter is steered to the Trash tool wherever it points, and is the
// wipe limit when it points at the home or the system, in every spelling of
// them; a folder inside the home is only the deletion refusal.
TEST(PermanentDelete, EveryDeleterIsRefusedAndWipesTheHomeOrSystem) {
  for (const auto& d : kDeleters) {
    for (std::string_view target : {"~", "~/", "$HOME", "/home/bob", "/home/bob/", "/", "/usr"}) {
      // The pattern comes from a table at run time, so fmt needs `runtime` to accept it in place
      // of a compile-time checked string.
      const std::string command = fmt::format(fmt::runtime(d.command), target);
      SCOPED_TRACE(command);
      // rmdir removes only an empty folder: it cannot take the home or the
      // system with it, so it is only steered to the Trash.
      if (!command.starts_with("rmdir "))
        EXPECT_EQ(safety::hard_denied(command, kHome).value_or("<passed>"), wipe(target));
      // The reason never includes the path, so one expected text serves every spelling of the
      // target. "<passed>" makes a command that slipped through readable in the failure message.
      EXPECT_EQ(delete_deny::deletion_violation(command, Os::MacOs).value_or("<passed>"),
                deletion_refusal(d.reason));
    }
    const std::string inside = fmt::format(fmt::runtime(d.command), "~/Downloads/old");
    SCOPED_TRACE(inside);
    EXPECT_EQ(safety::hard_denied(inside, kHome), std::nullopt);
    EXPECT_EQ(delete_deny::deletion_violation(inside, Os::MacOs).value_or("<passed>"),
              deletion_refusal(d.reason));
  }
}

TEST(PermanentDelete, HoldsUnderEveryWrapper) {
  for (std::string_view wrapper : testing::kWrappers) {
    for (std::string_view inner :
         {"rsync -a --delete /empty/ ~/", "gio remove ~", "tar --remove-files -cf /tmp/a.tar ~"}) {
      // `inner` goes in as an argument, so fmt would not read braces inside it as slots. Only the
      // presence of a refusal is checked here, not its text.
      const std::string command = fmt::format(fmt::runtime(wrapper), inner);
      SCOPED_TRACE(command);
      EXPECT_TRUE(safety::hard_denied(command, kHome).has_value());
      EXPECT_TRUE(delete_deny::deletion_violation(command, Os::MacOs).has_value());
    }
  }
}

// Emptying the Trash deletes what the user put there to keep restorable.
TEST(PermanentDelete, EmptyingTheTrashIsRefusedButIsNoWipe) {
  // With `--empty` the verb is joined to the name only if there is one: "gio", " ", "trash" gives
  // `gio trash --empty`, while `gvfs-trash` has none and stands alone. Those deletions carry no
  // targets, which leaves the hard limit no path to judge.
  const Deleter cases[] = {
      {"gio trash --empty", "`gio trash --empty` empties the Trash for good"},
      {"trash-empty", "it runs `trash-empty`"},
      {"trash-empty 30", "it runs `trash-empty`"},
      {"gvfs-trash --empty", "`gvfs-trash --empty` empties the Trash for good"},
      {"ktrash5 --empty", "`ktrash5 --empty` empties the Trash for good"},
      {"trash-rm '*.o'", "it runs `trash-rm`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(safety::hard_denied(c.command, kHome), std::nullopt);
    EXPECT_EQ(delete_deny::deletion_violation(c.command, Os::MacOs).value_or("<passed>"),
              deletion_refusal(c.reason));
  }
}

// The same programs' ordinary work deletes nothing: copies, archives that
// keep their sources, moving to the Trash.
TEST(PermanentDelete, LetsCopiesArchivesAndTheTrashThrough) {
  // Several of these sit close to a deleting form: `--delay-updates` begins like `--del`,
  // `--max-delete=0` contains the word delete, and `find ~` starts at the home but has neither
  // `-delete` nor a deleting action.
  for (std::string_view command :
       {"rsync -a ~/Documents/ /backup/docs/", "rsync -av --delay-updates a/ b/",
        "rsync -a --max-delete=0 a/ b/", "tar -czf /tmp/a.tgz ~/Documents",
        "tar -xzf a.tgz -C /tmp", "zip -r /tmp/a.zip ~/Documents", "zip -9 -q /tmp/a.zip notes.txt",
        "7z a /tmp/a.7z ~/x", "gio trash ~/old.txt", "gio list ~", "gio info ~/x",
        "trash-put ~/old.txt", "trash-list", "gio trash --list", "mv a b", "cp a b",
        "find ~ -name x"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(safety::hard_denied(command, kHome), std::nullopt);
    EXPECT_EQ(delete_deny::deletion_violation(command, Os::MacOs), std::nullopt);
  }
}

// What goes, and from which folder: the hard limit judges these.
TEST(PermanentDelete, NamesItsTargetsWithTheirFolder) {
  struct Case {
    std::string_view command;
    std::vector<std::pair<std::string, std::string>> want;  // path, cwd
  };
  const Case cases[] = {
      {"rsync -a --delete src/ dest/", {{"dest/", ""}}},
      {"rsync -a --remove-source-files a b dest/", {{"a", ""}, {"b", ""}}},
      {"tar -C ~ --remove-files -cf /tmp/a.tar Documents", {{"Documents", "~"}}},
      {"tar --directory=/srv -czf x.tgz --remove-files data", {{"data", "/srv"}}},
      {"zip -m x.zip a b", {{"a", ""}, {"b", ""}}},
      {"gio remove file:///home/bob/x", {{"/home/bob/x", ""}}},
      {"mv notes.txt /dev/null", {{"notes.txt", ""}}},
      {"cp /dev/null notes.txt", {{"notes.txt", ""}}},
      {"truncate -s 0 log.txt", {{"log.txt", ""}}},
      // A `cd` may fail: the folder before it counts too.
      {"cd /tmp && rm -f x", {{"x", "/tmp"}, {"x", ""}}},
      {"find /srv -name x | xargs rm", {{"/srv", ""}}},
      {"find /srv -exec shred -u {} ;", {{"/srv", ""}}},
      {"gio trash --empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::pair<std::string, std::string>> got;
    // Targets of all deletions on the line are joined in order, and the comparison is
    // order-sensitive: "/tmp" must come before the empty folder in the `cd` case. An empty list
    // means no path is named, not that nothing is deleted.
    for (const auto& d : in_line(command_walk::walk(c.command).as_run()))
      for (const auto& t : d.targets) got.emplace_back(t.path, t.cwd);
    EXPECT_EQ(got, c.want);
  }
}

TEST(PermanentDelete, APatternProgramCountsAsTheDeletersItMatches) {
  // `rsyn?` is matched against the catalogue's names and judged again as each one that fits, here
  // `rsync`, until one deletes. The options and target are then read as that program's.
  EXPECT_EQ(safety::hard_denied("/usr/bin/rsyn? -a --delete /empty/ ~", kHome).value_or(""),
            wipe("~"));
  EXPECT_EQ(safety::hard_denied("/usr/bin/g?o remove /", kHome).value_or(""), wipe("/"));
}

}  // namespace
}  // namespace zarn::tools::permanent_delete
