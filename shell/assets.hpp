// The embedded web assets and how the window serves them: request path to
// asset with its fallbacks, brotli decoding, content type and the page's CSP.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/base/error.hpp"

namespace zarn::shell {

// Built at build time from the web UI's output (see embed/main.cpp). Every
// content is brotli-compressed. Hashes read "'sha256-{base64}'".
struct AssetTable {
  std::map<std::string, std::string_view, std::less<>> assets;  // "/index.html" -> compressed
  std::vector<std::string> script_hashes;                       // one per script file
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;  // per page
};

// Placeholder words a page may carry; each occurrence becomes a fresh nonce
// that the page's policy then admits.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ZARN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZARN_STYLE_NONCE__";

struct ServedAsset {
  std::string key;   // the table key that answered
  std::string body;  // decompressed (and, for a page, with its nonces filled in)
  std::string content_type;
  std::optional<std::string> csp;  // only for HTML pages
};

using NonceSource = std::function<std::string()>;
// 128 random bits from the system's generator, as hex.
std::string random_nonce();

// Resolves a request path against the table: one trailing "/" removed,
// percent escapes decoded (invalid UTF-8 replaced), "" -> "index.html", then
// "/{path}", "/{path}.html", "/{path}/index.html", "/index.html". Fails with
// "asset not found: {path}" when even the page is missing.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view policy,
                                std::string_view request_path,
                                const NonceSource& nonce = random_nonce);

// The policy sent with one page: the configured policy with 'nonce-…' sources
// for the nonces used, then the global and the page's script hashes added to
// script-src (style nonces to style-src); "'self'" goes first into a directive
// that gets an addition and lacks it. Directives keep their order.
std::string compose_policy(std::string_view policy, const std::vector<std::string>& script_nonces,
                           const std::vector<std::string>& style_nonces,
                           const std::vector<std::string>& script_hashes);

// Content type by file kind.
std::string_view content_type_for(std::string_view key);

// Brotli decoding of one embedded content.
Result<std::string> brotli_decode(std::string_view compressed);

}  // namespace zarn::shell
