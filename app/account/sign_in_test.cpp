// Sign-in, restart, refresh, sign-out and deletion over real loopback HTTP
// against the stand-in service, with the refresh token in a real keyring.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "app/account/account_commands.hpp"
#include "app/account/account_paths.hpp"
#include "app/account/credstore.hpp"
#include "app/account/login.hpp"
#include "app/account/profile.hpp"
#include "app/account/token_supply.hpp"
#include "app/attachments/attachments.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/schema.hpp"
#include "app/llm/client.hpp"
#include "devservice/service.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::commands::subscription {
namespace {

// Reads the bytes unchanged in binary mode, so database files can be searched too. A file that
// cannot be opened comes back as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls a condition that another thread makes true: up to 1000 checks with 5 ms between them, so
// it gives up after about five seconds. The predicate runs on the calling thread and must do its
// own locking.
template <class F>
bool wait_until(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Gives a test its own temporary directory, loopback service and credential file. The keyring and
// the sign-in state of the process are shared between tests, so they are cleared both before and
// after a test.
class SignIn : public testing::Test {
 protected:
  void SetUp() override {
    auth::AuthSettings quick;
    // With a zero delay, tests that script failing refreshes do not sit through a retry pause.
    quick.refresh_retry_delay = std::chrono::milliseconds(0);
    auth::set_settings(quick);
    // A fatal failure here skips the test body, while TearDown still runs.
    ASSERT_TRUE(credstore::secret_service_answers())
        << "run under dbus-run-session with with-keyring";
    ASSERT_TRUE(service_.start().has_value());
    url_ = std::make_unique<account::ScopedServiceUrl>(service_.base_url());
    // The keyring outlives the process, so an item left by an aborted run has to go before the
    // first sign-in could find it.
    credstore::libsecret_backend()->remove();
    // The record lives in a file inside the temporary directory, with the real keyring behind it
    // as the secret's backend.
    store_ = std::make_unique<credstore::ScopedStore>(
        std::make_shared<credstore::FileStore>(record_file(), credstore::libsecret_backend()));
    reset_for_tests();
    state_ = start();
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT may leave these hooks set. The login hook can hold
    // references to that test's local variables, so it must not survive into the next test.
    fail_memory_journal_for_tests(false);
    after_login_raise_for_tests(nullptr);
    reset_for_tests();
    credstore::libsecret_backend()->remove();
  }

  // Lies inside the temporary directory beside the record file, so a recursive scan of that
  // directory sees the databases as well as the record.
  std::filesystem::path data_root() const { return dir_.path() / "subscription-cloud"; }
  std::filesystem::path record_file() const { return dir_.path() / credstore::kRecordFile; }

  // What a start of the app builds: "journal.db", a client without a token.
  std::shared_ptr<app::AgentRuntime> start() {
    auto s = std::make_shared<app::AgentRuntime>();
    std::filesystem::create_directories(data_root());
    // The file is created on the first start and opened again on a later one, which is how data
    // carries over a restart.
    auto db = safety::journal::schema::init_db((data_root() / "journal.db").string());
    EXPECT_TRUE(db.has_value());
    s->db = std::make_shared<app::Journal>();
    s->db->connection = std::make_unique<safety::journal::Connection>(std::move(*db));
    s->orchestrator = std::make_shared<app::OrchestratorSlot>();
    // The empty token means that a later non-empty llm_token() can only come from a sign-in or a
    // restore.
    s->orchestrator->llm = std::make_shared<agent::llm_client::LlmClient>(
        agent::llm_client::LlmClient::with_subscription(service_.base_url(), ""));
    s->pending_approvals = std::make_shared<app::PendingApprovals>();
    s->cancel_requested = std::make_shared<std::atomic<bool>>(false);
    s->data_root = data_root();
    return s;
  }
  // A restart: the process-wide sign-in state is gone, the files stay.
  void restart() {
    // The state must be cleared before the new runtime is built, or the restarted app would still
    // find the old token in memory. The service keeps running and keeps its accounts.
    reset_for_tests();
    state_ = start();
  }

  // Goes through the real two-step login and takes the code straight from the service's account
  // table instead of a mailbox. An ASSERT failing in here returns from this helper alone; the
  // calling test carries on.
  void sign_in(const std::string& email) {
    auto started = login_start(email, "en");
    ASSERT_TRUE(started.has_value()) << started.error();
    auto code = service_.accounts().code_for(email);
    ASSERT_TRUE(code.has_value());
    auto verified = login_verify(*code, *state_);
    ASSERT_TRUE(verified.has_value()) << verified.error();
  }
  // Takes the Orchestrator lock because a refresh on another thread writes the client's token
  // under it.
  std::string llm_token() {
    std::lock_guard lock(state_->orchestrator->mutex);
    return state_->orchestrator->llm->token;
  }
  // Returns a copy made under the lock, so the caller can compare it after a refresh or sign-out
  // has changed the original.
  std::optional<std::string> token() {
    std::lock_guard lock(session().mutex);
    return session().value;
  }

  // Members are destroyed in reverse order: the runtime goes first, then the store and URL
  // overrides, then the service, and the directory last. Keep it that way, since the later members
  // depend on the earlier ones.
  fixtures::TempDir dir_;
  devservice::DevService service_{devservice::Options{}};
  std::unique_ptr<account::ScopedServiceUrl> url_;
  std::unique_ptr<credstore::ScopedStore> store_;
  std::shared_ptr<app::AgentRuntime> state_;
};

// Follows one account through its whole life: code login, restart, restore, sign-out and another
// restart. The steps build on each other, so their order matters.
TEST_F(SignIn, WithACodeAgainAfterARestartAndOut) {
  auto first = login_start("  Ada@Example.COM ", "en");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["resumed"], false);
  auto again = login_start("ada@example.com", std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["resumed"], true);
  EXPECT_EQ(service_.request_count("/v1/auth/request-code"), 1u);

  const std::string email = "ada@example.com";
  const auto code = *service_.accounts().code_for(email);
  // Five digits fail the format check.
  EXPECT_EQ(login_verify("12345", *state_).error(), "invalid_code_format");
  // These are six full-width digits. They are digits in Unicode but not in ASCII, so a check based
  // on character class alone would let them through.
  EXPECT_EQ(login_verify("１２３４５６", *state_).error(), "invalid_code_format");
  // Picks a well-formed code that cannot be the right one: 111111 if the real code happens to be
  // 000000, otherwise 000000.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(login_verify(wrong, *state_).error(), "code_incorrect:4");
  // Spaces around a pasted code are tolerated. Success uses up the pending login, so the same code
  // entered again finds nothing to verify.
  ASSERT_TRUE(login_verify(" " + code + " ", *state_).has_value());
  EXPECT_EQ(login_verify(code, *state_).error(), "no_pending_login");

  const auto id = *service_.accounts().user_id(email);
  // The installed id comes from the runtime as it stands, while current_account_id first makes
  // sure the token is fresh. Right after a sign-in the two must agree.
  EXPECT_EQ(installed_account_id(*state_), id);
  EXPECT_EQ(current_account_id(*state_), id);
  EXPECT_TRUE(std::filesystem::exists(data_root() / ("subscription-" + id + ".db")));
  ASSERT_TRUE(token().has_value());
  // The session and the LLM client hold separate copies of the access token, and a sign-in has to
  // set both.
  EXPECT_EQ(llm_token(), *token());
  EXPECT_TRUE(service_.accounts().access_valid(*token()));
  auto record = credstore::shared()->load();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->email, email);
  EXPECT_TRUE(record->refresh_token.has_value());
  auto acct = account(*state_);
  ASSERT_TRUE(acct.has_value()) << acct.error();
  EXPECT_EQ((*acct)["email"], email);

