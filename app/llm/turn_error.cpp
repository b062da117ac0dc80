/*
 * Reduces failures to a short code with an optional step and detail, written as a small JSON
 * envelope. classify_transport picks one network code for a transport failure, and
 * normalize_turn_error brings arbitrary text into envelope or bare-code form, scrubbing what is
 * neither. valid_envelope decides what counts as an envelope, both there and when an Error is
 * marked retryable. The limit on detail length is shared state, set by init_settings or filled
 * with the default when first needed.
 */
#include "app/llm/turn_error.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "app/llm/json_writer.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::agent::llm_client {
namespace {

using tools::text::char_count;
using tools::text::first_chars;

constexpr std::string_view kPlainCode = "^[a-z][a-z0-9_]*$";
// Like kPlainCode but with an optional part after a colon: "rate_limited:90" matches here and not
// there. A space makes both fail.
constexpr std::string_view kBareCode = "^[a-z][a-z0-9_]*(:[A-Za-z0-9_.:-]*)?$";

// Searched in this order and with case kept, so the first name in the list wins, not the first in
// the text: "InvalidCertificate(UnknownIssuer)" gives InvalidCertificate.
constexpr std::array<std::string_view, 18> kTlsReasons = {
    "InvalidCertificate",   "InvalidMessage",
    "InappropriateMessage", "InappropriateHandshakeMessage",
    "PeerIncompatible",     "PeerMisbehaved",
    "AlertReceived",        "NoCertificatesPresented",
    "DecryptError",         "EncryptError",
    "InvalidDnsNameError",  "HandshakeFailure",
    "UnknownIssuer",        "CertificateExpired",
    "BadCertificate",       "UnknownCA",
    "ProtocolVersion",      "InsufficientSecurity"};

// Entries must be lower case, since they are looked up in lowered text.
constexpr std::array<std::string_view, 13> kResolvePhrases = {
    "dns error",
    "failed to lookup",
    "name or service not known",
    "nodename nor servname",
    "temporary failure in name resolution",
    "no route to host",
    "network is unreachable",
    "no such host is known",
    "getaddrinfo",
    "wsano_data",
    "no address associated with hostname",
    "host not found",
    "could not resolve host"};

SetOnce<std::uint32_t> g_detail_max_chars;

// Looks at the failure's own debug text and then at its sources in order; the plain text fields
// are not searched. The answer is one of the fixed names, so none of the surrounding wording gets
// into a detail.
std::optional<std::string> tls_reason(const http::TransportError& e) {
  auto reason_in = [](std::string_view text) -> std::optional<std::string> {
    for (auto name : kTlsReasons)
      if (text.find(name) != std::string_view::npos) return std::string(name);
    return std::nullopt;
  };
  if (auto r = reason_in(e.debug)) return r;
  for (const auto& s : e.sources)
    if (auto r = reason_in(s.debug)) return r;
  return std::nullopt;
}

bool has_resolve_phrase(const http::TransportError& e) {
  auto any = [](std::string_view text) {
    auto l = tools::text::ascii_lower(text);
    for (auto p : kResolvePhrases)
      if (l.find(p) != std::string::npos) return true;
    return false;
  };
  if (any(e.text) || any(e.debug)) return true;
  for (const auto& s : e.sources)
    if (any(s.text) || any(s.debug)) return true;
  return false;
}

std::string write_envelope(std::string_view code, const std::optional<std::string>& step,
                           const std::optional<std::string>& detail, bool retry) {
  std::string out = "{\"code\":";
  json_writer::string(out, code);
  if (step) {
    out.append(",\"step\":");
    json_writer::string(out, *step);
  }
  if (detail) {
    out.append(",\"detail\":");
    json_writer::string(out, *detail);
  }
  // The flag is written only when true; a false one leaves no key behind.
  if (retry) out.append(",\"retry\":true");
  out.push_back('}');
  return out;
}

}  // namespace

LlmError LlmError::make(std::string code, std::optional<std::string_view> step,
                        std::optional<std::string> detail) {
  return LlmError{std::move(code), step, std::move(detail), false};
}

std::string LlmError::text() const {
  std::optional<std::string> s;
  if (step) s = std::string(*step);
  return write_envelope(code, s, detail, retry);
}

