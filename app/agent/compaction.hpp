// Keeps a long conversation inside the service's context window: older
// messages are summarised through the service and replaced by that summary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/llm/request.hpp"

namespace zarn::agent::compaction {

inline constexpr std::size_t kKeptTail = 6;
inline constexpr std::size_t kGoalChars = 1500;
inline constexpr std::size_t kHistoryBudgetChars = 46400;
inline constexpr std::size_t kMessageCutChars = 1500;
inline constexpr std::size_t kMaxSummaryChars = 8000;

// The index of the first message that stays: a user message without tool
// blocks, leaving at least six messages when it can. Never 0; nothing when
// no message qualifies.
std::optional<std::size_t> subscription_compaction_boundary(
    const std::vector<llm_client::Message>& messages);

// "User: ...", "Assistant: ..." with tool calls, results and images as short
// lines.
std::string render_message_for_summary(const llm_client::Message& message);

// The newest renderings that fit `budget_chars` (each cut to 1500 characters
// and "..."), oldest first, joined by a blank line.
std::string summarized_transcript(const std::vector<llm_client::Message>& messages,
                                  std::size_t budget_chars);

// The text sent for summarising: the earliest user goal before `boundary`,
// then the transcript of everything before it.
std::string summary_input(const std::vector<llm_client::Message>& messages, std::size_t boundary);

// Characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace zarn::agent::compaction
