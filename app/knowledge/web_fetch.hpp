// The web_fetch agent tool, which reads a public web page as text, and the
// HTTP probe of mac_http_check. Both follow redirects by hand and check every
// hop's address before connecting (url_checks.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/knowledge/url_checks.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::web_fetch {

inline constexpr std::chrono::milliseconds kFetchTimeout{30000};
inline constexpr int kMaxRedirects = 5;
inline constexpr std::size_t kBodyLimit = 524288;
inline constexpr std::size_t kTextLimit = 100000;
inline constexpr std::size_t kHtmlWidth = 100;
inline constexpr std::chrono::milliseconds kProbeTimeout{15000};

// Stateless; calls may run at once, each with its own short-lived clients.
// `network` must outlive the tool.
class WebFetchTool final : public tools::Tool {
 public:
  explicit WebFetchTool(const Network& network = system_network()) : network_(network) {}
  std::string_view name() const override { return "web_fetch"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  // Fails only without a "url" string; every refusal and fetch failure is an
  // answer with its "error" code in the data.
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  const Network& network_;
};

// Requests `url_text` (GET, no body read) following at most five redirects,
// and reports status, redirect chain, final URL and time; or says why not.
std::string http_probe(std::string_view url_text, const Network& network = system_network());

}  // namespace zarn::web_fetch
