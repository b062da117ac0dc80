// The agent's commands: a message or a card event runs one turn (one at a
// time in the whole application), approvals are answered, a turn is
// cancelled, session secrets and action confirmations are stored.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/events.hpp"
#include "app/startup/app_state.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::commands {
class Dispatcher;
}

namespace zarn::commands::agent {

using TurnOutcome = std::expected<std::string, std::string>;

// One turn from the window to the answer; the answer or an error text.
TurnOutcome run_agent_turn(zarn::agent::orchestrator::Emitter& emitter, app::AppState& state,
                           std::string_view session_id, std::string_view message,
                           bool is_confirmation,
                           const std::optional<std::vector<std::string>>& image_attachment_ids);

// {"text", "assistant_ui"?} or the normalised turn error.
std::expected<json::Ordered, std::string> send_message_v2(
    zarn::agent::orchestrator::Emitter& emitter, app::AppState& state, std::string_view session_id,
    std::string_view message, bool is_confirmation,
    const std::optional<std::vector<std::string>>& image_attachment_ids);
std::expected<json::Ordered, std::string> send_user_event(
    zarn::agent::orchestrator::Emitter& emitter, app::AppState& state, std::string_view session_id,
    std::string_view event_type, const std::optional<std::string>& payload);
// The message a card event gives its turn, or the payload error.
std::expected<std::string, std::string> event_message(std::string_view event_type,
                                                      const std::optional<std::string>& payload);
TurnOutcome send_message(zarn::agent::orchestrator::Emitter& emitter, app::AppState& state,
                         std::string_view session_id, std::string_view message,
                         bool is_confirmation);

// True when the waiting call received the answer.
bool resolve_approval(app::PendingApprovals& pending, std::string_view approval_id, bool answer);
void cancel_processing(zarn::agent::orchestrator::Emitter& emitter, app::AppState& state);
void store_secret(app::AppState& state, std::string_view session_id, std::string_view name,
                  std::string value);
std::expected<void, std::string> record_action_confirmation(app::AppState& state,
                                                            std::string_view session_id,
                                                            std::string_view message);

void register_agent_commands(Dispatcher& dispatcher);

}  // namespace zarn::commands::agent
