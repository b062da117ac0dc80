// The interface every agent tool implements, and the records of one tool
// call: its tier, the undo it will have, its result and its approval plan.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/contract/types.hpp"

namespace zarn::tools {

// How dangerous a call is; only NeedsApproval asks the user. Never serialised.
enum class SafetyTier : std::uint8_t { ReadOnly, SafeAction, NeedsApproval };

// "ReadOnly", "SafeAction", "NeedsApproval".
std::string_view to_string(SafetyTier tier);
// As to_string, and "unknown" for a call that names no registered tool.
std::string_view tier_text(std::optional<SafetyTier> tier);

// The undo a call's change will have, announced before the call runs.
enum class RecoveryKind : std::uint8_t { Auto, Guided, Unknown, None, ReadOnly };

// "auto", "guided", "unknown", "none", "read_only".
std::string_view to_string(RecoveryKind kind);

// What `execute` returns. `data` stays inside the application: a refusal
// carries {"error": code} there, the card tools their card payload.
struct ToolResult {
  std::string output;                 // handed to the model
  std::vector<ChangeRecord> changes;  // in the order made
  json::Value data;
};

// The file card of an approval question.
struct ApprovalFile {
  std::string name;
  std::uint64_t size_bytes = 0;

  // {"name", "size_bytes"} in this order.
  json::Ordered to_json() const;
};

// What a tool adds to its approval question.
struct ApprovalPlan {
  std::string note_en;
  std::string note_zh;
  std::string note_es;
  // Once approved, later calls of the session whose plans carry the same key
  // run without asking.
  std::optional<std::string> remember_key;
  std::optional<ApprovalFile> file;
  // Entries merged into the input `execute` receives (an entry replaces a key
  // of the same name). "__"-keys reach a tool only this way.
  json::Value input_additions = json::Value::object();
  bool skip_prompt = false;

  // The note of the reply language: "zh" Chinese, "es" Spanish, else English.
  const std::string& note_for(std::string_view language) const;
};

// Appends the members that a tool's answers give the approval request, after
// its "reason": "recovery" always, "file" only when the plan has a file card
// (never written as null).
void append_approval_fields(json::Ordered& request, RecoveryKind recovery,
                            const ApprovalPlan* plan);

// One agent tool. Tools are created at start-up, never replaced, and called
// from any worker thread, several calls at once; a tool that keeps changing
// state guards it itself. `prepare_approval` and `execute` block their thread
// until done; the caller keeps the tool and the input alive meanwhile.
class Tool {
 public:
  virtual ~Tool() = default;

  // Text that lives as long as the tool.
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  // A new JSON Schema object ("type" "object" with "properties") each time.
  virtual json::Value input_schema() const = 0;
  // The base tier; callers ask safety_tier_for_input.
  virtual SafetyTier safety_tier() const = 0;

  virtual SafetyTier safety_tier_for_input(const json::Value& input) const;
  virtual bool requires_admin(const json::Value& input) const;
  // Steps the user can take by hand when an administrator step cannot run.
  virtual std::string manual_admin_steps(const json::Value& input) const;
  virtual RecoveryKind recovery_kind_for_input(const json::Value& input) const;
  // No plan by default: the question is asked without note, card or key.
  virtual std::optional<ApprovalPlan> prepare_approval(const json::Value& input) const;
  // What `execute` would answer this input whatever the user says: a refusal
  // of the tool's own checks, or the error of an input it cannot use. The
  // agent loop gives it before it asks, so the user is never asked about a
  // call that cannot run. Nothing when the call may go on (the default).
  // Only looks: changes nothing.
  virtual std::optional<Result<ToolResult>> check_input(const json::Value& input) const;
  // A declined call is a normal result whose output begins "Not run: ",
  // "Blocked: " or "Refused: "; an error is a failure of the call.
  virtual Result<ToolResult> execute(const json::Value& input) const = 0;
  // `execute` for a call that may have to end early: the turn was stopped
  // or its chat deleted. A tool whose work can last long (a command it
  // starts) gives it up once `stop` is requested and answers what became of
  // it; the default runs `execute` to its end.
  virtual Result<ToolResult> execute_stoppable(const json::Value& input,
                                               std::stop_token stop) const;
};

}  // namespace zarn::tools
