// The two one-shot summary requests of the client: the session summary for
// the window and the compressed summary of older history.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::agent::llm_client::auxiliary {

inline constexpr std::string_view kSessionSummaryInstruction =
    "Summarize this IT support session in 2-3 short bullet points. Focus on: what was the "
    "problem, what was done, and the outcome. Be concise. Use plain language.";

// The compaction instruction, extended by the previous summary when that is
// not blank.
std::string context_summary_instruction(std::optional<std::string_view> previous_summary);

}  // namespace zarn::agent::llm_client::auxiliary
