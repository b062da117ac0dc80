/*
 * Runs the attachment commands against a real journal file and a temporary data root, with a fake
 * account in place of the sign-in. The fixture builds a state whose journal carries the name
 * expected for "acct1", adds session "s1" and offers a small PNG to import. The tests then follow
 * a picture from import to discard, check that refusals keep their own codes, and look at the disk
 * to see what was left behind. Sign-in changes are staged through the fake account's hooks.
 */
#include "app/attachments/import.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/attachments/image_decoder.hpp"
#include "app/attachments/testing/fake_account.hpp"
#include "app/attachments/testing/images.hpp"
#include "app/journal/messages.hpp"
#include "zarn-tools/base/digest.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::commands::attachments {
namespace {

namespace fs = std::filesystem;
namespace t = testing;

class Import : public ::testing::Test {
 protected:
  // Declared before the state because members are built in this order and destroyed in reverse:
  // the state opens its journal under tmp.path() and must go before the folder does.
  fixtures::TempDir tmp;
  t::AccountGuard account;
  std::shared_ptr<app::AppState> state = t::state_with_journal(tmp.path(), "subscription-acct1.db");
  std::string png = t::png(t::gradient(120, 60));
  fs::path root() const { return tmp.path() / "attachments" / "acct1"; }

  void SetUp() override { t::add_session(*state, "s1"); }
  // A missing root counts as 0, since a refused import need not have created it.
  std::size_t folders() const {
    std::error_code ec;
    if (!fs::exists(root(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root()), {}));
  }
  // Stores a message that uses the image, which turns a draft into a referenced one. A failing
  // ASSERT in here leaves this helper but not the test that called it.
  void reference(const std::string& session, const std::string& id) {
    std::lock_guard lock(state->db->mutex);
    auto r = safety::journal::messages::accept_user_message_with_images(
        t::db_of(*state), session, "look", false, "", "", 1, {id});
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(Import, ImportGetPreviewAndDiscard) {
  auto made = import_image_attachment(*state, "s1", digest::base64_encode(png), std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->mime, "image/png");
  EXPECT_EQ(made->width, 120u);
  EXPECT_FALSE(made->filename);
  // A match at position 0 means "starts with"; the byte size that follows is left open because it
  // depends on the encoder.
  EXPECT_EQ(json::dump(made->to_json())
                .rfind("{\"id\":\"" + made->id +
                           "\",\"mime\":\"image/png\","
                           "\"width\":120,\"height\":60,\"byteSize\":",
                       0),
            0u);
  EXPECT_TRUE(active_files().folders.contains(root() / made->id));

  auto got = get_image_attachment(*state, made->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->thumbnail_data_url, made->thumbnail_data_url);
  // An id has one accepted spelling: with its letters in upper case it is not found.
  std::string upper = made->id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get_image_attachment(*state, upper).error(), "attachment_not_found");

  auto preview = preview_image_attachment(*state, made->id);
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, "data:image/png;base64," + digest::base64_encode(fixtures::read_file(
                                                     root() / made->id / "prepared")));

