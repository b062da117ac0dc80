// The network tools: configuration, ping, DNS lookup, the HTTP probe of a
// public address, and the DNS cache flush (the one that changes something).
#pragma once

#include <string_view>

#include "app/exec/proc.hpp"
#include "app/knowledge/url_checks.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::platform::macos::network {

// A refused probe host: output "Invalid host: {reason}.", data
// {"error": "invalid_host"}.
tools::ToolResult invalid_host(std::string_view reason);

// Each tool starts its programs through `runner`, which must outlive it.
class MacNetworkInfo final : public tools::Tool {
 public:
  explicit MacNetworkInfo(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_network_info"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

class MacPing final : public tools::Tool {
 public:
  explicit MacPing(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_ping"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

class MacDnsCheck final : public tools::Tool {
 public:
  explicit MacDnsCheck(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_dns_check"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

// Starts no program: the probe is an HTTP request of our own, through
// `network`, which must outlive the tool.
class MacHttpCheck final : public tools::Tool {
 public:
  explicit MacHttpCheck(const web_fetch::Network& network = web_fetch::system_network())
      : network_(network) {}
  std::string_view name() const override { return "mac_http_check"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  // Fails only when the input has no "url" string.
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  const web_fetch::Network& network_;
};

class MacFlushDns final : public tools::Tool {
 public:
  explicit MacFlushDns(proc::ProgramRunner& runner) : runner_(runner) {}
  std::string_view name() const override { return "mac_flush_dns"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  proc::ProgramRunner& runner_;
};

}  // namespace zarn::platform::macos::network