  restart();
  // The restarted runtime has journal.db open, which belongs to no account, until restore_login
  // switches it over.
  EXPECT_EQ(installed_account_id(*state_).error(), "login_required");  // journal.db
  // Restoring exchanges the stored refresh token for a new access token, which costs exactly one
  // refresh.
  EXPECT_EQ(json::dump(restore_login(*state_)), R"({"signedIn":true,"email":"ada@example.com"})");
  EXPECT_EQ(service_.accounts().refresh_count(), 1u);
  EXPECT_EQ(installed_account_id(*state_), id);
  EXPECT_EQ(llm_token(), *token());
  // A second restore finds the sign-in already in place, so it makes no refresh and reports no
  // e-mail. The count stays at 1.
  EXPECT_EQ(json::dump(restore_login(*state_)), R"({"signedIn":true,"email":null})");
  EXPECT_EQ(service_.accounts().refresh_count(), 1u);
  auto window = save_context_window(*state_, 262144);
  ASSERT_TRUE(window.has_value()) << window.error();
  EXPECT_EQ((*context_window(*state_))["totalLimitTokens"], 262144);

  // Copied before the sign-out empties the session, so that the service can be asked afterwards
  // whether the token was revoked.
  const std::string access = *token();
  ASSERT_TRUE(logout(*state_).has_value());
  EXPECT_FALSE(token().has_value());
  EXPECT_EQ(llm_token(), "");
  EXPECT_FALSE(service_.accounts().access_valid(access));
  EXPECT_EQ(installed_account_id(*state_).error(), "login_required");  // in memory
  EXPECT_EQ(credstore::shared()->load(), std::nullopt);
  // Asks the keyring directly as well, because a missing record alone would not prove that the
  // secret itself was removed.
  EXPECT_EQ(credstore::libsecret_backend()->lookup(), std::nullopt);
  // Signing out keeps the account's data for its next sign-in.
  EXPECT_TRUE(std::filesystem::exists(data_root() / ("subscription-" + id + ".db")));
  EXPECT_EQ(account(*state_).error(), "login_required");
  // With neither record nor keyring item left, a new start has nothing to restore and knows no
  // e-mail.
  restart();
  EXPECT_EQ(json::dump(restore_login(*state_)), R"({"signedIn":false,"email":null})");
}

