/*
 * Connects the sign-in and account commands to the dispatcher. A handler reads its arguments from
 * the Call, hands them to an account function, with the shared state where that function needs it,
 * and turns the result into an Answer. Nothing is kept here between calls. Restoring a login is
 * the one command without an error branch: its result is always wrapped as a value.
 */
#include "app/commands/subscription.hpp"

#include "app/account/account_commands.hpp"
#include "app/account/login.hpp"
#include "app/account/profile.hpp"

namespace zarn::commands::subscription {
namespace {

// The error goes out unchanged, so the caller sees a bare code such as invalid_email.
template <class T>
Answer to_answer(const Coded<T>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return Answer::value(*outcome);
}

// Success carries no value to wrap here, so it answers null. Being an ordinary function, this
// overload is preferred to the template above for Coded<void>.
Answer to_answer(const Coded<void>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return Answer::null();
}

}  // namespace

void register_subscription_commands(Dispatcher& d) {
  (void)d.add("subscription_login_start", [](Call& c) {
    return to_answer(login_start(c.text("email"), c.optional_text("locale")));
  });
  (void)d.add("subscription_login_resend",
              [](Call& c) { return to_answer(login_resend(c.optional_text("locale"))); });
  (void)d.add("subscription_login_verify",
              [](Call& c) { return to_answer(login_verify(c.text("code"), c.state())); });
  (void)d.add("subscription_restore_login",
              [](Call& c) { return Answer::value(restore_login(c.state())); });
  (void)d.add("subscription_logout", [](Call& c) { return to_answer(logout(c.state())); });
  (void)d.add("subscription_account", [](Call& c) { return to_answer(account(c.state())); });
  (void)d.add("subscription_refresh_login",
              [](Call& c) { return to_answer(refresh_login(c.state())); });
  (void)d.add("subscription_context_window",
              [](Call& c) { return to_answer(context_window(c.state())); });
  (void)d.add("subscription_save_context_window", [](Call& c) {
    return to_answer(
        save_context_window(c.state(), static_cast<std::uint32_t>(c.number("totalLimitTokens"))));
  });
  (void)d.add("subscription_delete_account",
              [](Call& c) { return to_answer(delete_account(c.state(), c.text("confirm"))); });
}

}  // namespace zarn::commands::subscription
