// One user turn of a chat session: the loop of model requests, replies and
// tool batches (Orchestrator::send_message_with_images) and its small pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/llm/request.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::agent::turn {

// The loop's own tool for the archived middle of a long tool result.
llm_client::ToolDef read_tool_result_definition();

// "{name}:{compact input}" per call, sorted, joined with "|": equal for the
// same calls in any order.
std::string batch_signature(const std::vector<llm_client::ToolUseBlock>& calls);

// The automatic title of a chat: the first 60 characters of its first
// message as received, or "Screenshot" for a blank one (a picture alone).
std::string session_title(std::string_view message);

inline constexpr std::string_view kDeadLoopLine =
    "I noticed I was repeating the same steps without making progress, so I've stopped. Could "
    "you try rephrasing your request, or let me know what specific result you're looking for?";
inline constexpr std::string_view kStoppedByUser = "[INFO] Stopped by user.";

}  // namespace zarn::agent::turn