// Eight threads find the same expired token. The first to get the auth lock refreshes it; the
// others wait there, then see the new expiry and take the installed token.
TEST_F(SignIn, ConcurrentCallersShareOneRefresh) {
  sign_in("bo@example.com");
  {
    std::lock_guard lock(auth_session().mutex);
    // Setting the expiry to the present leaves no time remaining, which makes fresh_token refresh
    // without the test having to wait.
    auth_session().value->access_expires_at = Clock::now();
  }
  std::vector<std::thread> callers;
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // reallocate under them.
  std::vector<Coded<std::string>> got(8);
  for (std::size_t i = 0; i < got.size(); ++i)
    callers.emplace_back([&, i] { got[i] = fresh_token(*state_, Force::No); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(service_.accounts().refresh_count(), 1u);
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(*g, *got[0]);
  }
  EXPECT_EQ(llm_token(), *got[0]);
  EXPECT_TRUE(service_.accounts().access_valid(*got[0]));
  // The rotated refresh token is the stored one.
  auto record = credstore::shared()->load();
  {
    std::lock_guard lock(auth_session().mutex);
    // Refresh tokens rotate. If the store still held the earlier one, the next start would present
    // a token that has been replaced.
    EXPECT_EQ(record->refresh_token, auth_session().value->refresh_token);
  }
  // An explicit refresh goes to the service although the token was renewed a moment ago, so the
  // count rises from 1 to 2.
  ASSERT_TRUE(refresh_login(*state_).has_value());
  EXPECT_EQ(service_.accounts().refresh_count(), 2u);
}

TEST_F(SignIn, ASignOutDuringCompletionCancelsTheLogin) {
  // The first sign-in creates the account, so its id is known and can be put into the scripted
  // reply below.
  sign_in("cy@example.com");
  const auto id = *service_.accounts().user_id("cy@example.com");
  ASSERT_TRUE(logout(*state_).has_value());

  ASSERT_TRUE(login_start("cy@example.com", "en").has_value());
  auto slow = devservice::ScriptedReply::json(200, R"({"userId":")" + id + R"("})");
  // The delay holds login_verify in its account request, after the code was accepted but before
  // the sign-in is complete. That leaves 300 ms for the sign-out to arrive.
  slow.delay = std::chrono::milliseconds(300);
  service_.script().push("/v1/account", slow);
  const auto accounts_before = service_.request_count("/v1/account");
  Coded<void> verified;
  std::thread verify(
      [&] { verified = login_verify(*service_.accounts().code_for("cy@example.com"), *state_); });
  // Waits until the service has the account request. Signing out any earlier could hit the login
  // before its completion step, which is a different case.
  ASSERT_TRUE(wait_until([&] { return service_.request_count("/v1/account") > accounts_before; }));
  auto out = logout(*state_);
  verify.join();
  EXPECT_TRUE(out.has_value());
  // The sign-out wins: the login reports that it was cancelled, and the checks below make sure it
  // left no token, session, record or installed account behind.
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), "login_cancelled");
  EXPECT_FALSE(token().has_value());
  {
    std::lock_guard lock(auth_session().mutex);
    EXPECT_FALSE(auth_session().value.has_value());
  }
  EXPECT_EQ(credstore::shared()->load(), std::nullopt);
  EXPECT_EQ(installed_account_id(*state_).error(), "login_required");
  EXPECT_EQ(llm_token(), "");
}

