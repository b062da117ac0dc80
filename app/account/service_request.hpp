// One JSON request to the service's account API, answered as its JSON value
// or exactly one code; the service endpoint the sign-in code talks to.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zarn-tools/base/json.hpp"

namespace zarn::account {

// A JSON answer or a bare snake_case code.
template <class T>
using Coded = std::expected<T, std::string>;

// The service's base URL without a trailing "/": the start-up value, or the
// one a test put in place.
std::string service_base_url();

// Tests: another service endpoint until destroyed.
class ScopedServiceUrl {
 public:
  explicit ScopedServiceUrl(std::string url);
  ~ScopedServiceUrl();
  ScopedServiceUrl(const ScopedServiceUrl&) = delete;
  ScopedServiceUrl& operator=(const ScopedServiceUrl&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A new client per request, no redirects, 10 s in total.
Coded<json::Value> request_with(std::string_view base_url, std::string_view path,
                                std::string_view method, const std::optional<json::Value>& body,
                                std::optional<std::string_view> bearer);
Coded<json::Value> request_method(std::string_view method, std::string_view path,
                                  const std::optional<json::Value>& body,
                                  std::optional<std::string_view> bearer);
// GET without a body, POST with one.
Coded<json::Value> request(std::string_view path, const std::optional<json::Value>& body,
                           std::optional<std::string_view> bearer);

std::string map_http_error_with_retry(std::uint16_t status, const std::optional<json::Value>& body,
                                      std::optional<std::uint64_t> retry_after);

}  // namespace zarn::account
