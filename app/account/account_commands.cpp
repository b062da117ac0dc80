/*
 * Sends the account commands to the service and hands back its JSON or a code text. The reads and
 * the save leave the token to authenticated_request, and the two commands on "/v1/account" also
 * pass through gate_answer. Deletion handles the bearer itself, because a rejected one may be
 * replaced once and the local sign-out must name the sign-in the token came from.
 */
#include "app/account/account_commands.hpp"

#include "app/account/profile.hpp"

namespace zarn::commands::subscription {

Coded<json::Value> account(app::AgentRuntime& state) {
  return gate_answer(authenticated_request(state, "/v1/account", std::nullopt, Force::No));
}

Coded<json::Value> refresh_login(app::AgentRuntime& state) {
  return gate_answer(authenticated_request(state, "/v1/account", std::nullopt, Force::Yes));
}

Coded<json::Value> context_window(app::AgentRuntime& state) {
  return authenticated_request(state, "/v1/account/context-window", std::nullopt, Force::No);
}

Coded<json::Value> save_context_window(app::AgentRuntime& state, std::uint32_t total_limit_tokens) {
  json::Value body = json::Value::object();
  body["totalLimitTokens"] = total_limit_tokens;
  return authenticated_request(state, "/v1/account/context-window", body, Force::No);
}

Coded<json::Value> delete_account(app::AgentRuntime& state, std::string_view confirm) {
  // The comparison is exact, so "delete" ends here before a token is fetched.
  if (confirm != "DELETE") return std::unexpected(std::string("confirmation_required"));
  auto token = bound_token(state, Force::No);
  if (!token) return std::unexpected(token.error());
  const json::Value body = {{"confirm", "DELETE"}};
  std::string bearer = token->token;
  // At most two requests go out: only a first login_required renews the bearer and loops, and
  // every other path returns.
  for (int attempt = 0;; ++attempt) {
    auto answer =
        account::request_with(account::service_base_url(), "/v1/account", "DELETE", body, bearer);
    if (answer) {
      // Local sign-out needs an object whose "deleted" is boolean true; {} or {"deleted": 1} gives
      // invalid_service_response and leaves the sign-in alone.
      auto deleted = answer->is_object() ? answer->find("deleted") : answer->end();
      if (!answer->is_object() || deleted == answer->end() || !deleted->is_boolean() ||
          !deleted->get<bool>())
        return std::unexpected(std::string("invalid_service_response"));
      (void)sign_out_local(state, token->sign_in);
      return json::Value{{"deleted", true}};
    }
    const std::string code = answer.error();
    if (code == "login_required") {
      if (attempt > 0) return std::unexpected(code);
      auto recovered = recover_rejected_token(state, bearer, token->sign_in.generation);
      if (!recovered) return std::unexpected(recovered.error());
      // An empty value inside a successful answer means no replacement token.
      if (!*recovered) return std::unexpected(std::string("login_required"));
      bearer = **recovered;
      continue;
    }
    if (code == "session_replaced") {
      end_replaced_session(state, token->sign_in.generation);
      return std::unexpected(code);
    }
    if (code == "account_deleted") {
      if (sign_out_local(state, token->sign_in)) note_sign_out("account_deleted");
      return std::unexpected(code);
    }
    return std::unexpected(code);
  }
}

}  // namespace zarn::commands::subscription