// A restore refreshes first and asks for the account second, so a 503 on the account comes when
// the refresh token has already rotated. The new token must be in the store by then, or the second
// restart could not sign in.
TEST_F(SignIn, APassingAccountFailureAfterARestoreKeepsTheRotatedToken) {
  sign_in("di@example.com");
  restart();
  service_.script().push("/v1/account", devservice::ScriptedReply::json(503, "{}"));
  // The restore did not succeed, but the e-mail is still reported because the record was kept.
  EXPECT_EQ(json::dump(restore_login(*state_)), R"({"signedIn":false,"email":"di@example.com"})");
  restart();
  EXPECT_EQ(json::dump(restore_login(*state_)), R"({"signedIn":true,"email":"di@example.com"})");
}

// Makes the step that returns to an in-memory journal fail. The sign-out reports that error, yet
// it must already have dropped the session and the stored record.
TEST_F(SignIn, AFailedCleanUpOnSignOutLeavesNoSessionToRefresh) {
  sign_in("ed@example.com");
  fail_memory_journal_for_tests(true);
  EXPECT_EQ(logout(*state_).error(), "profile_unavailable");
  fail_memory_journal_for_tests(false);
  const auto refreshes = service_.accounts().refresh_count();
  // With no session left, fresh_token falls through to current_token, which finds no token.
  // Neither a forced nor a normal call reaches the service, so the refresh count stays put.
  EXPECT_EQ(fresh_token(*state_, Force::Yes).error(), "login_required");
  EXPECT_EQ(fresh_token(*state_, Force::No).error(), "login_required");
  EXPECT_EQ(service_.accounts().refresh_count(), refreshes);
  EXPECT_EQ(credstore::shared()->load(), std::nullopt);
  restart();
  EXPECT_EQ(json::dump(restore_login(*state_)), R"({"signedIn":false,"email":null})");
}

TEST_F(SignIn, DeletingTheAccountPurgesOnlyItsFiles) {
  sign_in("fa@example.com");
  const auto id = *service_.accounts().user_id("fa@example.com");
  // An id that belongs to no account at the service. Its files are written by hand to stand for
  // another user of the same computer.
  const std::string other = "00000000-0000-4000-8000-000000000001";
  auto mine = *account::account_attachments(data_root(), id);
  auto theirs = *account::account_attachments(data_root(), other);
  // The paths are made relative because the directory helper writes below its own root.
  dir_.write(std::filesystem::relative(mine / "a1" / "metadata.json", dir_.path()), "{}");
  dir_.write(std::filesystem::relative(theirs / "b1" / "metadata.json", dir_.path()), "{}");
  dir_.write("subscription-cloud/subscription-" + other + ".db", "x");

  // The confirmation is compared exactly: neither lower case nor a leading space is accepted. The
  // successful deletion afterwards shows that both refusals left the sign-in alone.
  EXPECT_EQ(delete_account(*state_, "delete").error(), "confirmation_required");
  EXPECT_EQ(delete_account(*state_, " DELETE").error(), "confirmation_required");
  auto deleted = delete_account(*state_, "DELETE");
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(json::dump(*deleted), R"({"deleted":true})");
  // SQLite may keep data in -wal, -shm and -journal files beside a database, so removing the main
  // file alone could leave account data on disk.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(data_root() / ("subscription-" + id + ".db" + suffix)));
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(theirs / "b1" / "metadata.json"));
  EXPECT_TRUE(std::filesystem::exists(data_root() / ("subscription-" + other + ".db")));
  EXPECT_EQ(installed_account_id(*state_).error(), "login_required");
  EXPECT_EQ(credstore::shared()->load(), std::nullopt);
  EXPECT_EQ(account(*state_).error(), "login_required");
}

