// The service's image policy and the images of one agent turn: the policy is
// fetched for the signed-in account and accepted in one version and transport
// only; the turn's most recent images go inline within it and our own caps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/attachments/attachments.hpp"
#include "app/attachments/scope.hpp"
#include "app/llm/image_context.hpp"
#include "app/llm/request.hpp"

namespace zarn::commands::attachments {

inline constexpr std::string_view kPolicyVersion = "zarn-images-v2";
inline constexpr std::string_view kCapabilitiesPath = "/v1/model-capabilities";

struct ImagePolicy {
  bool enabled = false;
  std::string transport;
  std::vector<std::string> media_types;
  std::uint32_t max_per_message = 0;
  std::uint32_t max_per_request = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_request_bytes = 0;
  std::uint32_t max_edge = 0;
  std::uint64_t max_pixels = 0;
  std::uint32_t recent_messages = 0;
};

struct ModelCapabilities {
  std::string policy_version;
  ImagePolicy images;
  json::Ordered to_json() const;
};

// "invalid_service_response" when unreadable, "image_policy_unsupported" for
// another version or transport (tested before `enabled` is looked at).
Coded<ModelCapabilities> accept_policy(const json::Value& reply);

// The turn's limits after our caps.
struct TurnLimits {
  std::uint64_t recent, per_message, per_request, byte_budget, one_bytes, one_edge, one_pixels;
};
TurnLimits turn_limits(const ImagePolicy& policy);

// The policy reply for the scope's account, or the request's code.
Coded<json::Value> capabilities(const AccountScope& scope);

// The IPC command: the accepted record, without the attachment lock.
Coded<ModelCapabilities> image_model_capabilities(const std::filesystem::path& data_root);

// A record whose prepared file exists, or nothing.
std::optional<Record> lookup_prepared(const std::filesystem::path& root, std::string_view id);

struct PreparedTurn {
  ::zarn::agent::image_context::ImageTurn turn;
  std::optional<AccountScope> scope;  // none when the conversation holds no image
};

// The images of one turn. `conversation` is the stored messages followed by
// the new user message; positions in it index the answer.
Coded<PreparedTurn> prepare_turn(
    const std::vector<::zarn::agent::llm_client::Message>& conversation,
    const std::filesystem::path& data_root);

}  // namespace zarn::commands::attachments