  // Discard must remove the folder and its entry in the in-use set; a second discard then finds
  // nothing to load.
  ASSERT_TRUE(discard_image_attachment(*state, made->id));
  EXPECT_FALSE(fs::exists(root() / made->id));
  EXPECT_FALSE(active_files().folders.contains(root() / made->id));
  EXPECT_EQ(discard_image_attachment(*state, made->id).error(), "attachment_not_found");
}

TEST_F(Import, BadTextAndUnknownSessionWriteNothing) {
  std::string b64 = digest::base64_encode(png);
  std::string with_plus = b64;
  // '-' belongs to the URL-safe base64 alphabet and not to the standard one, so one such character
  // spoils the whole text.
  with_plus[10] = '-';
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  };
  // "ab" encodes to "YWI=", so its first three characters lack just the padding. The long text is
  // made of valid characters and is one over the limit, which shows that the length is judged by
  // itself.
  const Case cases[] = {
      {"line_break", b64.substr(0, 40) + "\n" + b64.substr(40), "invalid_image_data"},
      {"url_safe", with_plus, "invalid_image_data"},
      {"no_padding", digest::base64_encode("ab").substr(0, 3), "invalid_image_data"},
      {"too_long", std::string(kMaxBase64Chars + 1, 'A'), "source_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = import_image_attachment(*state, "s1", c.text, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.code);
  }
  // The text is valid here, so the unknown session is the one reason left to refuse it.
  EXPECT_EQ(import_image_attachment(*state, "nope", b64, "x.png").error(), "session_not_found");
  EXPECT_EQ(folders(), 0u);
}

// Every refusal of a picture reaches the window under its own code, so the
// window can say the real reason: its sizes, the decoder's memory, a crash
// of the decoder, a failed encoding. The decoder's own answers come from
// stand-ins of the program that answer as it does.
TEST_F(Import, EachRefusalKeepsItsOwnCode) {
  // A PNG whose header declares 16,385 pixels a side: refused for its sizes
  // before anything decodes it.
  std::string wide = png.substr(0, 16);
  // Width and height are the eight bytes at offsets 16 to 23, after the 8-byte signature and the
  // length and type of the header chunk. Both are big-endian, and 0x4001 is 16,385. The header's
  // checksum stays as it was.
  for (unsigned char b : {0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x01})
    wide += static_cast<char>(b);
  wide += png.substr(24);
  EXPECT_EQ(import_bytes(*state, "s1", wide, std::nullopt).error(), "source_dimensions_exceeded");

  struct Case {
    const char* name;
    const char* program;  // a shell body standing in for the decoder
    const char* code;
  };
  // The first two scripts kill their own shell with a signal, so the decoder ends without an
  // answer. The others read their whole input before they answer, so the sender is not cut off
  // while writing, and then print "refused" with the code expected back.
  const Case cases[] = {
      {"crashed", "kill -SEGV $$", "image_decoder_crashed"},
      {"aborted", "kill -ABRT $$", "image_decoder_crashed"},
      {"out_of_memory", "cat >/dev/null; echo 'refused image_memory_exceeded'",
       "image_memory_exceeded"},
      {"encoding_failed", "cat >/dev/null; echo 'refused image_encode_failed'",
       "image_encode_failed"},
  };
  fixtures::TempDir programs;
  const auto saved = decoder::program();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoder::set_program_for_tests(programs.script(std::string(c.name) + "/decoder", c.program));
    auto got = import_bytes(*state, "s1", png, std::nullopt);
    decoder::set_program_for_tests(saved);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.code);
  }
  EXPECT_EQ(folders(), 0u);
}

// The tab is dropped and not replaced, so the two halves of the name join up.
TEST_F(Import, FilenameIsCleanedAndKept) {
  auto made = import_bytes(*state, "s1", png, std::string("my\tshot.png"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->filename, "myshot.png");
}

TEST_F(Import, DiscardRefusesAReferencedImageAndAnotherJournal) {
  auto made = import_bytes(*state, "s1", png, std::nullopt);
  ASSERT_TRUE(made);
  t::add_session(*state, "s2");
  // The image was imported under "s1" but is used by "s2": a reference from another session
  // protects it too.
  reference("s2", made->id);
  EXPECT_EQ(discard_image_attachment(*state, made->id).error(), "attachment_in_use");
  EXPECT_TRUE(fs::exists(root() / made->id));

  // The same account's images while the start-up journal is open.
  auto other = t::state_with_journal(tmp.path(), "journal.db");
  auto draft = import_bytes(*state, "s1", png, std::nullopt);
  ASSERT_TRUE(draft);
  // Both states share the data root and the account, so the draft loads in either; the name of the
  // open journal file is what makes the difference.
  EXPECT_EQ(discard_image_attachment(*other, draft->id).error(), "attachment_account_changed");
  auto in_memory = t::state_with_journal(tmp.path(), "");
  EXPECT_EQ(discard_image_attachment(*in_memory, draft->id).error(), "attachment_account_changed");
  EXPECT_TRUE(fs::exists(root() / draft->id));
}

TEST_F(Import, SignInChangesAreCaught) {
  auto made = import_bytes(*state, "s1", png, std::nullopt);
  ASSERT_TRUE(made);
  account->sign_out();
  // Signed out, these calls fail when they take their scope, before they reach the picture.
  EXPECT_EQ(import_bytes(*state, "s1", png, std::nullopt).error(), "login_required");
  EXPECT_EQ(discard_image_attachment(*state, made->id).error(), "login_required");
  EXPECT_EQ(preview_image_attachment(*state, made->id).error(), "login_required");

  // Signed out while the picture was stored: the folder stays as a draft.
  account->sign_in("acct1");
  // An import asks for the account in AccountScope::current and again in verify. The second ask
  // signs the same account in anew, so the id still matches and the generation comparison after
  // the ask is the one that notices.
  account->on_ask = [&](int call) {
    if (call == 2) account->sign_in("acct1");
  };
  account->asks = 0;
  std::size_t before = folders();
  EXPECT_EQ(import_bytes(*state, "s1", png, std::nullopt).error(), "attachment_account_changed");
  // The call failed, yet the picture had already been stored, so there is one folder more.
  EXPECT_EQ(folders(), before + 1);
}

}  // namespace
}  // namespace zarn::commands::attachments