// A slow request of account X answers only after the user signed in as Y:
// what it reports is X's, so Y stays signed in with its files (only a
// deletion takes X's files), and a refused X token is never retried with
// Y's (a retried deletion would delete Y). Y's sign-in comes after a
// sign-out, or straight over X with the request made in the moment when Y's
// sign-in has raised the generation but X's token is still the installed one.
TEST_F(SignIn, ALateAnswerTouchesOnlyTheAccountItWasFor) {
  enum class Order { SignOutThenIn, SignInWhileTheRequestBinds };
  enum class XFiles { Purged, Untouched };
  // One late answer: the path and reply to script, the command that asks for it, and the result
  // expected. Seven rows, run in two orders, make 14 runs.
  struct Case {
    const char* name;
    const char* path;
    devservice::ScriptedReply reply;
    std::function<Coded<json::Value>(app::AgentRuntime&)> call;
    const char* want;  // the call's answer, dumped, or its error
    XFiles x_files;
  };
  // Both replies have status 401; the error type tells them apart. A replaced session ends the
  // matching sign-in, while a plain refusal leads to a refresh and a retry if the sign-in is still
  // the same.
  const auto refused = devservice::ScriptedReply::json(401, R"({"error":{"type":"unauthorized"}})");
  const auto replaced =
      devservice::ScriptedReply::json(401, R"({"error":{"type":"session_replaced"}})");
  const Case cases[] = {
      {"account_deleted_answer", "/v1/account/context-window",
       devservice::ScriptedReply::json(410, R"({"error":{"type":"account_deleted"}})"),
       [](app::AgentRuntime& s) { return context_window(s); }, "account_deleted", XFiles::Purged},
      {"successful_delete", "/v1/account",
       devservice::ScriptedReply::json(200, R"({"deleted":true})"),
       [](app::AgentRuntime& s) { return delete_account(s, "DELETE"); }, R"({"deleted":true})",
       XFiles::Purged},
      {"replaced_answer", "/v1/account/context-window", replaced,
       [](app::AgentRuntime& s) { return context_window(s); }, "session_replaced",
       XFiles::Untouched},
      {"replaced_delete", "/v1/account", replaced,
       [](app::AgentRuntime& s) { return delete_account(s, "DELETE"); }, "session_replaced",
       XFiles::Untouched},
      {"refused_read", "/v1/account/context-window", refused,
       [](app::AgentRuntime& s) { return context_window(s); }, "login_required", XFiles::Untouched},
      {"refused_save", "/v1/account/context-window", refused,
       [](app::AgentRuntime& s) { return save_context_window(s, 100000); }, "login_required",
       XFiles::Untouched},
      {"refused_delete", "/v1/account", refused,
       [](app::AgentRuntime& s) { return delete_account(s, "DELETE"); }, "login_required",
       XFiles::Untouched},
  };
  for (const auto& c : cases) {
    for (Order order : {Order::SignOutThenIn, Order::SignInWhileTheRequestBinds}) {
      const std::string run =
          std::string(c.name) + (order == Order::SignOutThenIn ? "-out-in" : "-in-over");
      SCOPED_TRACE(run);
      // Addresses contain the case and the order, so no run meets an account that an earlier run
      // deleted or signed out.
      const std::string x_mail = "x-" + run + "@example.com";
      const std::string y_mail = "y-" + run + "@example.com";
      sign_in(x_mail);
      const auto x = *service_.accounts().user_id(x_mail);
      std::promise<void> answer_now;
      auto reply = c.reply;
      // The service holds this reply until the promise is fulfilled, so the test decides when the
      // answer arrives and needs no timed delay. The row's reply is copied first because the
      // second order uses it again.
      reply.release = answer_now.get_future().share();
      service_.script().push(c.path, reply);
      Coded<json::Value> late;
      std::thread slow;
      // The request is sent (its token and sign-in bound) once its held reply
      // is taken from the script.
      auto send_request = [&] {
        // The thread writes to a local of this iteration, so it has to be joined before the
        // iteration ends.
        slow = std::thread([&] { late = c.call(*state_); });
        EXPECT_TRUE(wait_until([&] { return service_.script().pending(c.path) == 0; }));
      };
      if (order == Order::SignOutThenIn) {
        send_request();
        ASSERT_TRUE(logout(*state_).has_value());
      } else {
        // The hook runs inside Y's login_verify, which puts the request exactly between the raised
        // generation and the new token. It goes out with X's token.
        after_login_raise_for_tests(send_request);
      }
      sign_in(y_mail);
      const auto y = *service_.accounts().user_id(y_mail);
      // Released once Y is fully signed in, so that whatever the answer triggers runs against Y's
      // state.
      answer_now.set_value();
      // In the second order the thread exists only if the hook ran. This check catches a hook that
      // was not called, where join() would throw.
      ASSERT_TRUE(slow.joinable());
      slow.join();

      EXPECT_EQ(late ? json::dump(*late) : late.error(), c.want);
      // The refused rows depend on this too: recover_rejected_token sees another sign-in number
      // and hands back no token, so the call ends with login_required instead of being repeated as
      // Y.
      EXPECT_EQ(installed_account_id(*state_), y);
      EXPECT_TRUE(token().has_value());
      EXPECT_TRUE(account(*state_).has_value());  // still signed in, no reason left behind
      EXPECT_TRUE(std::filesystem::exists(data_root() / ("subscription-" + y + ".db")));
      if (c.x_files == XFiles::Purged)
        EXPECT_FALSE(std::filesystem::exists(data_root() / ("subscription-" + x + ".db")));
      // Signs Y out so that the next run starts with nobody signed in.
      ASSERT_TRUE(logout(*state_).has_value());
    }
  }
}

