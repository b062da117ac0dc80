/*
 * Walks a reply body down to error.type and returns it only when it is one of three known codes; a
 * missing or wrongly typed step on the way gives nullopt.
 */
#include "app/service/service_errors.hpp"

namespace zarn::service_errors {

std::optional<std::string> limit_code(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  auto type = error->find("type");
  if (type == error->end() || !type->is_string()) return std::nullopt;
  const auto& code = type->get_ref<const std::string&>();
  if (code == "session_replaced" || code == "account_deleted") return code;
  if (code != "service_budget_paused") return std::nullopt;
  auto resumes = error->find("resumesAt");
  if (resumes != error->end()) {
    // Values such as -5, 1.5 or "17" do not convert and 0 counts as no time, so the plain code is
    // returned; 1767225600 gives "service_budget_paused:1767225600".
    if (auto at = json::as_u64(*resumes); at && *at != 0) return code + ":" + std::to_string(*at);
  }
  return code;
}

}  // namespace zarn::service_errors
