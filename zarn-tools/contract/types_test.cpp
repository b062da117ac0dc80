/*
 * Pins the JSON text of the change records and how strictly it is read. Most tests go through the
 * text functions, because a repeated key can be noticed only while parsing, and they compare whole
 * strings so that a change in key order or number format shows up. The strictness tests are tables
 * of inputs, each paired with a piece of the error it must give or with nullptr when it must read.
 * The last test works on real files in a temporary directory and checks what a fingerprint takes
 * from the file system.
 */
#include "zarn-tools/contract/types.hpp"

#include <gtest/gtest.h>

#include "zarn-tools/testing/fixtures.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

namespace zarn::tools {
namespace {

using ::zarn::fixtures::TempDir;

namespace fs = std::filesystem;

TEST(Recovery, NoneCarriesReasonAndCode) {
  EXPECT_EQ(
      Recovery::none("restored_earlier").to_json_text(),
      R"({"kind":"none","reason":"This put back an earlier change.","code":"restored_earlier"})");
  // An unknown code is its own reason.
  EXPECT_EQ(Recovery::none("mystery_code").to_json_text(),
            R"({"kind":"none","reason":"mystery_code","code":"mystery_code"})");
  // Built by hand, since Recovery::none always sets a code. The key must be missing from the text,
  // not null.
  EXPECT_EQ((Recovery{Recovery::None{"x", std::nullopt}}.to_json_text()),
            R"({"kind":"none","reason":"x"})");
  EXPECT_EQ(none_reason_en("print_jobs_cancelled"),
            "Cancelled print jobs cannot be brought back. Print the documents again if you still "
            "need them.");
}

// The text is spelled out in full because a round trip alone would still pass if the keys were
// written in another order.
TEST(Recovery, WritesFullAutoPlanInDeclaredOrder) {
  Recovery r = Recovery::automatic(
      RecoveryPlan{RecoveryPlan::MoveBack{"/b/x", "/a/x", FileFingerprint{12, 1700000000, false}}});
  EXPECT_EQ(
      r.to_json_text(),
      R"({"kind":"auto","plan":{"kind":"move_back","current_path":"/b/x","original_path":"/a/x",)"
      R"("expected":{"size":12,"mtime_unix":1700000000,"is_dir":false}}})");
  auto back = Recovery::from_json_text(r.to_json_text());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(Recovery, EveryFormSurvivesARoundTrip) {
  // A time of -1 is something of() never returns, but the reader must keep it unchanged.
  const FileFingerprint fp{1, -1, true};
  // Together with the test above, which covers move_back, this takes in each recovery kind and
  // each plan kind. The SetValue case adds a null, a fraction and keys given out of order.
  const Recovery cases[] = {
      Recovery::guided(),
      Recovery::unknown(),
      Recovery::none("dns_cache_rebuilt"),
      Recovery::automatic(RecoveryPlan{RecoveryPlan::RestoreQuarantined{"q1", "/a"}}),
      Recovery::automatic(RecoveryPlan{RecoveryPlan::RestoreFile{"q2", "/b", fp}}),
      Recovery::automatic(RecoveryPlan{RecoveryPlan::RemoveCreated{"/c", fp}}),
      Recovery::automatic(RecoveryPlan{RecoveryPlan::SetValue{
          "com.apple.dock", "autohide", json::Value(nullptr), json::Value{{"b", 1}, {"a", 2.5}}}}),
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.to_json_text());
    auto back = Recovery::from_json_text(r.to_json_text());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, r);
    // Compares the text as well as the value, to catch a difference in the written form that
    // equality might accept.
    EXPECT_EQ(back->to_json_text(), r.to_json_text());
  }
}

// Only the free-form values are sorted: "z" is given before "a" and comes out after it, while the
// plan's own fields keep their declared order. The 1.0 must stay 1.0 and not become 1.
TEST(Recovery, SetValueWritesFreeFormValuesWithSortedKeys) {
  RecoveryPlan p{RecoveryPlan::SetValue{"dns", "Wi-Fi", json::Value::array(),
                                        json::parse(R"({"z":1,"a":[1.0]})").value()}};
  EXPECT_EQ(
      p.to_json_text(),
      R"({"kind":"set_value","domain":"dns","key":"Wi-Fi","previous":[],"expected":{"a":[1.0],"z":1}})");
}

// One row of a reading table, shared by the Recovery and ChangeTarget tests. The error is only a
// part of the expected message, so context wrapped around it doesn't matter.
struct ReadCase {
  const char* name;
  const char* text;
  const char* error;  // nullptr: reads
};

TEST(Recovery, ReadingIsStrict) {
  // The rows that read show what is tolerated: a null or missing code, "kind" in any position,
  // unknown keys and a null "previous". Among the refusals, "Auto" fails because case matters, and
  // the nested duplicate shows that repeated keys are caught inside the plan too, not just at the
  // top.
  const ReadCase cases[] = {
      {"none_without_code", R"({"kind":"none","reason":"x"})", nullptr},
      {"none_null_code", R"({"kind":"none","reason":"x","code":null})", nullptr},
      {"kind_last", R"({"reason":"x","kind":"none"})", nullptr},
      {"extra_key_ignored", R"({"kind":"guided","note":1})", nullptr},
      {"set_value_null_previous",
       R"({"kind":"auto","plan":{"kind":"set_value","domain":"d","key":"k","previous":null,"expected":1}})",
       nullptr},
      {"missing_kind", R"({"reason":"x"})", "missing field `kind`"},
      {"unknown_kind", R"({"kind":"Auto"})", "unknown variant `Auto`"},
      {"duplicate_kind", R"({"kind":"guided","kind":"unknown"})", "duplicate field `kind`"},
      {"duplicate_nested",
       R"({"kind":"auto","plan":{"kind":"remove_created","path":"a","path":"b",)"
       R"("expected":{"size":1,"mtime_unix":0,"is_dir":false}}})",
       "duplicate field `path`"},
      {"not_object", R"("none")", "expected an object"},
      {"missing_reason", R"({"kind":"none"})", "missing field `reason`"},
      {"code_wrong_type", R"({"kind":"none","reason":"x","code":7})", "invalid type for `code`"},
      {"set_value_without_previous",
       R"({"kind":"auto","plan":{"kind":"set_value","domain":"d","key":"k","expected":1}})",
       "missing field `previous`"},
      {"fingerprint_missing_key",
       R"({"kind":"auto","plan":{"kind":"remove_created","path":"a","expected":{"size":1,"is_dir":false}}})",
       "missing field `mtime_unix`"},
      {"negative_size",
       R"({"kind":"auto","plan":{"kind":"remove_created","path":"a","expected":{"size":-1,"mtime_unix":0,"is_dir":false}}})",
       "invalid type for `size`"},
      {"float_mtime",
       R"({"kind":"auto","plan":{"kind":"remove_created","path":"a","expected":{"size":1,"mtime_unix":1.5,"is_dir":false}}})",
       "invalid type for `mtime_unix`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Recovery::from_json_text(c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() isn't called on a
      // successful result.
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      // Has to be an ASSERT, since error() below needs a failed result. It also ends the whole
      // test, so the rows after a failing one aren't run.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
  // The table shows only that a null code reads; this shows that it becomes an absent code and not
  // an empty string.
  auto none = Recovery::from_json_text(R"({"kind":"none","reason":"x","code":null})");
  EXPECT_EQ(std::get<Recovery::None>(none->value).code, std::nullopt);
}

TEST(ChangeTarget, ReadsAndWritesEveryKind) {
  // Each text is also the expected output, so it must be written without spaces and with its keys
  // in writing order. The pid is the largest that fits 32 bits.
  const ReadCase cases[] = {
      {"file", R"({"kind":"file","path":"/a"})", nullptr},
      {"dir", R"({"kind":"dir","path":"/a"})", nullptr},
      {"service", R"({"kind":"service","name":"cups"})", nullptr},
      {"process", R"({"kind":"process","name":"Safari","pid":4294967295})", nullptr},
      {"setting", R"({"kind":"setting","domain":"dns","key":"Wi-Fi"})", nullptr},
      {"command", R"({"kind":"command","command":"ls"})", nullptr},
      {"print_queue", R"({"kind":"print_queue","printer":"HP"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ChangeTarget::from_json_text(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    // The row's name doubles as the expected kind, so a new row must be named after its tag.
    EXPECT_EQ(t->kind(), c.name);
    EXPECT_EQ(t->to_json_text(), c.text);
  }
}

TEST(ChangeTarget, ReadingIsStrict) {
  // 4294967296 is one more than the largest pid, and 5.0 is refused although it is a whole number,
  // because it is written as a float.
  const ReadCase cases[] = {
      {"kind_after_path", R"({"path":"/a","kind":"file"})", nullptr},
      {"extra_key", R"({"kind":"file","path":"/a","size":3})", nullptr},
      {"folder_is_not_a_kind", R"({"kind":"folder","path":"/a"})", "unknown variant `folder`"},
      {"pid_negative", R"({"kind":"process","name":"x","pid":-1})", "invalid type for `pid`"},
      {"pid_too_big", R"({"kind":"process","name":"x","pid":4294967296})", "does not fit 32 bits"},
      {"pid_float", R"({"kind":"process","name":"x","pid":5.0})", "invalid type for `pid`"},
      {"missing_path", R"({"kind":"dir"})", "missing field `path`"},
      {"path_repeated", R"({"kind":"dir","path":"a","path":"b"})", "duplicate field `path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ChangeTarget::from_json_text(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(t.has_value()) << t.error().text();
      // Each row that reads is compared with the same file target, so a new accepted row must
      // describe the file /a or this check needs a value per row.
      EXPECT_EQ(*t, ChangeTarget{ChangeTarget::File{"/a"}});
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_NE(t.error().text().find(c.error), std::string::npos) << t.error().text();
    }
  }
}

TEST(ChangeAction, OnlyTheTenWords) {
  const char* words[] = {"moved", "copied",    "deleted", "cleared",   "written",
                         "set",   "restarted", "killed",  "cancelled", "ran"};
  // The position in the list must equal the enumerator's number, so this fails if the enum and the
  // word table in types.cpp get out of step.
  for (std::size_t i = 0; i < std::size(words); ++i) {
    auto a = change_action_from_json(json::Value(words[i]));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(static_cast<std::size_t>(*a), i);
    EXPECT_EQ(to_string(*a), words[i]);
  }
  EXPECT_FALSE(change_action_from_json(json::Value("Moved")).has_value());
  EXPECT_FALSE(change_action_from_json(json::Value(1)).has_value());
  // The quotes are part of the text here: the JSON string reads, the bare word below doesn't
  // parse.
  EXPECT_EQ(change_action_from_json_text(R"("ran")"), ChangeAction::Ran);
  EXPECT_FALSE(change_action_from_json_text("ran").has_value());  // not JSON
}

TEST(FileFingerprint, ReadsAndWritesItsOwnText) {
  const FileFingerprint fp{5, -1, true};
  EXPECT_EQ(fp.to_json_text(), R"({"size":5,"mtime_unix":-1,"is_dir":true})");
  EXPECT_EQ(FileFingerprint::from_json_text(fp.to_json_text()), fp);
  // The same fingerprint with its keys in another order and an extra "x", which is ignored.
  EXPECT_EQ(FileFingerprint::from_json_text(R"({"is_dir":true,"x":0,"size":5,"mtime_unix":-1})"),
            fp);
  // The two sizes differ, so keeping either one would silently pick a value; the reader must
  // refuse instead.
  auto twice =
      FileFingerprint::from_json_text(R"({"size":5,"size":6,"mtime_unix":0,"is_dir":true})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().text().find("duplicate field `size`"), std::string::npos);
}

TEST(FileFingerprint, FollowsLinksAndReportsMissingItems) {
  TempDir dir;
  fs::path file = dir.write("f.txt", "hello");
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(file, dir.path() / "link");
  // Creating a link doesn't require its target to exist, so this succeeds and leaves a link that
  // stat can't follow.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

  auto f = FileFingerprint::of(file);
  ASSERT_TRUE(f.has_value());
  // The five bytes of "hello".
  EXPECT_EQ(f->size, 5u);
  EXPECT_FALSE(f->is_dir);
  // A moment in September 2020, used as a lower bound to show that the real time was read and not
  // left at 0.
  EXPECT_GT(f->mtime_unix, 1600000000);

  auto link = FileFingerprint::of(dir.path() / "link");
  ASSERT_TRUE(link.has_value());
  // Equal in all three fields. Had the link itself been measured, its size would be the length of
  // the path it holds and not 5.
  EXPECT_EQ(*link, *f);

  auto sub = FileFingerprint::of(dir.path() / "sub");
  ASSERT_TRUE(sub.has_value());
  // Only the flag is checked, since the size of a directory depends on the file system.
  EXPECT_TRUE(sub->is_dir);

  auto dangling = FileFingerprint::of(dir.path() / "dangling");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_NE(dangling.error().text().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(FileFingerprint::of(dir.path() / "missing").has_value());

  // Before 1970 reads as 0.
  struct utimbuf old {};
  // One day before the start of 1970. This comes last because it changes the file that the checks
  // above rely on.
  old.actime = old.modtime = -86400;
  // Asserted, so that a file system that refuses the date fails here and not in the check below.
  ASSERT_EQ(::utime(file.c_str(), &old), 0);
  EXPECT_EQ(FileFingerprint::of(file)->mtime_unix, 0);
}

}  // namespace
}  // namespace zarn::tools
