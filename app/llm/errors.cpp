/*
 * Turns a failed HTTP reply of the service into something the rest of the program can act on: a
 * yes-or-no answer on retrying or context length, a wait in seconds, or a failure code. One lookup
 * pulls the error type out of the parsed body, and status and type together pick the result. The
 * functions keep no state, so their order of calls is free. The last part gives the three-way
 * client error its text and its retryable form.
 */
#include "app/llm/errors.hpp"

#include <algorithm>

#include "app/service/service_errors.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::agent::llm_client {
namespace errors {
namespace {

constexpr std::uint64_t kRateLimitCap = 3600;

bool is_gateway_status(std::uint16_t status) {
  return status == 502 || status == 503 || status == 504 || status == 529;
}

}  // namespace

// A failed parse gives a null value, which is not an object, so service_error_type finds no type
// in it and callers need no separate path.
json::Value parse_or_null(std::string_view body) {
  auto parsed = json::parse(body, json::Duplicates::LastWins);
  return parsed ? std::move(*parsed) : json::Value();
}

// The view points into a string held by body, so body must outlive every use of the result.
std::optional<std::string_view> service_error_type(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end()) return std::nullopt;
  if (error->is_object()) {
    auto type = error->find("type");
    if (type != error->end() && type->is_string()) return type->get_ref<const std::string&>();
    return std::nullopt;
  }
  if (error->is_string()) return error->get_ref<const std::string&>();
  return std::nullopt;
}

std::optional<std::uint64_t> parse_retry_after(const http::Headers& headers) {
  auto value = headers.get("retry-after");
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    // Runs before trimming, so a control or non-ASCII byte anywhere in the value refuses it, even
    // at the ends.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || v == "+" || v == "-") return std::nullopt;
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161, the digit 5 passes and
    // gives UINT64_MAX, while for the digit 6 the bound drops to 1844674407370955160 and the value
    // is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool is_transient_outage(std::uint16_t status, std::string_view body) {
  if (!is_gateway_status(status)) return false;
  auto parsed = json::parse(body, json::Duplicates::LastWins);
  // Without a readable error type the service itself has given no verdict, so the gateway status
  // alone decides.
  if (!parsed) return true;
  auto type = service_error_type(*parsed);
  if (!type) return true;
  return *type == "server_busy" || *type == "gateway_not_ready" || *type == "gateway_unavailable";
}

bool is_context_limit_error(std::uint16_t status, std::string_view body) {
  if (status != 400 && status != 413) return false;
  const auto l = tools::text::ascii_lower(body);
  // The body is lower-cased once and searched as plain text, not as JSON, so new phrases must be
  // written in lower case.
  for (std::string_view phrase :
       {"context window", "context_length", "prompt is too long", "prompt too long",
        "too many tokens", "input is too long", "maximum context length"})
    if (l.find(phrase) != std::string::npos) return true;
  return false;
}

ContextApiError context_api_error(const json::Value& body) {
  auto type = service_error_type(body);
  // A limit code wins over the type table below, and returning here means that a snapshot in the
  // body is not read.
  if (auto limit = service_errors::limit_code(body)) return ContextApiError{*limit, std::nullopt};
  std::string code = "context_estimate_unavailable";
  if (type) {
    if (*type == "request_too_large") {
      code = "context_limit_reached";
    } else {
      for (std::string_view known :
           {"login_required", "images_disabled", "length_required", "attachment_invalid",
            "unsupported_content", "context_limit_reached", "attachment_rate_limited",
            "attachment_limit_exceeded"})
        if (*type == known) code = std::string(known);
    }
  }
  std::optional<context::ContextSnapshot> snapshot;
  if (body.is_object()) {
    // The snapshot does not depend on the code chosen above: an unknown type still carries one if
    // it both parses and passes is_valid.
    if (auto ctx = body.find("context"); ctx != body.end()) {
      if (auto s = context::ContextSnapshot::from_json(*ctx); s && s->is_valid())
        snapshot = std::move(*s);
    }
  }
  return ContextApiError{std::move(code), std::move(snapshot)};
}

std::string request_error_detail(std::uint16_t status, std::string_view body,
                                 std::optional<std::uint64_t> retry_after,
                                 std::optional<std::string_view> step,
                                 const http::Headers& headers) {
  const json::Value parsed = parse_or_null(body);
  // Body before status: a limit code or a known type decides here, so a 500 with "images_disabled"
  // gives that code and not an outage.
  if (auto limit = service_errors::limit_code(parsed)) return *limit;
  const auto type = service_error_type(parsed);
  if (type) {
    if (*type == "request_too_large" || *type == "context_limit_reached")
      return "context_limit_reached";
    for (std::string_view same :
         {"images_disabled", "length_required", "attachment_invalid", "unsupported_content",
          "attachment_rate_limited", "attachment_limit_exceeded"})
      if (*type == same) return std::string(same);
  }
  auto turn_text = [&](const char* code) {
    return LlmError::make(code, step, turn_error::status_detail(status, headers)).text();
  };
  switch (status) {
    case 401:
      return turn_text("not_signed_in");
    case 407:
      return turn_text("network_proxy");
    case 429:
      // A missing wait counts as 0 and a long one is cut to the cap: 120 stays 120, 99999 becomes
      // 3600.
      if (type && (*type == "rate_limited" || *type == "estimate_in_progress"))
        return "rate_limited:" + std::to_string(std::min(retry_after.value_or(0), kRateLimitCap));
      return "session_busy";
    default:
      break;
  }
  // A gateway reply with a type gives the bare code; without one it falls through to the envelope,
  // which also carries step and status.
  if (is_gateway_status(status) && type) return "service_unavailable";
  return turn_text("service_unavailable");
}

std::string request_error(std::uint16_t status, std::string_view body) {
  return request_error_detail(status, body, std::nullopt, std::nullopt, http::Headers{});
}

}  // namespace errors

std::string ClientError::text() const {
  if (const auto* l = llm()) return l->text();
  if (const auto* c = context_api()) return c->code;
  // The outermost message only: a summary's transport failure shows its fixed
  // context, while the HTTP error stays reachable as the cause.
  return std::get<Error>(value).context;
}

namespace turn_error {
// Picks the overload for the form held, so the result keeps the same alternative.
ClientError mark_retryable(ClientError error) {
  if (auto* l = std::get_if<LlmError>(&error.value)) return ClientError{mark_retryable(*l)};
  if (auto* e = std::get_if<Error>(&error.value)) return ClientError{mark_retryable(std::move(*e))};
  return error;  // a context error's text is a code, never an envelope
}
}  // namespace turn_error

}  // namespace zarn::agent::llm_client
