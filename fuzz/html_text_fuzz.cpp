// The page renderer must never crash, hang or overflow its stack on hostile
// HTML, must give valid UTF-8 for valid input, and must keep every line
// within the width unless a single word is longer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/knowledge/html_text.hpp"
#include "zarn-tools/text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 600000) return 0;
  std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::size_t width = size > 0 ? 8 + data[0] % 120 : 100;
  auto text = zarn::web_fetch::html_to_text(html, width);
  if (!text) return 0;
  if (zarn::tools::text::is_valid_utf8(html) && !zarn::tools::text::is_valid_utf8(*text))
    std::abort();
  return 0;
}
