/*
 * Turns the code that stopped a model request into a card the user can read. The input is split
 * into code, step and detail, then the code is tried against rate limits, named account and
 * service states, and outages, in that order; what matches none of them gets a general sentence. A
 * rate limit with an unreadable wait also falls through to that sentence. No state is kept between
 * calls.
 */
#include "app/agent/context_notices.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "zarn-tools/base/json.hpp"

namespace zarn::agent::context_notices {
namespace {

// `code` is filled on both paths of read_stop; the other two are set only from string values in a
// JSON object.
struct Stop {
  std::string code;
  std::optional<std::string> step;
  std::optional<std::string> detail;
};

Stop read_stop(std::string_view input) {
  auto parsed = json::parse(input, json::Duplicates::LastWins);
  if (parsed && parsed->is_object()) {
    auto code = parsed->find("code");
    if (code != parsed->end() && code->is_string()) {
      Stop stop{code->get<std::string>(), std::nullopt, std::nullopt};
      auto step = parsed->find("step");
      // A step or detail of another type is ignored and does not spoil the code already found.
      if (step != parsed->end() && step->is_string()) stop.step = step->get<std::string>();
      auto detail = parsed->find("detail");
      if (detail != parsed->end() && detail->is_string()) stop.detail = detail->get<std::string>();
      return stop;
    }
  }
  // Bare codes, invalid JSON and objects without a string code end here with the whole input as
  // the code. {"step":"x"} then matches no branch and gets the general notice.
  return {std::string(input), std::nullopt, std::nullopt};
}

// The wait text of a "rate_limited:" code, or nothing when the rest is not a
// usable number of seconds.
std::optional<std::string> wait_text(std::string_view rest) {
  if (rest.empty()) return "a moment";
  if (rest == "+" || rest == "-") return std::nullopt;
  // from_chars takes no leading plus, so one is removed: "+45" reads as 45, while "++45" fails the
  // digit check.
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty() || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // A number too large for 64 bits gives no wait at all; it is not lowered to the cap.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  if (n == 0) return "a moment";
  // The wait shown is capped at an hour, so 7200 becomes "3600 seconds".
  return fmt::format("{} seconds", std::min<std::uint64_t>(n, 3600));
}

std::string notice(json::Value card) { return json::dump(card); }

}  // namespace

std::string context_estimate_stopped_message(std::string_view input) {
  const Stop stop = read_stop(input);
  const std::string& code = stop.code;

  constexpr std::string_view kRatePrefix = "rate_limited:";
  if (code.starts_with(kRatePrefix)) {
    if (auto wait = wait_text(std::string_view(code).substr(kRatePrefix.size()))) {
      return notice(
          {{"kind", "info"},
           {"summary", fmt::format("Zarn's AI service is busy right now. The accepted user "
                                   "message and completed work are saved. No automatic "
                                   "retry was made; please wait {} and try again.",
                                   *wait)}});
    }
  }

  // Without a colon, find returns npos and the whole code is the name. "session_replaced:3"
  // matches by its first part, yet the card carries the full code.
  const std::string_view name = std::string_view(code).substr(0, code.find(':'));
  std::optional<std::string_view> named;
  if (name == "account_deleted") {
    named = "This account was deleted.";
  } else if (name == "session_replaced") {
    named =
        "You signed in to Zarn on another computer, so you were signed out here. Sign in again to "
        "continue on this computer.";
  } else if (name == "service_budget_paused") {
    named =
        "Zarn is temporarily paused. Your message and completed work are saved; try again later.";
  }
  if (named) return notice({{"code", code}, {"kind", "info"}, {"summary", *named}});

  // Compares the full code, not `name`, so "service_unavailable:503" passes this by and ends in
  // the general notice.
  if (code == "service_unavailable" || code.starts_with("network_")) {
    json::Value card{{"code", code}, {"kind", "info"}};
    card["summary"] =
        code == "service_unavailable"
            ? "Zarn's AI service is temporarily unavailable. The accepted user message and "
              "completed work are saved. No automatic retry was made; try again in a minute."
            : "Zarn's AI service could not be reached. The accepted user message and completed "
              "work are saved. No automatic retry was made; try again in a minute.";
    if (stop.step) card["step"] = *stop.step;
    if (stop.detail) card["detail"] = *stop.detail;
    return notice(std::move(card));
  }

  // Just these two codes appear in the sentence as they are; "internal", for example, is shown as
  // context_estimate_unavailable.
  const std::string_view shown = code == "login_required" || code == "context_estimate_unavailable"
                                     ? std::string_view(code)
                                     : std::string_view("context_estimate_unavailable");
  json::Value card{{"kind", "info"}};
  card["summary"] = fmt::format(
      "The next model request stopped with {}. The accepted user message and completed work are "
      "saved. No automatic retry was made; try again later or shorten the request.",
      shown);
  // The detail is kept even when the code was replaced above, while the step is left out of this
  // card.
  if (stop.detail) card["detail"] = *stop.detail;
  return notice(std::move(card));
}

std::string context_boundary_message() {
  return notice(
      {{"kind", "info"},
       {"summary",
        "This conversation reached its context limit after the completed tool batch. The user "
        "message and completed results are saved. Older context could not be reduced further "
        "automatically. Try a shorter request. Pending actions remain subject to current safety "
        "checks."}});
}

}  // namespace zarn::agent::context_notices
