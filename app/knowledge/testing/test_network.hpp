// A network for the outbound HTTP tools' tests: names resolve from a table
// and connections to chosen public-looking addresses reach loopback ports,
// so every address check and pin runs as it does in the application.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/knowledge/url_checks.hpp"

namespace zarn::web_fetch::testing {

class TestNetwork final : public Network {
 public:
  // Host name to addresses; a name not listed is a resolver error.
  std::map<std::string, std::vector<IpAddress>> names;
  // Address and port a request connects to -> the loopback port it reaches;
  // a connection to anything else is refused.
  std::map<SocketAddress, std::uint16_t> routes;
  // Replaces each tool's own request time-out when set.
  std::optional<std::chrono::milliseconds> time_limit;

  Resolution resolve(const std::string& host, std::uint16_t port) const override {
    Resolution out;
    auto it = names.find(host);
    if (it == names.end()) {
      out.error = "Name or service not known";
      return out;
    }
    for (const auto& ip : it->second) out.addresses.push_back({ip, port});
    return out;
  }

  std::optional<SocketAddress> route(const SocketAddress& checked) const override {
    {
      std::lock_guard lock(mutex_);
      connected_.push_back(checked);
    }
    auto it = routes.find(checked);
    if (it == routes.end()) return std::nullopt;
    return SocketAddress{IpAddress::v4(0x7F000001), it->second};
  }

  std::chrono::milliseconds timeout(std::chrono::milliseconds wanted) const override {
    return time_limit.value_or(wanted);
  }

  // The addresses connections were made to, in order.
  std::vector<SocketAddress> connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<SocketAddress> connected_;
};

}  // namespace zarn::web_fetch::testing