// A sign-in as Y that fails leaves X signed in: X's own deletion still ends
// X's sign-in afterwards.
TEST_F(SignIn, AfterAFailedSignInOverItTheAccountsDeletionStillSignsItOut) {
  sign_in("ka@example.com");
  const auto x = *service_.accounts().user_id("ka@example.com");
  ASSERT_TRUE(login_start("kb@example.com", "en").has_value());
  // Hits the account request of the second login, after its code was accepted, so the sign-in
  // fails at a late step.
  service_.script().push("/v1/account", devservice::ScriptedReply::json(503, "{}"));
  EXPECT_EQ(login_verify(*service_.accounts().code_for("kb@example.com"), *state_).error(),
            "service_unavailable");
  EXPECT_EQ(installed_account_id(*state_), x);

  // The deletion answer now goes to X's own request. It has to be recognised as the current
  // sign-in's, although another login was attempted in between.
  service_.script().push(
      "/v1/account/context-window",
      devservice::ScriptedReply::json(410, R"({"error":{"type":"account_deleted"}})"));
  EXPECT_EQ(context_window(*state_).error(), "account_deleted");
  EXPECT_FALSE(token().has_value());
  EXPECT_EQ(installed_account_id(*state_).error(), "login_required");
  EXPECT_FALSE(std::filesystem::exists(data_root() / ("subscription-" + x + ".db")));
}

