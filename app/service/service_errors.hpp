// Picks the service's account and availability codes out of a failed
// service reply, so that every client reports them the same way.
#pragma once

#include <optional>
#include <string>

#include "zarn-tools/base/json.hpp"

namespace zarn::service_errors {

// "session_replaced", "account_deleted", "service_budget_paused" or
// "service_budget_paused:{resumesAt}"; nothing for any other body.
std::optional<std::string> limit_code(const json::Value& body);

}  // namespace zarn::service_errors
