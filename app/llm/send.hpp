// The retry policy of the turn's message requests: three attempts, waits of
// 1 s and 2 s or the service's Retry-After (capped at 10 s), whichever is longer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zarn::agent::llm_client::send {

inline constexpr int kAttempts = 3;
inline constexpr std::uint64_t kRetryAfterCapSeconds = 10;
inline constexpr std::chrono::milliseconds kCancelPoll{25};

// The wait before attempt `attempt` (1 or 2), given the Retry-After seconds
// of the reply that the attempt before received.
std::chrono::milliseconds retry_wait(int attempt, std::optional<std::uint64_t> retry_after);

}  // namespace zarn::agent::llm_client::send
