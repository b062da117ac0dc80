// RFC 3339 timestamps: written in UTC with "+00:00" and a fraction of 0, 3,
// 6 or 9 digits (so text order is time order); read with any offset.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "zarn-tools/base/error.hpp"

namespace zarn::rfc3339 {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

TimePoint now();

// "2026-12-16T05:33:22+00:00", "2026-12-16T05:33:22.120+00:00": the fraction
// is left out when zero, else the shortest of 3, 6 or 9 digits that is exact.
std::string format(TimePoint t);
std::string now_text();

// Accepts "T", "t" or a space between date and time, "Z"/"z" or a +hh:mm /
// -hh:mm offset, and a fraction of any length (digits past 9 are dropped).
Result<TimePoint> parse(std::string_view text);

}  // namespace zarn::rfc3339
