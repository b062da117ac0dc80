/*
 * Runs the sign-in commands from start to finish against a local development service. Requests
 * pass through the dispatcher to the account functions, and the replies are captured as a success
 * flag with JSON text or an error code. The steps depend on their order: refusals while signed
 * out, then login, account calls and logout, and finally the signed-out refusal again.
 */
#include "app/commands/subscription.hpp"

#include <gtest/gtest.h>

#include "app/account/credstore.hpp"
#include "app/account/service_request.hpp"
#include "app/account/sign_in_state.hpp"
#include "app/commands/testing/inline_host.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/schema.hpp"
#include "app/llm/client.hpp"
#include "devservice/service.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::commands::subscription {
namespace {

// Through the dispatcher as the window calls them, with no Secret Service:
// the sign-in holds for this run only and nothing is written to disk.
TEST(SubscriptionCommands, SignInReadAndSignOutThroughTheDispatcher) {
  devservice::DevService service{devservice::Options{}};
  // The service has to be running before its base URL is read on the next line.
  ASSERT_TRUE(service.start().has_value());
  account::ScopedServiceUrl url(service.base_url());
  credstore::ScopedStore no_store(std::make_shared<credstore::Unavailable>());
  // Called at both ends of the test, so that a sign-in held in memory does not pass from one test
  // to another.
  reset_for_tests();
  fixtures::TempDir dir;

  testing::InlineHost host;
  host.state = std::make_shared<app::AppState>();
  host.state->data_root = dir.path();
  host.state->db = std::make_shared<app::Journal>();
  host.state->db->connection = std::make_unique<safety::journal::Connection>(
      std::move(*safety::journal::schema::init_db((dir.path() / "journal.db").string())));
  host.state->orchestrator = std::make_shared<app::OrchestratorSlot>();
  host.state->orchestrator->llm = std::make_shared<agent::llm_client::LlmClient>();
  host.state->pending_approvals = std::make_shared<app::PendingApprovals>();
  host.state->cancel_requested = std::make_shared<std::atomic<bool>>(false);

  Dispatcher d;
  register_subscription_commands(d);
  // Runs one command and returns what its reply delivered. The reply writes to `out` by reference,
  // which works because InlineHost runs spawned tasks on this thread and the answer is there when
  // dispatch returns; a host answering later would write to a variable that is gone.
  auto call = [&](std::string name, json::Value args) {
    std::pair<bool, std::string> out;
    shell::Reply reply([&out](bool ok, std::string payload) { out = {ok, std::move(payload)}; });
    EXPECT_TRUE(d.dispatch(host, shell::Invocation{name, std::move(args), reply})) << name;
    return out;
  };
  using P = std::pair<bool, std::string>;
  const json::Value none = json::Value::object();

  // Having no login to restore is a normal answer, not an error.
  EXPECT_EQ(call("subscription_restore_login", none),
            (P{true, R"({"signedIn":false,"email":null})"}));
  EXPECT_EQ(call("subscription_login_start", {{"email", "nope"}}), (P{false, "invalid_email"}));
  // The refused start above left no login pending, so the code is not even compared.
  EXPECT_EQ(call("subscription_login_verify", {{"code", "123456"}}),
            (P{false, "no_pending_login"}));
  EXPECT_EQ(call("subscription_account", none), (P{false, "login_required"}));
  // The confirmation is checked before the sign-in: still signed out, this call reports the wrong
  // confirmation and not login_required.
  EXPECT_EQ(call("subscription_delete_account", {{"confirm", "delete"}}),
            (P{false, "confirmation_required"}));

  auto started = call("subscription_login_start", {{"email", "Ida@Example.com"}, {"locale", "es"}});
  ASSERT_TRUE(started.first) << started.second;
  EXPECT_EQ(started.second, R"({"deliveryUnknown":false,"codeLength":6,"expiresInSeconds":600,)"
                            R"("resendAfterSeconds":30,"maxAttempts":5,"resumed":false})");
  // Takes the code straight from the service in place of a mail. The login began with mixed case,
  // yet the account is found under the lower-case address.
  const auto code = *service.accounts().code_for("ida@example.com");
  EXPECT_EQ(call("subscription_login_verify", {{"code", code}}), (P{true, "null"}));
  auto account = call("subscription_account", none);
  ASSERT_TRUE(account.first) << account.second;
  EXPECT_EQ(json::Value::parse(account.second)["email"], "ida@example.com");
  auto saved =
      call("subscription_save_context_window", json::Value::parse(R"({"totalLimitTokens":65536})"));
  ASSERT_TRUE(saved.first) << saved.second;
  EXPECT_EQ(json::Value::parse(saved.second)["totalLimitTokens"], 65536);
  EXPECT_TRUE(call("subscription_refresh_login", none).first);
  EXPECT_EQ(call("subscription_logout", none), (P{true, "null"}));
  EXPECT_EQ(call("subscription_account", none), (P{false, "login_required"}));
  // Even after a full login and logout no credential record was left in the data folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / credstore::kRecordFile));
  reset_for_tests();
}

}  // namespace
}  // namespace zarn::commands::subscription
