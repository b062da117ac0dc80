// Stored change records and tool inputs come from files and from the model:
// reading them must never crash, and whatever reads must write back to the
// same record. The schema check must answer every input with a sentence.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/tools/tool_schema.hpp"
#include "zarn-tools/contract/types.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto first = T::from_json_text(text);
  if (!first) return;
  auto again = T::from_json_text(first->to_json_text());
  if (!again || !(*again == *first) || again->to_json_text() != first->to_json_text())
    std::abort();
}

const char* kSchemas[] = {
    R"({"type":"object","required":["reason","path"],"additionalProperties":false,)"
    R"("properties":{"path":{"type":"string","maxLength":5,"pattern":"^/"},"reason":{"type":"string"},)"
    R"("paths":{"type":"array","maxItems":2,"items":{"type":"string","minLength":1}},)"
    R"("count":{"type":"integer","minimum":1,"maximum":10},"mode":{"enum":["a",1,null,[1]]}}})",
    R"({"type":["object","null"],"properties":{"a":{"type":"object","required":["b"],)"
    R"("properties":{"b":{"type":"number"}}}}})",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<tools::Recovery>(text);
  round_trip<tools::RecoveryPlan>(text);
  round_trip<tools::ChangeTarget>(text);
  round_trip<tools::FileFingerprint>(text);

  auto value = json::parse(text, json::Duplicates::LastWins);
  if (!value) return 0;
  for (const char* schema_text : kSchemas) {
    auto schema = json::parse(schema_text).value();
    // The value as an input, and as a schema for a few inputs.
    for (const auto& [s, v] : {std::pair{schema, *value}, std::pair{*value, schema},
                               std::pair{*value, json::Value::object()}}) {
      if (auto message = tool_schema::validate_call(s, v); message && !message->ends_with("."))
        std::abort();
    }
  }
  return 0;
}
