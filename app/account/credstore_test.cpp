/*
 * Exercises the stores against a real keyring, a temporary folder and the shared cell. The keyring
 * tests share one fixture that clears the item before and after each test, since the item is
 * common to the whole session. The remaining tests need no keyring and check the stores that keep
 * nothing.
 */
#include "app/account/credstore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::credstore {
namespace {

// The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs against the gnome-keyring of the test's private session bus.
class KeyringStore : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secret_service_answers()) << "run under dbus-run-session with with-keyring";
    // A token left by an earlier run would otherwise show up in a lookup and blur the result.
    libsecret_backend()->remove();
  }
  void TearDown() override { libsecret_backend()->remove(); }
  std::filesystem::path file() const { return dir_.path() / "app" / kRecordFile; }
  // Each call builds a new store over the same file and item, which stands for a restart of the
  // program.
  FileStore store() { return FileStore(file(), libsecret_backend()); }
  fixtures::TempDir dir_;
};

TEST_F(KeyringStore, KeepsTheTokenInTheKeyringAndTheEmailInTheFile) {
  auto s = store();
  ASSERT_TRUE(s.save({"ada@example.com", "refresh-1"}));
  // The comparison is on exact text, so it also pins the key order and the absence of spaces.
  EXPECT_EQ(fixtures::read_file(file()),
            R"({"version":1,"email":"ada@example.com","refresh_token":null})");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_EQ(libsecret_backend()->lookup(), "refresh-1");
  // Another store object (the next start) finds both again.
  auto loaded = store().load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->email, "ada@example.com");
  EXPECT_EQ(loaded->refresh_token, "refresh-1");

  ASSERT_TRUE(s.save({"ada@example.com", std::nullopt}));
  EXPECT_EQ(libsecret_backend()->lookup(), std::nullopt);
  EXPECT_EQ(s.load()->refresh_token, std::nullopt);

  s.clear();
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(s.load(), std::nullopt);
}

TEST_F(KeyringStore, MovesALegacyTokenOutOfTheFile) {
  dir_.write("app/session-cloud.json",
             R"({"version":1,"email":"old@example.com","refresh_token":"legacy-token","x":1})");
  auto first = store().load();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->refresh_token, "legacy-token");
  // The rewritten record has a null token and has lost the unknown key "x".
  EXPECT_EQ(fixtures::read_file(file()),
            R"({"version":1,"email":"old@example.com","refresh_token":null})");
  EXPECT_EQ(fixtures::read_file(file()).find("legacy-token"), std::string::npos);
  EXPECT_EQ(store().load()->refresh_token, "legacy-token");  // now from the keyring
}

TEST_F(KeyringStore, UnreadableRecordsLoadAsNone) {
  // In order: an unsupported version, a missing e-mail, text that is not JSON, and a token that is
  // neither string nor null.
  for (const char* text : {R"({"version":2,"email":"a@b.c"})", R"({"version":1})", "not json",
                           R"({"version":1,"email":"a@b.c","refresh_token":5})"}) {
    SCOPED_TRACE(text);
    dir_.write("app/session-cloud.json", text);
    EXPECT_EQ(store().load(), std::nullopt);
  }
  // A temporary file of an interrupted write changes nothing.
  dir_.write("app/session-cloud.json", R"({"version":1,"email":"a@b.c"})");
  dir_.write("app/session-cloud.json.tmp", "garbage");
  EXPECT_EQ(store().load()->email, "a@b.c");
  // The save truncates the leftover temporary file and renames it away, so none remains.
  EXPECT_TRUE(store().save({"a@b.c", std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

TEST_F(KeyringStore, ASaveIntoAReadOnlyFolderLeavesTheOldRecord) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  auto s = store();
  ASSERT_TRUE(s.save({"a@b.c", std::nullopt}));
  // Without write permission the temporary file cannot be created, so the save fails before the
  // old record is touched. The folder can still be read and entered.
  std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
  EXPECT_FALSE(s.save({"new@b.c", std::nullopt}));
  // Write permission comes back before the checks, so the folder can be cleaned up afterwards.
  std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  EXPECT_EQ(s.load()->email, "a@b.c");
}

TEST(NoSecretService, TheStoreKeepsNothing) {
  fixtures::TempDir dir;
  fixtures::EnvGuard env("DBUS_SESSION_BUS_ADDRESS", nullptr);
  env.set("XDG_RUNTIME_DIR", dir.path().c_str());
  // With no bus address and no "bus" socket in the runtime folder, the answer is false before
  // libsecret is called.
  EXPECT_FALSE(secret_service_answers());
  Unavailable none;
  EXPECT_FALSE(none.save({"a@b.c", "t"}));
  EXPECT_EQ(none.load(), std::nullopt);
}

TEST(SharedStore, IsUnavailableUntilSetUp) {
  // A null store makes shared fall back to its Unavailable instance, the same path as before init.
  ScopedStore reset(nullptr);
  EXPECT_FALSE(shared()->save({"a@b.c", "t"}));
  EXPECT_EQ(shared()->load(), std::nullopt);
}

}  // namespace
}  // namespace zarn::credstore
