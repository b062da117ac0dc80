/*
 * Shrinks a session by choosing a cut, rendering the messages before it as text, having the model
 * summarise that text and putting the summary in their place. The helpers in the first namespace
 * only read messages and build strings; compact_subscription_context runs them in the order
 * boundary, input, request, store. The live session changes last, after the journal commit, so a
 * failure at an earlier step leaves the history as it was. Text limits count code points, not
 * bytes.
 */
#include "app/agent/compaction.hpp"

#include <fmt/format.h>

#include "app/agent/orchestrator.hpp"
#include "app/journal/connection.hpp"
#include "app/journal/db.hpp"
#include "app/journal/sessions.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::agent::compaction {
namespace {

using llm_client::Blocks;
using llm_client::Message;

// A tail that began with a tool result would have lost the assistant call it answers, so such a
// user message is refused. Plain string content qualifies at once, and so does an empty block
// list.
bool is_cut_point(const Message& m) {
  if (m.role != "user") return false;
  const auto* blocks = std::get_if<Blocks>(&m.content);
  if (blocks == nullptr) return true;
  for (const auto& b : *blocks)
    if (std::holds_alternative<llm_client::ToolUseBlock>(b) ||
        std::holds_alternative<llm_client::ToolResultBlock>(b))
      return false;
  return true;
}

// The byte length of the first `n` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  // Stops at the lead byte of the character after the n-th, so the n-th keeps its continuation
  // bytes. For "aéb" and n = 2 the count reaches 2 at 0xC3, 0xA9 is passed over and 'b' ends the
  // loop with i = 3. Shorter text gives its full size.
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return i;
}

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, prefix_bytes(text, n)));
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character, so "é" in two bytes adds 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::size_t> subscription_compaction_boundary(const std::vector<Message>& messages) {
  const std::size_t n = messages.size();
  // Index 0 is no candidate, as nothing before it could be summarised; a lone message therefore
  // has no boundary.
  if (n <= 1) return std::nullopt;
  // Searches downwards with both ends included; the highest match summarises the most messages.
  auto highest = [&](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    for (std::size_t i = to + 1; i-- > from;)
      if (is_cut_point(messages[i])) return i;
    return std::nullopt;
  };
  if (n <= kKeptTail) return highest(1, n - 1);
  // With ten messages this tries 4 down to 1, which leaves six or more. Only when that fails does
  // the last line try 9 down to 5 and accept a shorter tail.
  if (auto cut = highest(1, n - kKeptTail)) return cut;
  return highest(n - kKeptTail + 1, n - 1);
}

std::string render_message_for_summary(const Message& message) {
  std::string out = message.role == "user"        ? "User"
                    : message.role == "assistant" ? "Assistant"
                                                  : message.role;
  out += ": ";
  if (const auto* text = std::get_if<std::string>(&message.content)) return out + *text;
  const auto& blocks = std::get<Blocks>(message.content);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += '\n';
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, llm_client::TextBlock>) {
            out += b.text;
          } else if constexpr (std::is_same_v<T, llm_client::ToolUseBlock>) {
            out += fmt::format("Tool call `{}` with input {}", b.name, json::dump(b.input));
          } else if constexpr (std::is_same_v<T, llm_client::ToolResultBlock>) {
            out += (b.is_error.value_or(false) ? "Tool error: " : "Tool result: ") + b.content;
          } else {
            out += "[Historical image not included in text handoff]";
          }
        },
        blocks[i]);
  }
  return out;
}

std::string summarized_transcript(const std::vector<Message>& messages, std::size_t budget_chars) {
  std::vector<std::string> pieces;
  std::size_t used = 0;
  // Goes from newest to oldest, so a spent budget costs the old end of the history.
  for (std::size_t i = messages.size(); i-- > 0;) {
    std::string piece = render_message_for_summary(messages[i]);
    std::size_t chars = char_count(piece);
    if (chars > kMessageCutChars) {
      piece = first_chars(piece, kMessageCutChars) + "...";
      // Keeps the count in step with the cut text without walking it again: 1500 and three dots
      // make 1503.
      chars = kMessageCutChars + 3;
    }
    // Ends the walk instead of skipping the piece, so the transcript has no gap in its middle. The
    // blank lines added below are not charged to the budget.
    if (used + chars > budget_chars) break;
    used += chars;
    pieces.push_back(std::move(piece));
  }
  std::string out;
  for (std::size_t i = pieces.size(); i-- > 0;) {
    out += pieces[i];
    if (i > 0) out += "\n\n";
  }
  return out;
}

