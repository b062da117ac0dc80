/*
 * Carries a tool call from lookup to masked output. execute_tool cleans and validates the input,
 * refuses calls on credential stores and forbidden shell lines, and for a call that needs approval
 * settles a reason, a plan and the user's answer before the tool runs. request_approval blocks the
 * calling thread on a future, while the answer arrives through the shared pending-approvals map.
 * Three forms of the input exist side by side: `cleaned` fits the schema, `gate` may add a session
 * secret, and `run` may add what the plan contributes. One cancel flag reaches both the question
 * and the running tool.
 */
#include "app/agent/tool_execution.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "app/agent/approval_reason.hpp"
#include "app/agent/events.hpp"
#include "app/agent/orchestrator.hpp"
#include "app/agent/running_step.hpp"
#include "app/journal/changes.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/step_marks.hpp"
#include "app/llm/prompts.hpp"
#include "app/llm/protocol_text.hpp"
#include "app/tools/tool_schema.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/policy/allow/planner.hpp"
#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/policy/line/work_budget.hpp"
#include "zarn-tools/policy/tool_input/tool_input_check.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::agent {
namespace {

// 0 until start-up has read the setting.
std::atomic<std::uint32_t>& timeout_cell() {
  static std::atomic<std::uint32_t> seconds{0};
  return seconds;
}

constexpr std::string_view kDenied =
    "Action denied by user: the user chose No in the approval dialog, so nothing was changed. "
    "That is their own decision, not an error and not a dialog that failed to show: do not retry "
    "the same step and do not ask the user to press Allow.";

constexpr std::string_view kReasonRefusal =
    "Not run: `{}` needs a `reason` that tells the user in one plain sentence what will change "
    "(for example the item and roughly how much), but it was empty or a placeholder. Call it "
    "again with a real reason.";
constexpr std::string_view kReadReasonRefusal =
    "Not run: `{}` needs a `reason` that tells the user in one plain sentence why you need to "
    "read this file, but it was empty or a placeholder. Call it again with a real reason.";

// Keeps the part before the first separator: "de-DE" and "de_DE" both give "de". Without a
// separator the cut is npos and the whole text is kept.
std::string language_of(const std::optional<std::string>& locale) {
  if (!locale) return "en";
  auto cut = locale->find_first_of("-_");
  return locale->substr(0, cut);
}

// Works on its own copy, so the caller's input keeps the secret for the run. Use it for whatever
// goes to the window or into an event.
json::Value without_secret(json::Value input) {
  if (input.is_object()) input.erase("__secret_value__");
  return input;
}

// The turn's cancel flag as a stop request for the tool that runs: the Stop
// button and the deletion of the chat set the flag, and a command the tool
// started must end then, not when it is done. The flag is tested at once and
// then every 25 ms, as the model requests test it.
class CancelWatch {
 public:
  // A flag that is already set stops the token at once and starts no thread, so the tool gets a
  // stopped token from its very first look. The flag is held by reference and must outlive the
  // watch.
  explicit CancelWatch(const std::atomic<bool>& cancel) : cancel_(cancel) {
    if (cancel_.load()) {
      source_.request_stop();
      return;
    }
    watcher_ = std::jthread([this](std::stop_token done) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      while (!done.stop_requested()) {
        if (cancel_.load()) {
          source_.request_stop();
          return;
        }
        // The predicate is constantly false, so the wait ends after 25 ms or as soon as the thread
        // itself is asked to stop. The second case lets the destructor join without sitting out
        // the interval.
        wake.wait_for(lock, done, std::chrono::milliseconds(25), [] { return false; });
      }
    });
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  const std::atomic<bool>& cancel_;
  std::stop_source source_;
  std::jthread watcher_;  // declared last: stopped and joined first
};

}  // namespace

// A setting that cannot be read leaves the stored value as it was and hands the error text to the
// caller.
std::expected<void, std::string> init_settings(const env::Lookup& lookup) {
  auto seconds = env::read_setting(lookup, kApprovalTimeoutSetting);
  if (!seconds) return std::unexpected(seconds.error());
  timeout_cell().store(*seconds);
  return {};
}

