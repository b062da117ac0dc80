/*
 * Answers a request path from the compressed asset table. serve_asset normalises the path, tries
 * its candidate keys in order and decompresses the first hit. For an HTML page it then fills the
 * nonce placeholders and passes those nonces, with the table's script hashes, to compose_policy,
 * so body and policy name the same values. The table is only read; what belongs to one request
 * lives in the ServedAsset returned.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <memory>

#include <fmt/format.h>

#include "zarn-tools/text/text.hpp"

namespace zarn::shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is, like browsers do.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input, so a "%" among the last two characters is copied as
    // it is. "%2D" gives 2 * 16 + 13 = 45, which is "-".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own step this passes the whole escape. Decoded characters are
        // not looked at again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  // Checked only once all bytes are joined, because one character may span several escapes, as
  // "%C3%A9" does.
  return tools::text::from_utf8_lossy(out);
}

// Replaces each occurrence of `word` by a fresh nonce; returns the nonces.
std::vector<std::string> fill_nonces(std::string& page, std::string_view word,
                                     const NonceSource& nonce) {
  std::vector<std::string> used;
  std::size_t pos = 0;
  while ((pos = page.find(word, pos)) != std::string::npos) {
    used.push_back(nonce());
    page.replace(pos, word.size(), used.back());
    // The search resumes behind the inserted nonce, so inserted text is never scanned and the loop
    // ends even if a nonce contained the word.
    pos += used.back().size();
  }
  return used;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits a policy at ";" and each part at blanks: the first word is the name, the rest are
// sources. Order is kept, and parts without a word, such as the one after a closing ";", are
// dropped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // The last part ends at policy.size(), which sets start one past it and ends the loop.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    Directive d;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < part.size() && part[j] != ' ' && part[j] != '\t') ++j;
      if (j > i) {
        if (d.name.empty()) {
          d.name = std::string(part.substr(i, j - i));
        } else {
          d.sources.emplace_back(part.substr(i, j - i));
        }
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    start = end + 1;
  }
  return out;
}

void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& sources) {
  // With nothing to add, the directive must not be created: a new script-src would replace the
  // default-src fallback for scripts.
  if (sources.empty()) return;
  Directive* target = nullptr;
  for (auto& d : directives) {
    if (d.name == name) target = &d;
  }
  if (target == nullptr) {
    directives.push_back({std::string(name), {}});
    // Taken after the push, which may move the elements; nothing is added to the list while the
    // pointer is in use.
    target = &directives.back();
  }
  bool has_self = false;
  for (const auto& s : target->sources) has_self = has_self || s == "'self'";
  if (!has_self) target->sources.insert(target->sources.begin(), "'self'");
  for (const auto& s : sources) target->sources.push_back(s);
}

}  // namespace

std::string random_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without a random source a nonce would be guessable; a page that needs
    // one then fails its inline styles rather than admitting anything.
    return "unavailable";
  }
  std::string out;
  // Two digits per byte keep leading zeros, so 16 bytes always give 32 characters.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Compares suffixes case-sensitively, so "/A.PNG" gets the generic type at the end. No suffix in
// the table is the tail of another, so the order of the entries does not matter.
std::string_view content_type_for(std::string_view key) {
  struct Kind {
    std::string_view suffix, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".png", "image/png"},         {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},    {".json", "application/json"}, {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  for (const auto& k : kKinds) {
    if (ends_with(key, k.suffix)) return k.type;
  }
  return "application/octet-stream";
}

// Decodes in rounds through a 16384-byte buffer, so the output size need not be known; 40000 bytes
// take at least three rounds. The decoder advances next_in and avail_in itself, and the state is
// released on every return.
Result<std::string> brotli_decode(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail("brotli: out of memory");
  std::string out;
  std::size_t avail_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    // Appended before the result is checked, since the round that reports success can also carry
    // output.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered from the start, so a wish for more means that the stream is cut
    // short.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli: truncated content");
    return fail(fmt::format("brotli: {}",
                            BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
}

// Parses the policy, adds to it and writes it out again, so spacing comes out uniform even where
// nothing is added. Nonces are wrapped in their quoted form here, while hashes must arrive already
// quoted.
std::string compose_policy(std::string_view policy, const std::vector<std::string>& script_nonces,
                           const std::vector<std::string>& style_nonces,
                           const std::vector<std::string>& script_hashes) {
  auto directives = parse_policy(policy);
  std::vector<std::string> script_sources;
  for (const auto& n : script_nonces) script_sources.push_back(fmt::format("'nonce-{}'", n));
  for (const auto& h : script_hashes) script_sources.push_back(h);
  std::vector<std::string> style_sources;
  for (const auto& n : style_nonces) style_sources.push_back(fmt::format("'nonce-{}'", n));
  add_sources(directives, "script-src", script_sources);
  add_sources(directives, "style-src", style_sources);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view policy,
                                std::string_view request_path, const NonceSource& nonce) {
  std::string_view raw = request_path;
  // Removed before decoding, so only a literal slash counts; one written as "%2F" stays in the
  // path.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // The most exact key comes first. "/docs" tries "/docs", then "/docs.html", then
  // "/docs/index.html"; a path that matches nothing ends at the main page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    auto it = table.assets.find(key);
    if (it == table.assets.end()) continue;
    auto body = brotli_decode(it->second);
    // A key that exists but does not decode fails the request; later candidates are not tried in
    // its place.
    if (!body) return std::unexpected(wrap(std::move(body.error()), "asset " + key));
    ServedAsset served{key, std::move(*body), std::string(content_type_for(key)), std::nullopt};
    // The key that answered decides, not the path asked for, so "/settings" served by
    // "/index.html" still gets a policy.
    if (ends_with(key, ".html")) {
      auto script_nonces = fill_nonces(served.body, kScriptNoncePlaceholder, nonce);
      auto style_nonces = fill_nonces(served.body, kStyleNoncePlaceholder, nonce);
      // A copy, because the page's own hashes are appended for this answer only.
      std::vector<std::string> hashes = table.script_hashes;
      if (auto page = table.page_script_hashes.find(key); page != table.page_script_hashes.end()) {
        hashes.insert(hashes.end(), page->second.begin(), page->second.end());
      }
      served.csp = compose_policy(policy, script_nonces, style_nonces, hashes);
    }
    return served;
  }
  return fail(fmt::format("asset not found: {}", path));
}

}  // namespace zarn::shell
