/*
 * Shortens an oversized tool result without splitting a UTF-8 character.
 */
#include "app/agent/context_payload.hpp"

namespace zarn::agent::context_payload {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string bound_tool_result_text(std::string_view text) {
  if (text.size() <= kMaxToolResultBytes) return std::string(text);
  // 2975 + 49 + 2976 is exactly 6000. Head moves back and tail forward over continuation bytes, so
  // adjusting the cuts can only make the result shorter.
  std::size_t head = kHeadBytes;
  while (head > 0 && is_continuation(text[head])) --head;
  std::size_t tail = text.size() - kTailBytes;
  while (tail < text.size() && is_continuation(text[tail])) ++tail;
  std::string out;
  out.reserve(head + kTruncationMarker.size() + (text.size() - tail));
  out.append(text.substr(0, head));
  out.append(kTruncationMarker);
  out.append(text.substr(tail));
  return out;
}

}  // namespace zarn::agent::context_payload