namespace turn_error {

// Compiles a pattern on first use and keeps it for the life of the program, so patterns should
// come from a fixed set. The pointer keeps a compiled pattern in place while others are added, and
// the returned reference stays good after the lock is released. The lock covers lookup and
// compilation, not the search itself.
const tools::regex::Regex& regex(std::string_view pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<tools::regex::Regex>, std::less<>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(pattern);
  if (it == cache.end())
    // "$" means the very end: a code followed by a line feed is not a code.
    it = cache
             .emplace(std::string(pattern), std::make_unique<tools::regex::Regex>(
                                                pattern, "static regex", PCRE2_DOLLAR_ENDONLY))
             .first;
  return *it->second;
}

std::string status_detail(std::uint16_t status, const http::Headers& headers) {
  std::string out = "status=" + std::to_string(status);
  if (auto id = headers.get("x-request-id")) {
    // An id that is empty, longer than 64 bytes or holds another character is left out whole, not
    // trimmed. With a usable id the result reads like "status=503 req=abc-1".
    bool usable = !id->empty() && id->size() <= 64;
    for (char c : *id) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) usable = false;
    }
    if (usable) {
      out.append(" req=");
      out.append(*id);
    }
  }
  return out;
}

LlmError service_unavailable_error(std::optional<std::string_view> step, std::uint16_t status,
                                   const http::Headers& headers) {
  return LlmError::make("service_unavailable", step, status_detail(status, headers));
}

std::optional<http::IoKind> io_kind(const http::TransportError& error) {
  // Takes the first source that has an I/O kind, so an earlier source wins over later ones.
  for (const auto& s : error.sources)
    if (s.io) return s.io;
  return std::nullopt;
}

LlmError classify_transport(const http::TransportError& e, std::optional<std::string_view> step) {
  using http::IoKind;
  const auto io = io_kind(e);
  const auto tls = tls_reason(e);
  bool proxy = false;
  // Only the sources are searched for the word, not the failure's own text.
  for (const auto& s : e.sources)
    if (tools::text::ascii_lower(s.text).find("proxy") != std::string::npos ||
        tools::text::ascii_lower(s.debug).find("proxy") != std::string::npos)
      proxy = true;

  std::string code;
  // The order of these tests is the priority. A refused connection whose source mentions a proxy
  // is network_proxy, not network_reset, and a time-out outranks both.
  if (e.timeout) {
    code = "network_timeout";
  } else if (proxy) {
    code = "network_proxy";
  } else if (tls) {
    code = "network_tls";
  } else if (io == IoKind::HostUnreachable || io == IoKind::NetworkUnreachable) {
    code = "network_offline";
  } else if (has_resolve_phrase(e)) {
    code = "network_offline";
  } else if (e.connect && e.url_scheme == "https" && !io) {
    // No TLS reason was named, or an earlier branch would have caught it. An https connect that
    // fails without an I/O kind is still put down to TLS, and the detail then has no "tls=" part.
    code = "network_tls";
  } else if (io == IoKind::ConnectionRefused || io == IoKind::ConnectionReset ||
             io == IoKind::ConnectionAborted || io == IoKind::BrokenPipe ||
             io == IoKind::UnexpectedEof) {
    code = "network_reset";
  } else if (e.kind == http::ErrorKind::Request || e.kind == http::ErrorKind::Body) {
    code = "network_reset";
  } else {
    code = "network_other";
  }

  std::string detail;
  auto part = [&](std::string_view p) {
    if (!detail.empty()) detail.push_back(' ');
    detail.append(p);
  };
  // The parts come in a fixed order, I/O kind, failure kind, TLS reason, joined by single spaces.
  // The time-out and connect flags take precedence over e.kind.
  if (io) part("io=" + std::string(http::io_kind_name(*io)));
  if (e.timeout) {
    part("kind=timeout");
  } else if (e.connect) {
    part("kind=connect");
  } else {
    switch (e.kind) {
      case http::ErrorKind::Request:
        part("kind=request");
        break;
      case http::ErrorKind::Redirect:
        part("kind=redirect");
        break;
      case http::ErrorKind::Body:
        part("kind=body");
        break;
      case http::ErrorKind::Decode:
        part("kind=decode");
        break;
      default:
        break;
    }
  }
  if (tls) part("tls=" + *tls);
  std::optional<std::string> d;
  // With no parts collected the detail stays absent instead of becoming an empty string.
  if (!detail.empty()) d = std::move(detail);
  return LlmError::make(std::move(code), step, std::move(d));
}

