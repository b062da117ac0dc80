// Outside text that reaches the LLM client's readers and cleaners: stored
// conversations, service replies, failure texts and model answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/llm/request.hpp"
#include "app/llm/response.hpp"
#include "app/llm/turn_error.hpp"
#include "app/llm/protocol_text.hpp"
#include "app/llm/reply_language.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::agent;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      // A conversation that reads must write back to a text that reads the same.
      if (auto messages = llm_client::read_messages(text)) {
        const auto written = llm_client::write_messages(*messages);
        auto again = llm_client::read_messages(written);
        if (!again || llm_client::write_messages(*again) != written) std::abort();
      }
      break;
    case 1:
      if (auto reply = llm_client::read_response(text)) {
        auto again = llm_client::read_response(llm_client::write_response(*reply));
        if (!again) std::abort();
      }
      break;
    case 2: {
      // Whatever the failure text, the window gets a code or a valid envelope.
      const auto out = llm_client::turn_error::normalize_turn_error(text);
      if (out.starts_with("{") &&
          !llm_client::turn_error::valid_envelope(out, llm_client::turn_error::detail_max_chars()))
        std::abort();
      break;
    }
    case 3:
      (void)protocol_text::strip(text);
      break;
    default:
      (void)reply_language::detect(text);
      break;
  }
  return 0;
}
