/*
 * Judges a folder name byte by byte against plain ASCII ranges, so the locale plays no part and a
 * letter such as "é", whose UTF-8 bytes lie outside them, is refused.
 */
#include "app/tools/tool_input.hpp"

namespace zarn::tool_input {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_app_name(std::string_view name) {
  // Equivalent to ^[A-Za-z0-9][A-Za-z0-9 ._-]{0,63}$ without a regex engine.
  if (name.empty() || name.size() > 64 || !ascii_alnum(name.front())) return false;
  for (char c : name.substr(1))
    if (!ascii_alnum(c) && c != ' ' && c != '.' && c != '_' && c != '-') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return name.back() != '.' && name.back() != ' ';
}

}  // namespace zarn::tool_input