// While the cell holds 0 the environment is read again on each call and the result is not stored.
// A setting that fails to read here gives the default instead of an error.
std::uint32_t approval_timeout() {
  auto seconds = timeout_cell().load();
  if (seconds != 0) return seconds;
  auto read = env::read_setting(env::environment, kApprovalTimeoutSetting);
  return read ? *read : kApprovalTimeoutSetting.default_value;
}

void set_approval_timeout_for_testing(std::uint32_t seconds) { timeout_cell().store(seconds); }

namespace orchestrator::tools {
std::string denied_note(std::string_view reply_language) {
  if (reply_language == "en") return std::string(kDenied);
  return fmt::format("{} Answer in {} from here on.", kDenied,
                     prompts::language_label(reply_language));
}
}  // namespace orchestrator::tools

// Drops the "__" members of the top level, so a caller's input cannot bring its own
// "__secret_value__"; execute_tool adds that key afterwards. Nested objects are copied as they
// are, and an input that is not an object is returned unchanged.
json::Value strip_internal_keys(const json::Value& input) {
  if (!input.is_object()) return input;
  json::Value cleaned = json::Value::object();
  for (auto it = input.begin(); it != input.end(); ++it) {
    if (it.key().starts_with("__")) continue;
    cleaned[it.key()] = it.value();
  }
  return cleaned;
}

std::string mask_session_secrets(std::string text,
                                 const std::map<std::string, std::string>& secrets) {
  for (const auto& [name, value] : secrets) {
    // An empty value would match at every position, and the loop below would insert markers
    // without end.
    if (value.empty()) continue;
    // The search resumes after the 10 characters of "[REDACTED]", so a value that occurs in the
    // marker is not replaced again. With the value "abc", "k=abc;abc" is matched at 2, then
    // searched from 12 and matched at 13.
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + 10))
      text.replace(at, value.size(), "[REDACTED]");
  }
  return text;
}

namespace orchestrator {

// Returns true for a Yes and false for a No, a stop, a time-out or a reply that was dropped. It
// blocks for up to approval_timeout() seconds, so no lock needed to deliver the answer may be held
// by the caller.
Result<bool> Orchestrator::request_approval(Emitter& emitter, std::string_view session_id,
                                            std::string_view tool_name,
                                            std::string_view description,
                                            const json::Value& parameters, std::string_view reason,
                                            std::string_view recovery,
                                            const std::optional<zarn::tools::ApprovalFile>& file,
                                            bool admin_password) {
  std::string id = uuid::new_v4();
  std::promise<bool> reply;
  // The future has to be taken here, because the promise moves into the map below.
  auto answer = reply.get_future();
  json::Ordered request = json::Ordered::object();
  request["approval_id"] = id;
  request["tool_name"] = tool_name;
  request["description"] = description;
  request["parameters"] = json::Ordered::parse(json::dump(parameters));
  request["reason"] = reason;
  request["recovery"] = recovery;
  if (file) request["file"] = file->to_json();
  if (admin_password) request["admin_password"] = true;
  {
    std::lock_guard lock(pending_approvals_->mutex);
    // A stop sets the flag before it answers the waiting questions under
    // this lock: a question asked after that answer would wait for the user,
    // with the chat's deletion or the Stop waiting behind it.
    if (cancel_requested_->load()) return false;
    // Reply and question are stored under one lock and before the event goes out. An answer can
    // come as soon as the window has the event, and it must find its entry.
    pending_approvals_->replies.insert_or_assign(id, std::move(reply));
    pending_approvals_->asked.insert_or_assign(
        id, app::AskedQuestion{std::string(session_id), request});
  }
  // The question is kept for a window loaded again only while this call
  // waits for its answer, however the wait ends.
  struct Forget {
    app::PendingApprovals& pending;
    const std::string& id;
    // Takes the mutex itself, so it must not run while this function holds it; the locks above and
    // below therefore live in blocks of their own. `id` is declared earlier and is still alive
    // here.
    ~Forget() {
      std::lock_guard lock(pending.mutex);
      pending.asked.erase(id);
    }
  } forget{*pending_approvals_, id};
  emitter.emit("approval-request", request);

  auto seconds = approval_timeout();
  if (answer.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) {
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return false;  // the entry went without an answer
    }
  }
  {
    std::lock_guard lock(pending_approvals_->mutex);
    // If the promise is still here and unanswered, erasing it breaks it. The future then becomes
    // ready with an error, which the check below catches and treats as no answer.
    pending_approvals_->replies.erase(id);
  }
  // An answer may have slipped in between the wait and the removal.
  if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      // A late Yes still counts. A late No falls through and is reported as a time-out, with the
      // same result for the caller.
      if (answer.get()) return true;
    } catch (const std::future_error&) {
    }
  }
  emit_debug(emitter, "approval_timeout",
             fmt::format("Approval for {} timed out after {} seconds", tool_name, seconds),
             json::Value{{"approval_id", id}, {"tool_name", tool_name}});
  json::Ordered timeout = json::Ordered::object();
  timeout["approval_id"] = id;
  emitter.emit("approval-timeout", timeout);
  return false;
}