// Accepts an object with a well-formed code; step, detail and retry may be missing but must have
// the right type when present, so a null step is refused. Other keys do not matter and are not
// kept.
std::optional<Envelope> valid_envelope(std::string_view text, std::size_t max_chars) {
  auto parsed = json::parse(text, json::Duplicates::LastWins);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& v = *parsed;
  Envelope env;
  auto code = v.find("code");
  if (code == v.end() || !code->is_string()) return std::nullopt;
  env.code = code->get<std::string>();
  // A stopped search proves nothing: only a code seen to match is one.
  if (tools::regex::search(regex(kPlainCode), env.code) != tools::regex::Found::Match)
    return std::nullopt;
  if (auto step = v.find("step"); step != v.end()) {
    if (!step->is_string()) return std::nullopt;
    env.step = step->get<std::string>();
  }
  if (auto detail = v.find("detail"); detail != v.end()) {
    if (!detail->is_string()) return std::nullopt;
    env.detail = detail->get<std::string>();
    // The limit counts characters, not bytes. A detail over it rejects the envelope as a whole;
    // nothing is shortened here.
    if (char_count(*env.detail) > max_chars) return std::nullopt;
  }
  if (auto retry = v.find("retry"); retry != v.end()) {
    if (!retry->is_boolean()) return std::nullopt;
    env.retry = retry->get<bool>();
  }
  return env;
}

std::string normalize_turn_error(std::string_view text) {
  const std::size_t max = detail_max_chars();
  std::string_view rest = text;
  constexpr std::string_view kPrefix = "Agent error: ";
  if (rest.size() >= kPrefix.size() && rest.starts_with(kPrefix))
    rest.remove_prefix(kPrefix.size());
  // The envelope is written anew instead of passed through, which drops unknown keys and fixes the
  // key order.
  if (auto env = valid_envelope(rest, max))
    return write_envelope(env->code, env->step, env->detail, env->retry);
  if (tools::regex::search(regex(kBareCode), rest) == tools::regex::Found::Match)
    return std::string(rest);

  // Invalid bytes are repaired before the steps below run, and secrets are masked while the text
  // is still whole.
  std::string detail = tools::redact::redact_secrets(tools::text::from_utf8_lossy(rest));
  detail = tools::regex::replace_all(regex(R"([A-Za-z][A-Za-z0-9+.-]*://\S+)"), detail, "[url]");
  detail =
      tools::regex::replace_all(regex(R"((?s)\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\})"), detail, "[body]");
  detail = tools::regex::replace_all(regex(R"([A-Za-z]:\\\S*)"), detail, "[path]");
  // Needs two slashes: "/etc/hosts" is replaced, "and/or" stays.
  detail = tools::regex::replace_all(regex(R"(/\S+/\S*)"), detail, "[path]");
  detail = tools::regex::replace_all(regex(R"(\s+)"), detail, " ");
  // Runs of white space are single spaces by now, so this takes at most one from either end.
  detail = tools::regex::replace_all(regex(R"(^\s+|\s+$)"), detail, "");
  if (char_count(detail) > max) {
    // One character is left for the ellipsis, so the result is exactly max characters long: a
    // limit of 200 keeps 199.
    std::string cut(first_chars(detail, max - 1));
    cut.append("\u2026");
    detail = std::move(cut);
  }
  return write_envelope("internal", std::string("agent"), detail, false);
}

LlmError mark_retryable(LlmError error) {
  error.retry = true;
  return error;
}

Error mark_retryable(Error error) {
  const std::string text = error.context;
  // Text that is no valid envelope comes back unchanged.
  if (!valid_envelope(text, detail_max_chars())) return error;
  // Parsed a second time because Envelope holds only the known fields; setting the flag on the
  // JSON value keeps any other keys.
  auto parsed = json::parse(text, json::Duplicates::LastWins);
  if (!parsed) return error;
  (*parsed)["retry"] = true;
  return Error{json::dump(*parsed)};
}

std::expected<void, std::string> init_settings(const env::Lookup& lookup) {
  auto value = env::read_setting(lookup, kDetailMaxCharsSetting);
  // On a bad setting the stored limit is left untouched and the message goes to the caller.
  if (!value) return std::unexpected(value.error());
  g_detail_max_chars.set(*value);
  return {};
}

std::size_t detail_max_chars() {
  // init_settings belongs before the first call here, which otherwise supplies the default.
  return g_detail_max_chars.get_or_init(
      [] { return env::read_or_default(kDetailMaxCharsSetting); });
}

}  // namespace turn_error
}  // namespace zarn::agent::llm_client
