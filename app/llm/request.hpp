// The body of a message or context-estimate request and the conversation
// records inside it, with their compact writer, the all-or-nothing reader of
// a stored conversation, and content equality.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::agent::llm_client {

struct ImageSource {
  std::string type;  // "base64"
  std::string media_type;
  std::string data;
  bool operator==(const ImageSource&) const = default;
};

// A stored image attachment referenced by id; never sent as such.
struct LocalImageBlock {
  std::string attachment_id;
};
struct ImageBlock {
  ImageSource source;
};
struct TextBlock {
  std::string text;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  json::Value input;  // free-form: written with keys in byte order
};
struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  std::optional<bool> is_error;  // absent, false and true are three values
};

using ContentBlock =
    std::variant<LocalImageBlock, ImageBlock, TextBlock, ToolUseBlock, ToolResultBlock>;
using Blocks = std::vector<ContentBlock>;
// Text (a bare JSON string) or a list of blocks (a bare JSON array).
using MessageContent = std::variant<std::string, Blocks>;

struct Message {
  std::string role;  // "user" or "assistant" (any string is read)
  MessageContent content;
};

struct ToolDef {
  std::string name;
  std::string description;
  json::Value input_schema;
};

struct Thinking {
  std::string type;  // always "disabled" here
};

struct CacheControl {
  std::string type = "ephemeral";
};

// One text block of a request's "system" list; only the main prompt carries
// a cache marker.
struct SystemBlock {
  std::string type = "text";
  std::string text;
  std::optional<CacheControl> cache_control;
};

struct ApiRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<SystemBlock> system;
  std::vector<Message> messages;
  std::vector<ToolDef> tools;  // "tools" is left out when empty
  std::optional<Thinking> thinking;
};

// Compact JSON, keys in declared order. Writing never fails.
std::string write_request(const ApiRequest& request);
std::string write_messages(const std::vector<Message>& messages);
void write_system_block(std::string& out, const SystemBlock& block);

// The whole list or an error; nothing partial. Repeated keys, unknown block
// tags and wrong JSON types fail the read.
Result<std::vector<Message>> read_messages(std::string_view text);

// Equality as the conversation needs it: strings byte for byte, free-form
// values as JSON values in which 1 and 1.0 differ.
bool blocks_equal(const Blocks& a, const Blocks& b);
bool content_equal(const MessageContent& a, const MessageContent& b);

// Tag of a block as written: "local_image", "image", "text", "tool_use", "tool_result".
std::string_view block_type(const ContentBlock& block);

namespace request {
// The single plain block of an auxiliary request.
std::vector<SystemBlock> system_text(std::string_view text);
}  // namespace request

}  // namespace zarn::agent::llm_client