// The account is deleted while an image import for it runs: the import holds
// the attachment gate from taking the account's scope to writing the picture.
// The purge waits for it, so the picture does not outlive the account.
TEST_F(SignIn, DeletingTheAccountWaitsForAnImportInProgress) {
  sign_in("im@example.com");
  // The id and the folder are looked up first, since the service may no longer know the account
  // once it is deleted.
  const auto id = *service_.accounts().user_id("im@example.com");
  const auto folder = *account::account_attachments(data_root(), id);
  // The test plays the importer by holding the gate itself.
  std::unique_lock import(attachments::gate());
  std::atomic<bool> deletion_over{false};
  // The explicit launch policy matters: a deferred task would not start until get(), and the loop
  // below would wait forever.
  auto deleted = std::async(std::launch::async, [&] {
    auto out = delete_account(*state_, "DELETE");
    // Set after the deletion returns, so the loop also ends when the deletion did not wait. The
    // final check on the folder then fails instead of the test hanging.
    deletion_over.store(true);
    return out;
  });
  // Either the deletion waits for the gate, or it is over without waiting.
  while (attachments::gate_waiters() == 0 && !deletion_over.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string picture = "11111111-1111-4111-8111-111111111111/prepared";
  // Written while the deletion is waiting at the gate. Had the purge already gone through the
  // folder, this would create it again.
  dir_.write(std::filesystem::relative(folder / picture, dir_.path()), "png bytes");
  import.unlock();
  // Must come after the gate is released, because the deletion cannot finish while the test holds
  // it.
  auto out = deleted.get();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the picture outlived its account";
}

// The reason for a forced sign-out is remembered for the next account() call and used up by it;
// later calls report a plain login_required.
TEST_F(SignIn, ForcedSignOutsAreReportedOnce) {
  sign_in("gi@example.com");
  service_.script().push(
      "/v1/account/context-window",
      devservice::ScriptedReply::json(410, R"({"error":{"type":"account_deleted"}})"));
  EXPECT_EQ(context_window(*state_).error(), "account_deleted");
  EXPECT_EQ(account(*state_).error(), "account_deleted");  // the remembered reason
  EXPECT_EQ(account(*state_).error(), "login_required");

  sign_in("gi@example.com");
  service_.accounts().replace_sessions("gi@example.com");
  // Here account() meets the refusal itself, so it reports the reason directly and leaves nothing
  // for the following call to repeat.
  EXPECT_EQ(account(*state_).error(), "session_replaced");
  EXPECT_EQ(account(*state_).error(), "login_required");
  auto record = credstore::shared()->load();
  ASSERT_TRUE(record.has_value());  // the e-mail stays for the next sign-in
  EXPECT_EQ(record->email, "gi@example.com");
  // The refresh token is of no use once the sessions were replaced, so the record keeps the
  // address without it.
  EXPECT_EQ(record->refresh_token, std::nullopt);
}

// Nothing secret may reach a log, an error text, a trace or a stored file.
TEST_F(SignIn, TokensAndCodesStayOutOfLogsErrorsAndFiles) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  std::vector<std::string> texts;
  // Generic because the commands return different value types. It keeps error texts; successful
  // values that are worth searching are added by hand.
  auto note = [&](const auto& result) {
    if (!result) texts.push_back(result.error());
  };
  // Long codes: a six-digit one could turn up in a database file by chance.
  service_.accounts().options().code_length = 16;
  note(login_verify("000000", *state_));
  sign_in("hu@example.com");
  note(login_verify("9999999999999999", *state_));
  {
    std::lock_guard lock(auth_session().mutex);
    // Forces a real refresh on the next call, so the search below also covers a rotated refresh
    // token.
    auth_session().value->access_expires_at = Clock::now();
  }
  note(fresh_token(*state_, Force::No));
  note(refresh_login(*state_));
  texts.push_back(json::dump(*account(*state_)));
  // The 401 sends account() into token recovery, and the 503 replies make the refresh there fail.
  // This exercises error texts produced while both tokens are in use.
  service_.script().push("/v1/account", devservice::ScriptedReply::json(401, "{}"));
  service_.script().push("/v1/auth/refresh", devservice::ScriptedReply::json(503, "{}"));
  service_.script().push("/v1/auth/refresh", devservice::ScriptedReply::json(503, "{}"));
  note(account(*state_));
  texts.push_back(json::dump(restore_login(*state_)));
  note(logout(*state_));
  note(account(*state_));
  // The capture ends here, after the last command, so that output from all the calls above is
  // searched.
  texts.push_back(testing::internal::GetCapturedStdout());
  texts.push_back(testing::internal::GetCapturedStderr());

  // Every secret the service saw: codes, access and refresh tokens.
  std::vector<std::string> secrets;
  for (const auto& r : service_.requests()) {
    // Seven characters are cut off: the length of "Bearer " before the token.
    if (auto a = r.headers.find("authorization"); a != r.headers.end())
      secrets.push_back(a->second.substr(7));
    // Parsing without exceptions turns an empty or non-JSON body into a value that is not an
    // object, which is then skipped.
    auto body = json::Value::parse(r.body, nullptr, false);
    if (!body.is_object()) continue;
    for (const char* key : {"code", "refreshToken"})
      if (body.contains(key) && body[key].is_string()) secrets.push_back(body[key]);
  }
  // Guards against passing for the wrong reason: with no secrets collected, the search below would
  // succeed without checking anything.
  ASSERT_GE(secrets.size(), 6u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
    if (entry.is_regular_file()) texts.push_back(read_file(entry.path()));
  for (const auto& secret : secrets) {
    // An empty string is found in every text, and a very short one could match by accident, so the
    // length is checked before the search.
    ASSERT_GE(secret.size(), 6u);
    for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace zarn::commands::subscription
