// Turns an HTML page into plain text for the model: headings, paragraphs,
// lists, quotes, tables and links laid out in lines of a given width.
// Pure; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zarn-tools/base/error.hpp"

namespace zarn::web_fetch {

// Start tags nested deeper than this are left out (their text stays): a
// page never nests this deep by design, only by accident or malice, and the
// parser's time grows with the square of the depth.
inline constexpr std::size_t kMaxHtmlDepth = 256;

// The text of `html` wrapped at `width` columns (characters, not bytes; a
// word longer than a line stands alone). Scripts, styles and the head are
// left out; absolute http(s) links follow their text as " <url>". Nesting
// is bounded before parsing and the walk is iterative, so no page can hang
// or overflow it; fails only when the parser cannot build a document.
Result<std::string> html_to_text(std::string_view html, std::size_t width);

}  // namespace zarn::web_fetch