// Refusals and a user's No come back as ordinary text that says what to do next. The error side is
// kept for an unknown tool, a failed approval request and a tool that failed.
Result<std::string> Orchestrator::execute_tool(Emitter& emitter, std::string_view session_id,
                                               std::string_view tool_name,
                                               const json::Value& input) {
  // 1. Lookup.
  const zarn::tools::Tool* tool = tool_router_.find(tool_name);
  if (tool == nullptr) {
    std::vector<std::string> names;
    for (const auto& t : tool_router_.tools()) names.emplace_back(t->name());
    // Added by hand, so that the message also offers this name beside the router's tools.
    names.emplace_back("read_tool_result");
    return fail(protocol_text::unknown_tool_message(tool_name, names));
  }
  const Session* session = get_session(session_id);
  std::map<std::string, std::string> no_secrets;
  // A session that is not found does not end the call: it goes on with no secrets to mask, no
  // locale and English as the reply language.
  const auto& secrets = session != nullptr ? session->secrets : no_secrets;
  std::optional<std::string> locale = session != nullptr ? session->locale : std::nullopt;
  std::string reply_language =
      session != nullptr && session->reply_language ? *session->reply_language : "en";
  const std::string name(tool_name);

  // 2. Cleaning; 3. schema.
  json::Value cleaned = strip_internal_keys(input);
  // Checked after the cleaning, so a "__" member at the top level cannot make an otherwise fitting
  // call fail.
  if (auto problem = tool_schema::validate_call(tool->input_schema(), cleaned)) {
    emit_debug(emitter, "tool_input_invalid", fmt::format("{} input did not fit its schema", name),
               json::Value{{"name", name}, {"problem", *problem}});
    return fmt::format("Not run: {} Call `{}` again with values that fit.", *problem, name);
  }
  // 4. The session secret reaches write_secret only.
  json::Value gate = cleaned;
  if (name == "write_secret" && gate.is_object() && gate.contains("secret_name") &&
      gate["secret_name"].is_string()) {
    // From here on `gate` can hold the secret, so what is shown or logged from it has to pass
    // through without_secret.
    if (auto secret = get_secret(session_id, gate["secret_name"].get<std::string>()))
      gate["__secret_value__"] = *secret;
  }
  // The line of a shell call: every question below asks about it in one
  // judgement, so it is read once and they share one budget of work.
  std::optional<std::string> command;
  if (name == "shell_run" && gate.is_object() && gate.contains("command") &&
      gate["command"].is_string())
    command = gate["command"].get<std::string>();
  std::optional<zarn::tools::work_budget::Judgement> judging;
  if (command) judging.emplace(*command);
  // 5. Credential stores.
  if (auto blocked = zarn::tools::sensitive::tool_input_violation(name, gate)) {
    emit_debug(emitter, "sensitive_path_blocked",
               fmt::format("Blocked {} on a credential store", name), json::Value{{"name", name}});
    return *blocked;
  }
  // 6. Tier; 7, 8. shell gates.
  auto tier = tool->safety_tier_for_input(gate);
  // These gates come before the approval, so a refused line never reaches the user and no Yes can
  // override the refusal. A line that is both forbidden and a plain file read gets the hard
  // refusal, as that is tested first.
  if (command) {
    if (auto refused =
            zarn::tools::safety::hard_denied(*command, zarn::tools::safety::home_dir())) {
      emit_debug(emitter, "safety_gate", "Refused shell_run [hard_deny]",
                 json::Value{{"name", name}, {"command", *command}, {"gate", "hard_deny"}});
      return *refused;
    }
    if (auto steer = zarn::tools::shell_policy::steer_to_read_tool(
            *command, zarn::tools::shell_policy::Os::MacOs)) {
      emit_debug(emitter, "shell_read_steered", "Pointed a shell file read at the read tool",
                 json::Value{{"name", name}, {"command", *command}});
      return *steer;
    }
  }
  // The tool's own checks before the user is asked: a call they refuse
  // gets the same answer after a Yes, so asking would only mislead.
  std::optional<Result<zarn::tools::ToolResult>> early;
  if (tier == zarn::tools::SafetyTier::NeedsApproval) early = tool->check_input(gate);
  // 9. Run input.
  json::Value run = gate;
  // The reason the user approved, once the call may run.
  std::optional<std::string> approved;
  // A result from the tool's own check skips the whole approval part and later stands in for the
  // run, so the tool is not executed. Calls of other tiers skip this part too, but do run.
  if (!early && tier == zarn::tools::SafetyTier::NeedsApproval) {
    // 10. Reason.
    std::string reason;
    if (gate.is_object() && gate.contains("reason") && gate["reason"].is_string())
      reason = std::string(env::trim_unicode_space(gate["reason"].get_ref<const std::string&>()));
    // Refusals are remembered for each pair of session and tool. A first call without a usable
    // reason sets the entry to 1 and is refused; a second one finds 1 and goes on with a fallback
    // reason, so the exchange cannot loop. A usable reason erases the entry, and the next bad one
    // is refused again.
    std::string key = fmt::format("{}:{}", session_id, name);
    if (!approval_reason::unusable_reason(reason)) {
      std::lock_guard lock(reason_refusals_->mutex);
      reason_refusals_->map.erase(key);
    } else {
      std::lock_guard lock(reason_refusals_->mutex);
      auto [it, inserted] = reason_refusals_->map.try_emplace(key, 0);
      if (it->second == 0) {
        it->second = 1;
        emit_debug(emitter, "approval_reason_rejected",
                   fmt::format("{} had no usable reason", name),
                   json::Value{{"name", name}, {"reason", reason}});
        // The text is chosen at run time, so fmt cannot check it while compiling; both texts take
        // exactly one argument, the tool's name.
        return fmt::format(
            fmt::runtime(name == "mac_read_file" ? kReadReasonRefusal : kReasonRefusal), name);
      }
      std::optional<std::string_view> tag;
      if (locale) tag = *locale;
      reason = approval_reason::fallback_reason(name, gate, tag);
    }
    // 11. Plan.
    auto plan = tool->prepare_approval(gate);
    std::string shown = reason;
    if (plan) {
      const auto& note = plan->note_for(language_of(locale));
      if (!note.empty()) shown = approval_reason::join_reason_and_note(reason, note);
      // The plan's additions go into `run` alone and replace members of the same name. The
      // question and the events are built from `gate` and do not show them.
      if (run.is_object() && plan->input_additions.is_object())
        for (auto it = plan->input_additions.begin(); it != plan->input_additions.end(); ++it)
          run[it.key()] = it.value();
    }
    // 12. Skip and remembered.
    bool ask = true;
    // The plan's own skip is tested first. Otherwise an earlier approval counts if it was given in
    // this session for the same key; another session is asked anew.
    if (plan && plan->skip_prompt) ask = false;
    if (ask && plan && plan->remember_key) {
      std::lock_guard lock(remembered_approvals_->mutex);
      if (remembered_approvals_->pairs.contains({std::string(session_id), *plan->remember_key}))
        ask = false;
    }
    // 13. Ask.
    if (ask) {
      // Concerns shell lines alone; when true, the question carries "admin_password".
      bool admin = command && zarn::tools::shell_policy::is_mac_admin_command(*command);
      const auto recovery = tool->recovery_kind_for_input(gate);
      // Nothing is read while the user decides.
      judging.reset();
      auto yes = request_approval(emitter, session_id, name, tool->description(),
                                  without_secret(gate), shown, zarn::tools::to_string(recovery),
                                  plan ? plan->file : std::nullopt, admin);
      // A request that failed is passed on as an error and is not taken for a No.
      if (!yes) return std::unexpected(yes.error());
      if (!*yes) {
        emit_debug(emitter, "tool_denied", fmt::format("User denied {}", name),
                   json::Value{{"name", name}, {"input", without_secret(gate)}});
        return tools::denied_note(reply_language);
      }
    }
    // 14. Approved.
    if (plan && plan->remember_key) {
      // Also reached when no question was asked, so the pair may already be stored.
      std::lock_guard lock(remembered_approvals_->mutex);
      remembered_approvals_->pairs.emplace(std::string(session_id), *plan->remember_key);
    }
    emit_debug(
        emitter, "tool_approved", fmt::format("User approved {}", name),
        json::Value{{"name", name}, {"input", without_secret(gate)}, {"as_administrator", false}});
    // Set for a call that was let through without a question as well. It decides below whether the
    // step gets a journal mark and is shown as running.
    approved = shown;
  }
  // 15. Run.
  judging.reset();
  Result<zarn::tools::ToolResult> result = fail("");
  if (early) {
    result = std::move(*early);
  } else {
    // While an approved step runs, its chat holds a mark of it: should the
    // application end meanwhile, the chat says afterwards what became of it.
    std::optional<std::string> mark;
    if (approved) {
      std::string what = name;
      if (command) what = fmt::format("`{}`", zarn::tools::text::first_chars(*command, 200));
      // The lock ends with this block, so the journal is free for others while the tool runs,
      // however long that takes.
      std::lock_guard lock(db_->mutex);
      auto marked = safety::journal::step_marks::mark_running(
          safety::journal::db_of(*db_), session_id, mask_session_secrets(*approved, secrets),
          mask_session_secrets(what, secrets));
      if (marked) {
        mark = std::move(*marked);
      } else {
        // A mark that could not be written is no reason to hold back an approved step: it runs
        // without one, and the closing below is skipped.
        std::cerr << "[warn] " << marked.error().text() << "\n";
      }
    }
    // A window that opens this chat meanwhile shows the step running.
    std::optional<running_step::Running> running;
    if (approved)
      running.emplace(running_step::Step{std::string(session_id), name,
                                         running_step::target_of(gate), rfc3339::now_text()});
    CancelWatch watch(*cancel_requested_);
    // The tool gets `run`, the one form that holds the plan's additions.
    result = tool->execute_stoppable(run, watch.token());
    // Cleared as soon as the tool returns, so that the journal work below is not shown as a
    // running step.
    running.reset();
    if (mark) {
      // A step stopped on its way (Stop, a new chat) stays in its chat as
      // stopped; one that ended by itself leaves the telling to the turn.
      namespace marks = safety::journal::step_marks;
      auto& db = safety::journal::db_of(*db_);
      std::lock_guard lock(db_->mutex);
      // The token decides, not the tool's result: once a stop was requested, the mark is closed as
      // stopped even if the tool still returned successfully.
      auto closed = watch.token().stop_requested() ? marks::close_stopped(db, *mark)
                                                   : marks::clear(db, *mark);
      if (!closed) std::cerr << "[warn] " << closed.error().text() << "\n";
    }
  }
  if (!result) {
    // Error text can quote input or command output, so it goes through the same two passes as a
    // normal result: general redaction first, then this session's secrets by their exact value.
    return fail(
        mask_session_secrets(zarn::tools::redact::redact_secrets(result.error().text()), secrets));
  }
  // Reached for a successful result alone. The changes have already been made by now, so a failed
  // entry is just warned about and the remaining ones are still recorded.
  if (!result->changes.empty()) {
    std::lock_guard lock(db_->mutex);
    auto& db = safety::journal::db_of(*db_);
    for (const auto& change : result->changes) {
      if (auto recorded = safety::journal::changes::record_change(db, session_id, name, change);
          !recorded)
        std::cerr << "[warn] Failed to record change in journal: " << recorded.error().text()
                  << "\n";
    }
  }
  return mask_session_secrets(zarn::tools::redact::redact_secrets(result->output), secrets);
}

}  // namespace orchestrator
}  // namespace zarn::agent