std::string summary_input(const std::vector<Message>& messages, std::size_t boundary) {
  std::string goal;
  // The goal is taken separately because the transcript drops the oldest messages first. When both
  // fit, that message appears twice. The "User: " label counts towards the 1500 characters.
  for (std::size_t i = 0; i < boundary && i < messages.size(); ++i) {
    if (messages[i].role != "user") continue;
    goal = first_chars(render_message_for_summary(messages[i]), kGoalChars);
    break;
  }
  std::vector<Message> older(messages.begin(),
                             messages.begin() + std::min(boundary, messages.size()));
  return "Earliest retained user goal / constraints:\n" + goal + "\n\nOlder history:\n" +
         summarized_transcript(older, kHistoryBudgetChars);
}

}  // namespace zarn::agent::compaction

namespace zarn::agent::orchestrator {

namespace journal = safety::journal;

std::expected<std::optional<std::size_t>, llm_client::ClientError>
Orchestrator::compact_subscription_context(std::string_view session_id, bool admitted) {
  auto fail_with = [](std::string text) {
    return std::unexpected(llm_client::ClientError{Error{std::move(text)}});
  };
  // The pointer is used again after the model call, so the session has to stay in live_sessions_
  // until this method returns.
  Session* session = session_for_turn(session_id);
  if (session == nullptr) return fail_with(fmt::format("Session not found: {}", session_id));
  auto boundary = compaction::subscription_compaction_boundary(session->messages);
  // Nothing to cut is a success with an empty optional, which callers can tell apart from an
  // error.
  if (!boundary) return std::optional<std::size_t>{};
  // Goes along with the request because the messages it stands for have already left the list.
  const std::optional<std::string> previous = session->compressed_summary;

  std::string input = compaction::summary_input(session->messages, *boundary);
  for (const auto& [name, value] : session->secrets) {
    // An empty value would match at every position without moving `from`, and the loop would not
    // end.
    if (value.empty()) continue;
    std::string masked;
    std::size_t from = 0;
    // Copies the stretch before each match and resumes behind it: with the value "abc",
    // "k=abc;abc" becomes "k=[redacted];[redacted]".
    for (std::size_t at; (at = input.find(value, from)) != std::string::npos;
         from = at + value.size())
      masked.append(input, from, at - from).append("[redacted]");
    masked.append(input, from);
    input = std::move(masked);
  }

  std::optional<std::string_view> previous_view;
  if (previous) previous_view = *previous;
  auto summary =
      llm_->generate_context_summary_cancellable(input, previous_view, cancel_requested_.get());
  if (!summary) return std::unexpected(std::move(summary.error()));
  // The flag is read again because a cancel may arrive while the reply is on its way; that summary
  // must not be stored.
  if (!*summary || cancel_requested_->load()) return fail_with("cancelled_before_admission");
  // A reply without text would drop the history with nothing in its place.
  const std::string& text = **summary;
  // Exactly 8000 characters still pass.
  if (tools::text_norm::trim(text).empty() ||
      compaction::char_count(text) > compaction::kMaxSummaryChars)
    return fail_with("context_estimate_unavailable");

  // Copied, not moved, since the session must stay whole if the journal refuses the change.
  std::vector<Message> tail(session->messages.begin() + static_cast<std::ptrdiff_t>(*boundary),
                            session->messages.end());
  // Until the turn's own message is admitted it stays out of the journal;
  // the admission stores it.
  std::vector<Message> stored(tail.begin(), admitted || tail.empty() ? tail.end() : tail.end() - 1);
  const std::string model_state = llm_client::write_messages(stored);
  {
    // Taken only after the model call, so a slow request does not keep other journal users
    // waiting.
    std::lock_guard lock(db_->mutex);
    auto& db = journal::db_of(*db_);
    // Summary and shortened list belong in one transaction: with just one of them stored, a
    // restored session would lack the older history or hold it twice.
    auto tx = journal::Transaction::begin(db);
    if (!tx) return std::unexpected(llm_client::ClientError{std::move(tx.error())});
    if (auto r = journal::sessions::update_session_compressed_summary(db, session_id, text); !r)
      return std::unexpected(llm_client::ClientError{std::move(r.error())});
    if (auto r = journal::sessions::save_context_state(db, session_id, std::nullopt, model_state);
        !r)
      return std::unexpected(llm_client::ClientError{std::move(r.error())});
    if (auto r = tx->commit(); !r)
      return std::unexpected(llm_client::ClientError{std::move(r.error())});
  }
  session->compressed_summary = text;
  session->messages = std::move(tail);
  // Also the number of messages removed from the front.
  return boundary;
}

}  // namespace zarn::agent::orchestrator
