/*
 * Checks how service replies become JSON or one code, first with a table for the mapping function
 * alone, then with real requests to a local test service. Scripted replies are used up per path in
 * the order they were pushed, so the request calls must keep that order.
 */
#include "app/account/service_request.hpp"

#include <gtest/gtest.h>

#include "devservice/service.hpp"

namespace zarn::account {
namespace {

TEST(MapHttpError, AppliesTheRulesInOrder) {
  auto body = [](const char* type) {
    return std::optional<json::Value>(json::Value{{"error", {{"type", type}}}});
  };
  struct Case {
    std::uint16_t status;
    std::optional<json::Value> body;
    std::optional<std::uint64_t> retry;
    const char* want;
  };
  // Several rows set two rules against each other: 401 with "session_replaced" must not become
  // "login_required", while 403 with "attachment_invalid" must. Moving a check in the mapping
  // function shows up here.
  const Case cases[] = {
      {401, body("session_replaced"), {}, "session_replaced"},
      {500, body("account_deleted"), {}, "account_deleted"},
      {401, body("confirmation_required"), {}, "confirmation_required"},
      {503, body("estimate_in_progress"), 12, "rate_limited:12"},
      {403, body("attachment_invalid"), {}, "login_required"},
      {400, body("attachment_invalid"), {}, "attachment_invalid"},
      {400, body("images_disabled"), {}, "images_unavailable"},
      {429, std::nullopt, {}, "rate_limited:0"},
      {429, std::nullopt, 7200, "rate_limited:3600"},
      {500, std::nullopt, {}, "service_unavailable"},
      {404, body("whatever"), {}, "service_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(map_http_error_with_retry(c.status, c.body, c.retry), c.want);
  }
}

TEST(ServiceRequest, AnswersJsonOrOneCode) {
  devservice::DevService service{devservice::Options{}};
  ASSERT_TRUE(service.start().has_value());
  using devservice::ScriptedReply;
  auto push = [&](int status, std::string body, std::string type = "application/json") {
    auto r = ScriptedReply::json(status, std::move(body));
    r.content_type = std::move(type);
    service.script().push("/v1/account", std::move(r));
  };
  // The replies for this path are a JSON object, an empty 200, an HTML 500 and, pushed below, a
  // redirect, one for each of the four calls.
  push(200, R"({"userId":"u"})");
  push(200, "");
  push(500, "<html>oops</html>", "text/html");
  auto redirect = ScriptedReply::json(302, "<html>moved</html>");
  // The redirect points back at the same path, so a client that followed it would push the request
  // count past 4.
  redirect.headers = {{"Location", service.base_url() + "/v1/account"}};
  service.script().push("/v1/account", redirect);
  service.script().push("/v1/account/context-window", ScriptedReply::json(429, "{}"));

  // The extra slash checks the trimming: left in, it would make the path start with two slashes
  // and miss the scripted one.
  ScopedServiceUrl url(service.base_url() + "/");
  EXPECT_EQ((*request("/v1/account", std::nullopt, "tok"))["userId"], "u");
  EXPECT_EQ(service.requests().back().method, "GET");
  EXPECT_EQ(service.requests().back().headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(request("/v1/account", std::nullopt, std::nullopt).error(), "invalid_service_response");
  EXPECT_EQ(request("/v1/account", std::nullopt, std::nullopt).error(), "service_unavailable");
  EXPECT_EQ(request("/v1/account", std::nullopt, std::nullopt).error(), "service_unavailable");
  EXPECT_EQ(service.request_count("/v1/account"), 4u);  // the redirect was not followed
  // No Retry-After header was scripted, so the seconds are 0. Passing a body is what makes this
  // request a POST.
  EXPECT_EQ(request("/v1/account/context-window", json::Value{{"a", 1}}, std::nullopt).error(),
            "rate_limited:0");
  EXPECT_EQ(service.requests().back().method, "POST");
  EXPECT_EQ(service.requests().back().headers.at("content-type"), "application/json");

  // Replaces the first override while that is still alive. With no listener expected on this port
  // there is no reply at all, which must give the same code as a 5xx.
  ScopedServiceUrl nowhere("http://127.0.0.1:1");
  EXPECT_EQ(request("/v1/account", std::nullopt, "tok").error(), "service_unavailable");
}

}  // namespace
}  // namespace zarn::account
