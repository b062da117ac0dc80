/*
 * Judges a path by its text alone, without touching the file system. A literal passes
 * path_literal_ok only when the network, device and provider tests all say no; these fold quotes
 * and slashes through unify first, so they look for backslashes only. remote_mount stands apart:
 * it matches the path as given against lower-case, forward-slash prefixes, so the caller must pass
 * it in that form.
 */
#include "zarn-tools/policy/places/path_guard.hpp"

#include <array>
#include <string>

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::path_guard {
namespace {

// Trimmed of white space, then of quotes in any mix, "/" made "\".
std::string unify(std::string_view literal) {
  std::string_view t = text_norm::trim(literal);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += text_norm::next_char(text, i).len;
  return count;
}

// Extensions don't count: "NUL.txt" is cut at its first dot and matches as "nul".
bool device_piece(std::string_view piece) {
  while (!piece.empty() && (piece.back() == '.' || piece.back() == ' ')) piece.remove_suffix(1);
  piece = piece.substr(0, piece.find('.'));
  std::string name = text_norm::to_lower(piece);
  static constexpr std::array<std::string_view, 6> kNames = {"con", "prn",    "aux",
                                                             "nul", "conin$", "conout$"};
  for (auto n : kNames)
    if (name == n) return true;
  // Counted in characters because a superscript digit takes two bytes in UTF-8: "com¹" is four
  // characters but five bytes. "com0" and "com10" are not devices.
  if (char_count(name) != 4 || !(name.starts_with("com") || name.starts_with("lpt"))) return false;
  std::string_view digit = std::string_view(name).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00B9" ||
         digit == "\u00B2" || digit == "\u00B3";
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool net_like(std::string_view literal) {
  // Must run on the raw text, since unify would turn the slashes of "://" into backslashes.
  if (literal.find("://") != std::string_view::npos) return true;
  std::string form = text_norm::to_lower(unify(literal));
  std::string_view f = form;
  if (f.starts_with("\\\\") || f.starts_with("\\??")) return true;
  if (f.find("davwwwroot") != std::string_view::npos || f.find("@ssl") != std::string_view::npos)
    return true;
  for (std::size_t at = f.find('@'); at != std::string_view::npos; at = f.find('@', at + 1)) {
    std::size_t end = at + 1;
    while (end < f.size() && ascii_digit(f[end])) ++end;
    if (end > at + 1 && (end == f.size() || f[end] == '\\')) return true;
  }
  for (std::string_view scheme : {"file:", "smb:", "http:", "https:", "webdav"})
    if (f.starts_with(scheme)) return true;
  return false;
}

bool device_name(std::string_view literal) {
  std::string u = unify(literal);
  std::string_view rest = u;
  // Every piece is tested, not just the last, so "C:\aux\log" is caught at "aux".
  while (true) {
    std::size_t cut = rest.find('\\');
    if (device_piece(rest.substr(0, cut))) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

bool provider_prefix(std::string_view literal) {
  std::string u = unify(literal);
  if (u.find("::") != std::string::npos) return true;
  std::size_t colon = u.find(':');
  if (colon == std::string::npos) return false;
  std::string_view before = std::string_view(u).substr(0, colon);
  if (before.find('\\') != std::string_view::npos) return false;
  // One character before the colon is a drive, as in "C:\x"; two or more, as in "HKLM:\Software",
  // name a provider.
  return char_count(before) >= 2;
}

bool path_literal_ok(std::string_view literal) {
  return !net_like(literal) && !device_name(literal) && !provider_prefix(literal);
}

bool remote_mount(std::string_view path) {
  for (std::string_view top : {"/mnt/", "/media/", "/run/media/", "/volumes/", "/network/", "/net/",
                               "/nfs/", "/smb/", "/afs/", "/misc/", "/sshfs/"})
    if (path.starts_with(top)) return true;
  // The desktop's own mounts: /run/user/UID/gvfs/..., kio-fuse-XXXX/...,
  // the document portal's doc/..., and ~/.gvfs of older desktops.
  if (path.starts_with("/run/user/")) {
    // Drops the ten characters of "/run/user/", then the user id: "/run/user/1000/gvfs/x" leaves
    // "gvfs/x".
    std::string_view rest = path.substr(10);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
    return rest.starts_with("gvfs/") || rest.starts_with("kio-fuse-") || rest.starts_with("doc/");
  }
  return path.find("/.gvfs/") != std::string_view::npos;
}

}  // namespace zarn::tools::path_guard
