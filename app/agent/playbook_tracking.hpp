// How a turn follows a playbook the model activated: the session's active
// playbook and run record, the progress added to each card, the tools noted.
#pragma once

#include <string>
#include <string_view>

#include "app/knowledge/playbook_registry.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::agent::orchestrator {
class Emitter;
struct Session;
}  // namespace zarn::agent::orchestrator

namespace zarn::agent::orchestrator::agent_loop {

// "local" unless a front matter says otherwise: "source: local" is local,
// any other source is bundled; without a source, no type or "type: user" is
// local and any other type bundled. Case-sensitive.
playbooks::PlaybookSource detect_source_from_content(std::string_view content);

// After a successful activate_playbook call: the session's active playbook
// and run record are replaced (also by a playbook without steps); one with
// steps is announced with "playbook_activated". An input without a text
// "name" changes nothing.
void on_playbook_activated(Emitter& emitter, Session& session, const json::Value& input,
                           std::string_view output);

// For a valid card: the payload with the playbook's "progress" (compact,
// keys sorted; unchanged when it is not JSON), and the playbook moved on by
// one step with the step recorded. Without an active playbook with steps the
// payload is returned as it is and nothing moves.
std::string with_card_progress(Session& session, std::string payload);

}  // namespace zarn::agent::orchestrator::agent_loop
