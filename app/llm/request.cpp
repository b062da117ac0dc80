/*
 * Turns API requests and message lists into JSON text by appending to one string, reads message
 * lists back, and compares contents. Writers nest from request to message to block and share key
 * for the names; read_messages mirrors them through read_block and get_string and stops at the
 * first error. The block kinds form a variant, and writer, reader, tag table and comparison each
 * list them, so a new kind has to be added in all four.
 */
#include "app/llm/request.hpp"

#include <fmt/format.h>

#include "app/llm/json_writer.hpp"

namespace zarn::agent::llm_client {
namespace {

namespace jw = json_writer;

// Merges lambdas into one visitor. std::visit needs an overload for each alternative, so a block
// kind without its lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The name is not escaped, so a quote or backslash in it would break the JSON.
void key(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);  // every key of these records is plain ASCII
  out.append("\":");
}

// The opening brace and the type are written before the visit, so each lambda begins with a comma
// and the closing brace comes after it.
void write_block(std::string& out, const ContentBlock& block) {
  out.append("{\"type\":");
  jw::string(out, block_type(block));
  std::visit(Overloaded{
                 [&](const LocalImageBlock& b) {
                   out.push_back(',');
                   key(out, "attachment_id");
                   jw::string(out, b.attachment_id);
                 },
                 [&](const ImageBlock& b) {
                   out.push_back(',');
                   key(out, "source");
                   out.push_back('{');
                   key(out, "type");
                   jw::string(out, b.source.type);
                   out.push_back(',');
                   key(out, "media_type");
                   jw::string(out, b.source.media_type);
                   out.push_back(',');
                   key(out, "data");
                   jw::string(out, b.source.data);
                   out.push_back('}');
                 },
                 [&](const TextBlock& b) {
                   out.push_back(',');
                   key(out, "text");
                   jw::string(out, b.text);
                 },
                 [&](const ToolUseBlock& b) {
                   out.push_back(',');
                   key(out, "id");
                   jw::string(out, b.id);
                   out.push_back(',');
                   key(out, "name");
                   jw::string(out, b.name);
                   out.push_back(',');
                   key(out, "input");
                   jw::value(out, b.input);
                 },
                 [&](const ToolResultBlock& b) {
                   out.push_back(',');
                   key(out, "tool_use_id");
                   jw::string(out, b.tool_use_id);
                   out.push_back(',');
                   key(out, "content");
                   jw::string(out, b.content);
                   // Three states: unset writes no key, while false is written out as false.
                   // read_block keeps the same distinction.
                   if (b.is_error) {
                     out.push_back(',');
                     key(out, "is_error");
                     out.append(*b.is_error ? "true" : "false");
                   }
                 },
             },
             block);
  out.push_back('}');
}

void write_message(std::string& out, const Message& m) {
  out.push_back('{');
  key(out, "role");
  jw::string(out, m.role);
  out.push_back(',');
  key(out, "content");
  // Content keeps the form it was stored in: a string stays a string and is not wrapped into a
  // text block.
  if (const auto* text = std::get_if<std::string>(&m.content)) {
    jw::string(out, *text);
  } else {
    const auto& blocks = std::get<Blocks>(m.content);
    out.push_back('[');
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i) out.push_back(',');
      write_block(out, blocks[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void write_message_list(std::string& out, const std::vector<Message>& messages) {
  out.push_back('[');
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out.push_back(',');
    write_message(out, messages[i]);
  }
  out.push_back(']');
}

// --- reading ---------------------------------------------------------------

Result<std::string> get_string(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", name));
  // A null value counts as a wrong type, not as a missing field.
  if (!it->is_string()) return fail(fmt::format("invalid type for `{}`", name));
  return it->get<std::string>();
}

// Branches on the type string, and each branch checks the fields it needs; keys it does not ask
// for are ignored, but an unknown type is an error.
Result<ContentBlock> read_block(const json::Value& v) {
  if (!v.is_object()) return fail("content block is not an object");
  auto type = get_string(v, "type");
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "text") {
    auto text = get_string(v, "text");
    if (!text) return std::unexpected(text.error());
    return TextBlock{std::move(*text)};
  }
  if (t == "local_image") {
    auto id = get_string(v, "attachment_id");
    if (!id) return std::unexpected(id.error());
    return LocalImageBlock{std::move(*id)};
  }
  if (t == "image") {
    auto src = v.find("source");
    if (src == v.end()) return fail("missing field `source`");
    if (!src->is_object()) return fail("invalid type for `source`");
    auto st = get_string(*src, "type");
    auto mt = get_string(*src, "media_type");
    auto data = get_string(*src, "data");
    // All three parts are read before the check, so one message covers any of them missing or of
    // the wrong type.
    if (!st || !mt || !data) return fail("invalid image source");
    return ImageBlock{ImageSource{std::move(*st), std::move(*mt), std::move(*data)}};
  }
  if (t == "tool_use") {
    auto id = get_string(v, "id");
    if (!id) return std::unexpected(id.error());
    auto name = get_string(v, "name");
    if (!name) return std::unexpected(name.error());
    // Only the presence of input is checked: any JSON value is taken, null included.
    auto input = v.find("input");
    if (input == v.end()) return fail("missing field `input`");
    return ToolUseBlock{std::move(*id), std::move(*name), *input};
  }
  if (t == "tool_result") {
    auto id = get_string(v, "tool_use_id");
    if (!id) return std::unexpected(id.error());
    auto content = get_string(v, "content");
    if (!content) return std::unexpected(content.error());
    std::optional<bool> is_error;
    // An absent key and an explicit null both leave the flag unset, so a null does not come back
    // when the block is written again.
    if (auto e = v.find("is_error"); e != v.end() && !e->is_null()) {
      if (!e->is_boolean()) return fail("invalid type for `is_error`");
      is_error = e->get<bool>();
    }
    return ToolResultBlock{std::move(*id), std::move(*content), is_error};
  }
  return fail(fmt::format("unknown variant `{}`", t));
}

}  // namespace

// The variant index picks the tag, so the table must keep the order of the alternatives in
// ContentBlock, and a new kind needs its tag at the same place. The strings must also match those
// read_block tests for.
std::string_view block_type(const ContentBlock& block) {
  static constexpr std::string_view kTags[] = {"local_image", "image", "text", "tool_use",
                                               "tool_result"};
  return kTags[block.index()];
}

void write_system_block(std::string& out, const SystemBlock& block) {
  out.push_back('{');
  key(out, "type");
  jw::string(out, block.type);
  out.push_back(',');
  key(out, "text");
  jw::string(out, block.text);
  // Without a cache_control the key is left out rather than written as null.
  if (block.cache_control) {
    out.push_back(',');
    key(out, "cache_control");
    out.push_back('{');
    key(out, "type");
    jw::string(out, block.cache_control->type);
    out.push_back('}');
  }
  out.push_back('}');
}

// Keys come out in a fixed order: model, max_tokens, system, messages, then tools and thinking if
// present. An empty system list still writes its key with an empty array, but an empty tools list
// drops the key.
std::string write_request(const ApiRequest& r) {
  std::string out;
  out.reserve(4096);
  out.push_back('{');
  key(out, "model");
  jw::string(out, r.model);
  out.push_back(',');
  key(out, "max_tokens");
  out.append(std::to_string(r.max_tokens));
  out.push_back(',');
  key(out, "system");
  out.push_back('[');
  for (std::size_t i = 0; i < r.system.size(); ++i) {
    if (i) out.push_back(',');
    write_system_block(out, r.system[i]);
  }
  out.push_back(']');
  out.push_back(',');
  key(out, "messages");
  write_message_list(out, r.messages);
  if (!r.tools.empty()) {
    out.push_back(',');
    key(out, "tools");
    out.push_back('[');
    for (std::size_t i = 0; i < r.tools.size(); ++i) {
      if (i) out.push_back(',');
      const auto& t = r.tools[i];
      out.push_back('{');
      key(out, "name");
      jw::string(out, t.name);
      out.push_back(',');
      key(out, "description");
      jw::string(out, t.description);
      out.push_back(',');
      key(out, "input_schema");
      jw::value(out, t.input_schema);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (r.thinking) {
    out.push_back(',');
    key(out, "thinking");
    out.push_back('{');
    key(out, "type");
    jw::string(out, r.thinking->type);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// Gives the bare array, in the same form as under "messages" in a request; read_messages takes
// this form.
std::string write_messages(const std::vector<Message>& messages) {
  std::string out;
  write_message_list(out, messages);
  return out;
}

// The first bad message or block fails the whole call, and the messages read so far are dropped.
// An empty array gives an empty vector.
Result<std::vector<Message>> read_messages(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::Refuse);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return fail("expected a list of messages");
  std::vector<Message> out;
  out.reserve(parsed->size());
  for (const auto& m : *parsed) {
    if (!m.is_object()) return fail("message is not an object");
    // The role may be any string; it is not compared with a list of known roles.
    auto role = get_string(m, "role");
    if (!role) return std::unexpected(role.error());
    auto content = m.find("content");
    if (content == m.end()) return fail("missing field `content`");
    if (content->is_string()) {
      out.push_back(Message{std::move(*role), content->get<std::string>()});
    } else if (content->is_array()) {
      // An empty array is accepted and gives a message with no blocks.
      Blocks blocks;
      blocks.reserve(content->size());
      for (const auto& b : *content) {
        auto block = read_block(b);
        if (!block) return std::unexpected(block.error());
        blocks.push_back(std::move(*block));
      }
      out.push_back(Message{std::move(*role), std::move(blocks)});
    } else {
      return fail("invalid type for `content`");
    }
  }
  return out;
}

bool blocks_equal(const Blocks& a, const Blocks& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Checked first so that each std::get on b[i] below names the alternative it holds and cannot
    // throw.
    if (a[i].index() != b[i].index()) return false;
    bool same = std::visit(
        Overloaded{
            [&](const LocalImageBlock& x) {
              return x.attachment_id == std::get<LocalImageBlock>(b[i]).attachment_id;
            },
            [&](const ImageBlock& x) { return x.source == std::get<ImageBlock>(b[i]).source; },
            [&](const TextBlock& x) { return x.text == std::get<TextBlock>(b[i]).text; },
            [&](const ToolUseBlock& x) {
              const auto& y = std::get<ToolUseBlock>(b[i]);
              return x.id == y.id && x.name == y.name && json::equal(x.input, y.input);
            },
            [&](const ToolResultBlock& x) {
              // is_error compares as an optional, so unset and false differ.
              const auto& y = std::get<ToolResultBlock>(b[i]);
              return x.tool_use_id == y.tool_use_id && x.content == y.content &&
                     x.is_error == y.is_error;
            },
        },
        a[i]);
    if (!same) return false;
  }
  return true;
}

bool content_equal(const MessageContent& a, const MessageContent& b) {
  // A string and a list holding one text block with the same words are unequal, because the forms
  // are compared first.
  if (a.index() != b.index()) return false;
  if (const auto* s = std::get_if<std::string>(&a)) return *s == std::get<std::string>(b);
  return blocks_equal(std::get<Blocks>(a), std::get<Blocks>(b));
}

namespace request {
// An empty text still gives one block, and cache_control stays unset, so write_system_block omits
// that key.
std::vector<SystemBlock> system_text(std::string_view text) {
  return {SystemBlock{"text", std::string(text), std::nullopt}};
}
}  // namespace request

}  // namespace zarn::agent::llm_client
