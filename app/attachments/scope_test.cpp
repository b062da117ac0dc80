/*
 * Checks the upkeep of an account's folder and the scope that guards it. Most tests build small
 * image folders by hand, with chosen creation times and sessions, run one upkeep function and then
 * look at which folders are still there. The limits are tested from both sides, with ages and
 * sizes placed right at or close to the edge. The scope and history tests use a fake account to
 * change the sign-in between two steps.
 */
#include "app/attachments/scope.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include "app/attachments/testing/fake_account.hpp"
#include "app/journal/messages.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::commands::attachments {
namespace {

namespace fs = std::filesystem;
namespace t = testing;

// Folders with a metadata file only: the upkeep reads nothing else.
class Root : public ::testing::Test {
 protected:
  // Must stay ahead of `root`, whose initializer reads tmp.path().
  fixtures::TempDir tmp;
  fs::path root = tmp.path() / "attachments" / "acct1";

  // Writes a record that loads, under a new id, and returns that id. The creation time goes in
  // unchanged, so 0 or a negative value stands for a record without a usable time; the folder's
  // own modification time is the present.
  std::string make(std::int64_t created_at, std::string session = "s1") {
    Record r;
    r.id = uuid::new_v4();
    r.session_id = std::move(session);
    r.mime = "image/png";
    r.width = r.height = 1;
    r.byte_size = 1;
    r.sha256 = std::string(64, '0');
    r.created_at = created_at;
    fs::create_directories(root / r.id);
    tmp.write((fs::path("attachments/acct1") / r.id / "metadata.json").string(),
              json::dump(r.to_json()));
    return r.id;
  }
  bool present(const std::string& id) const { return fs::exists(root / id); }
  // Splits milliseconds into seconds and microseconds: 1,500 becomes 1 s and 500,000 µs. Call it
  // after the folder's files are written, because adding a file sets the folder's time anew.
  void set_mtime(const std::string& id, std::int64_t ms) {
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_usec = times[1].tv_usec = (ms % 1000) * 1000;
    ASSERT_EQ(::utimes((root / id).c_str(), times), 0);
  }
};

// With a retention of 1000, an age of 1001 is deleted and an age of 1000 stays. The held and the
// unreadable folder are far older than that, so it is not their age that saves them.
TEST_F(Root, RetentionSweepDeletesOnlyOldReadableUnheldFolders) {
  const std::int64_t now = 10'000'000'000;
  const std::int64_t retention = 1000;
  std::string old_one = make(now - retention - 1);
  std::string edge = make(now - retention);
  std::string zero = make(0);
  std::string negative = make(-5);
  std::string held = make(1);
  std::string unreadable = make(1);
  // Cut-off JSON: the record does not load, so the sweep has no age to judge by.
  tmp.write((fs::path("attachments/acct1") / unreadable / "metadata.json").string(), "{");
  {
    // The block ends before the sweep starts, because the sweep takes the same mutex for its walk.
    std::lock_guard lock(active_files().mutex);
    active_files().folders.insert(root / held);
  }
  ASSERT_TRUE(sweep_expired(root, retention, now));
  EXPECT_FALSE(present(old_one));
  for (const auto& id : {edge, zero, negative, held, unreadable}) EXPECT_TRUE(present(id)) << id;
  EXPECT_TRUE(sweep_expired(tmp.path() / "missing", retention, now));
  // The set is shared and outlives this fixture, so the entry is taken out again for the tests
  // that follow.
  std::lock_guard lock(active_files().mutex);
  active_files().folders.erase(root / held);
}

TEST_F(Root, DraftCleanupJudgesAgeAndReferences) {
  const std::int64_t now = unix_now_ms();
  // A minute of slack each way around the one-day edge.
  std::string fresh = make(now - kDraftAgeMs + 60000);
  // The clean-up reads the clock itself, a little later than `now`, so an exact edge could tip
  // over. This draft is 86,460,000 ms old against a limit of 86,400,000, and the fresh one
  // 86,340,000.
  std::string stale = make(now - kDraftAgeMs - 60000);
  std::string referenced = make(now - 10 * kDraftAgeMs);
  // A creation time of 0 makes the clean-up fall back on the folder's modification time, set here
  // to two days ago. The next one keeps the time it was made at and stays.
  std::string by_mtime_old = make(0);
  set_mtime(by_mtime_old, now - 2 * kDraftAgeMs);
  std::string by_mtime_new = make(0);
  ASSERT_TRUE(cleanup_drafts(root, {referenced}));
  EXPECT_TRUE(present(fresh));
  EXPECT_FALSE(present(stale));
  EXPECT_TRUE(present(referenced));
  EXPECT_FALSE(present(by_mtime_old));
  EXPECT_TRUE(present(by_mtime_new));
  EXPECT_TRUE(cleanup_drafts(tmp.path() / "missing", {}));
}

// All 1500 folders are old enough to go, with an age of 9,999 against a limit of 1, so the 500
// that remain show the limit of 1000 entries and nothing else.
TEST_F(Root, OneSweepLooksAtNoMoreThanAThousandEntries) {
  for (int i = 0; i < 1500; ++i) make(1);
  ASSERT_TRUE(sweep_expired(root, 1, 10'000));
  EXPECT_EQ(std::distance(fs::directory_iterator(root), {}), 500);
}

TEST_F(Root, ReferencedQuotaCountsReferencedFoldersOnly) {
  std::string a = make(1);
  std::string b = make(1);
  auto meta = [&](const std::string& id) { return fs::file_size(root / id / "metadata.json"); };
  // Chosen so that the two metadata files and the padded "original" add up to exactly the quota,
  // which must still pass.
  std::uint64_t rest = kSessionQuotaBytes - meta(a) - meta(b);
  tmp.write((fs::path("attachments/acct1") / a / "original").string(), "");
  // Truncate gives the file its length without writing the data; the quota goes by file lengths.
  ASSERT_EQ(::truncate((root / a / "original").c_str(), static_cast<off_t>(rest)), 0);
  EXPECT_TRUE(check_referenced_quota(root, {a, b}));
  EXPECT_TRUE(check_referenced_quota(root, {}));
  // One byte more takes the sum over the quota.
  tmp.write((fs::path("attachments/acct1") / b / "x").string(), "1");
  EXPECT_EQ(check_referenced_quota(root, {a, b}).error(), "attachment_session_quota");
  EXPECT_TRUE(check_referenced_quota(root, {a, uuid::new_v4()}));  // gone counts 0
  // A well-formed id without a folder counts as nothing, but text that is no valid id is an error.
  EXPECT_EQ(check_referenced_quota(root, {"ABC"}).error(), "attachment_not_found");
}

// Covers the four kinds of image: shared with another session, used by the deleted one alone,
// never sent, and belonging to a different session.
TEST_F(Root, DeletingASessionTakesItsUnsharedImages) {
  auto state = t::state_with_journal(tmp.path(), "subscription-acct1.db");
  t::add_session(*state, "parent");
  t::add_session(*state, "child");
  auto& db = t::db_of(*state);
  std::string shared = make(1, "parent");
  std::string own = make(1, "parent");
  std::string draft = make(1, "parent");
  std::string foreign = make(1, "other");
  ASSERT_TRUE(safety::journal::messages::accept_user_message_with_images(db, "parent", "a", false,
                                                                         "", "", 1, {shared, own}));
  ASSERT_TRUE(safety::journal::messages::accept_user_message_with_images(db, "child", "b", false,
                                                                         "", "", 1, {shared}));
  auto ids = safety::journal::messages::referenced_images(db, std::string("parent"));
  ASSERT_TRUE(ids);
  // The journal knows "shared" and "own"; the draft is in no message and is found through the
  // session named in its metadata.
  auto collected = collect_chat_images(root, "parent", *ids);
  ASSERT_TRUE(collected);
  EXPECT_EQ(*collected, (std::set<std::string>{shared, own, draft}));
  // "shared" survives because the child's message still refers to it after the parent is deleted.
  // "foreign" was not collected, so it is not touched.
  ASSERT_TRUE(delete_session_images(db, root, "parent", *collected));
  EXPECT_TRUE(present(shared));
  EXPECT_FALSE(present(own));
  EXPECT_FALSE(present(draft));
  EXPECT_TRUE(present(foreign));
  // Without a root the given ids come back unchanged, even one that has no folder.
  EXPECT_EQ(*collect_chat_images(tmp.path() / "missing", "x", {"k"}), std::set<std::string>{"k"});
}

TEST(AccountScope, VerifyCatchesEverySignInChange) {
  fixtures::TempDir tmp;
  t::AccountGuard account;
  auto scope = AccountScope::current(tmp.path());
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->root, tmp.path() / "attachments" / "acct1");
  EXPECT_FALSE(fs::exists(scope->root));
  EXPECT_TRUE(scope->verify());
  account->sign_out();
  EXPECT_EQ(scope->verify().error(), "attachment_account_changed");
  EXPECT_EQ(AccountScope::current(tmp.path()).error(), "login_required");
  account->sign_in("acct1");  // the same account again: still another sign-in
  EXPECT_EQ(scope->verify().error(), "attachment_account_changed");
  auto again = AccountScope::current(tmp.path());
  ASSERT_TRUE(again);
  // Sets the account directly instead of signing in, and does so during the ask inside verify. The
  // first generation check has passed by then, so this aims at the comparison of the ids.
  account->on_ask = [&](int) { account->account = "acct2"; };
  EXPECT_EQ(again->verify().error(), "attachment_account_changed");
}

// One image has all its files, one lacks "prepared", and "bad" is no valid id. The last two become
// placeholders in their own places in the list instead of failing it.
TEST_F(Root, HistoryShowsAPlaceholderForAGoneImage) {
  t::AccountGuard account;
  std::string whole = make(1);
  tmp.write((fs::path("attachments/acct1") / whole / "original").string(), "o");
  tmp.write((fs::path("attachments/acct1") / whole / "prepared").string(), "p");
  tmp.write((fs::path("attachments/acct1") / whole / "thumbnail.png").string(), "t");
  std::string no_prepared = make(1);
  tmp.write((fs::path("attachments/acct1") / no_prepared / "original").string(), "o");
  auto list = history_descriptors(tmp.path(), {no_prepared, whole, "bad"});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(json::dump((*list)[0].to_json()),
            "{\"id\":\"" + no_prepared +
                "\",\"mime\":\"image/png\",\"width\":0,\"height\":0,\"byteSize\":0,"
                "\"filename\":\"Image unavailable\",\"thumbnailDataUrl\":\"\"}");
  // "dA==" is base64 for the single byte "t", so the thumbnail file is passed on as it is, without
  // being checked as a picture.
  EXPECT_EQ((*list)[1].thumbnail_data_url, "data:image/png;base64,dA==");
  EXPECT_EQ((*list)[2].filename, "Image unavailable");
  // Without a sign-in the whole list is refused; placeholders are for missing images, not for a
  // missing account.
  account->sign_out();
  EXPECT_EQ(history_descriptors(tmp.path(), {whole}).error(), "login_required");
}

}  // namespace
}  // namespace zarn::commands::attachments
