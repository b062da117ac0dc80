/*
 * Exercises the turn error helpers by comparing whole output strings, so key order, omitted fields
 * and fixed detail parts are all pinned down. Errors built in code are turned into envelope text,
 * while text from elsewhere goes through normalization, which either passes it, rewrites it or
 * wraps it as "internal". Transport failures are fed in as hand-built structs, with no network
 * involved. The detail limit is process-wide state, so the normalization test asks for the current
 * value instead of assuming the default.
 */
#include "app/llm/turn_error.hpp"

#include <gtest/gtest.h>

namespace zarn::agent::llm_client {
namespace {

using http::ErrorKind;
using http::IoKind;
using http::SourceError;
using http::TransportError;

// An absent detail leaves its key out, while an empty one is still written as "detail":"", so the
// two stay distinguishable. The retry key appears once the flag is true.
TEST(TurnError, EnvelopeText) {
  EXPECT_EQ(LlmError::make("not_signed_in").text(), R"({"code":"not_signed_in"})");
  auto e = LlmError::make("internal", "agent", "");
  EXPECT_EQ(e.text(), R"({"code":"internal","step":"agent","detail":""})");
  EXPECT_EQ(turn_error::mark_retryable(e).text(),
            R"({"code":"internal","step":"agent","detail":"","retry":true})");
}

// Bare codes pass, with an optional ":120" style suffix, and a leading "Agent error: " is removed
// once. The match is exact: without the space after the colon the prefix stays, and a trailing
// newline stops "session_busy" from counting as a code. An accepted envelope is rebuilt in the
// order code, step, detail, dropping unknown keys and a false retry. A suffixed code or a
// non-boolean retry inside an envelope disqualifies it, and the JSON is then masked as [body].
TEST(TurnError, NormalizePassesCodesAndWrapsFreeText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string long_text(400, 'x');
  const Case cases[] = {
      {"Agent error: session_busy", "session_busy"},
      {"rate_limited:120", "rate_limited:120"},
      {"", R"({"code":"internal","step":"agent","detail":""})"},
      {"Agent error:session_busy",
       R"({"code":"internal","step":"agent","detail":"Agent error:session_busy"})"},
      {"Agent error: Agent error: boom",
       R"({"code":"internal","step":"agent","detail":"Agent error: boom"})"},
      {"session_busy\n", R"({"code":"internal","step":"agent","detail":"session_busy"})"},
      {R"({"retry":false,"x":1,"detail":"d","code":"network_reset","step":"messages"})",
       R"({"code":"network_reset","step":"messages","detail":"d"})"},
      {R"({"code":"rate_limited:5"})", R"({"code":"internal","step":"agent","detail":"[body]"})"},
      {R"({"code":"busy\n"})", R"({"code":"internal","step":"agent","detail":"[body]"})"},
      {R"({"code":"x","retry":"yes"})", R"({"code":"internal","step":"agent","detail":"[body]"})"},
      {"failed (see https://svc.example/a?b=c) now",
       R"({"code":"internal","step":"agent","detail":"failed (see [url] now"})"},
      {"cannot read /Users/ann/Library/x.plist or C:\\Users\\ann\\x.txt and/or\n\n  more",
       R"({"code":"internal","step":"agent","detail":"cannot read [path] or [path] and/or more"})"},
      {"bad reply {\"a\":{\"b\":1}} end",
       R"({"code":"internal","step":"agent","detail":"bad reply [body] end"})"},
      {"rel a/b/c", R"({"code":"internal","step":"agent","detail":"rel a[path]"})"},
  };
  // The trace names the failing input, since the cases share one assertion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(turn_error::normalize_turn_error(c.in), c.want);
  }
  const auto max = turn_error::detail_max_chars();
  // The input is over the limit by 50 ASCII letters plus one two-byte character, so the cut has to
  // happen. Reading the result back with the same max shows that the ellipsis is counted within
  // the limit.
  auto cut = turn_error::normalize_turn_error(std::string(max + 50, 'y') + "é");
  auto env = turn_error::valid_envelope(cut, max);
  // Stops the test here on failure, because the next line dereferences the optional.
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->detail->ends_with("y\u2026"));
  // A detail one character over the limit is not an envelope.
  std::string over = R"({"code":"x","detail":")" + std::string(max + 1, 'a') + "\"}";
  // The over-long envelope is not shortened and kept: its code "x" is lost and the text is treated
  // as free text holding a JSON body.
  EXPECT_EQ(turn_error::normalize_turn_error(over),
            R"({"code":"internal","step":"agent","detail":"[body]"})");
}

// Marking a plain error keeps unknown keys such as "x", unlike normalization, and sorts the keys,
// so "retry" lands between "code" and "step". A bare code has no place for the flag and comes back
// as it was.
TEST(TurnError, MarkRetryableOnPlainErrors) {
  auto marked =
      turn_error::mark_retryable(Error{R"({"step":"messages","code":"network_reset","x":1})"});
  EXPECT_EQ(marked.text(), R"({"code":"network_reset","retry":true,"step":"messages","x":1})");
  EXPECT_EQ(turn_error::mark_retryable(Error{"session_busy"}).text(), "session_busy");
}

TEST(TurnError, StatusDetailTakesOnlyPlainRequestIds) {
  // Builds a 503 reply whose sole header is the given request id.
  auto with_id = [](std::string id) {
    http::Headers h;
    h.add("x-request-id", std::move(id));
    return turn_error::status_detail(503, h);
  };
  EXPECT_EQ(with_id("req_1-A"), "status=503 req=req_1-A");
  // 64 characters is the longest id accepted. At 65 the id is dropped whole, not cut, so a shown
  // id is always complete.
  EXPECT_EQ(with_id(std::string(64, 'a')), "status=503 req=" + std::string(64, 'a'));
  EXPECT_EQ(with_id(std::string(65, 'a')), "status=503");
  // A dot or a space rejects the id, while the status part is still reported.
  EXPECT_EQ(with_id("a.b"), "status=503");
  EXPECT_EQ(with_id("a b"), "status=503");
  EXPECT_EQ(turn_error::status_detail(500, {}), "status=500");
}

// The cases fix the precedence between signals that occur together. Proxy text beats a TLS marker,
// a TLS marker beats an unreachable host, and DNS text beats the fallback for a failed https
// connect. That fallback gives network_tls for https and network_reset for http, and applies when
// no I/O kind explains the failure: a refused https connection is still network_reset.
TEST(TurnError, ClassifyTransport) {
  // The two helpers fill different fields of a source: one carries an I/O kind, the other just
  // message text. The TLS cases build their sources by hand because the marker sits in the second
  // field.
  auto io = [](IoKind k) { return SourceError{"os", "Os", k}; };
  auto text = [](std::string t) { return SourceError{t, "", std::nullopt}; };
  struct Case {
    const char* name;
    TransportError error;
    std::string want;
  };
  // Sets the fields by name, so anything else in the struct keeps its default.
  auto make = [](bool timeout, bool connect, ErrorKind kind, std::string scheme,
                 std::vector<SourceError> sources) {
    TransportError e;
    e.timeout = timeout;
    e.connect = connect;
    e.kind = kind;
    e.url_scheme = std::move(scheme);
    e.sources = std::move(sources);
    return e;
  };
  // In "tls_list_order" the text mentions UnknownIssuer first, yet InvalidCertificate is reported,
  // so the marker's rank decides and not its position in the text. The "builder" case yields no
  // detail at all, whereas "decode" has the same code but still names its kind.
  const Case cases[] = {
      {"timeout", make(true, false, ErrorKind::Request, "https", {}),
       R"({"code":"network_timeout","step":"messages","detail":"kind=timeout"})"},
      {"refused", make(false, true, ErrorKind::Request, "https", {io(IoKind::ConnectionRefused)}),
       R"({"code":"network_reset","step":"messages","detail":"io=ConnectionRefused kind=connect"})"},
      {"dns_wins_over_https_connect",
       make(false, true, ErrorKind::Request, "https",
            {text("dns error: failed to lookup address")}),
       R"({"code":"network_offline","step":"messages","detail":"kind=connect"})"},
      {"https_connect_without_io", make(false, true, ErrorKind::Request, "https", {}),
       R"({"code":"network_tls","step":"messages","detail":"kind=connect"})"},
      {"http_connect_without_io", make(false, true, ErrorKind::Request, "http", {}),
       R"({"code":"network_reset","step":"messages","detail":"kind=connect"})"},
      {"tls_list_order",
       make(false, true, ErrorKind::Request, "https",
            {SourceError{"x", "error: UnknownIssuer in InvalidCertificate", IoKind::InvalidData}}),
       R"({"code":"network_tls","step":"messages","detail":"io=InvalidData kind=connect tls=InvalidCertificate"})"},
      {"proxy_wins_over_tls",
       make(false, true, ErrorKind::Request, "https",
            {text("Proxy refused"), SourceError{"", "AlertReceived", std::nullopt}}),
       R"({"code":"network_proxy","step":"messages","detail":"kind=connect tls=AlertReceived"})"},
      {"tls_wins_over_unreachable",
       make(false, false, ErrorKind::Request, "https",
            {SourceError{"", "PeerMisbehaved", IoKind::HostUnreachable}}),
       R"({"code":"network_tls","step":"messages","detail":"io=HostUnreachable kind=request tls=PeerMisbehaved"})"},
      {"unreachable",
       make(false, true, ErrorKind::Request, "https", {io(IoKind::NetworkUnreachable)}),
       R"({"code":"network_offline","step":"messages","detail":"io=NetworkUnreachable kind=connect"})"},
      {"body", make(false, false, ErrorKind::Body, "https", {}),
       R"({"code":"network_reset","step":"messages","detail":"kind=body"})"},
      {"decode", make(false, false, ErrorKind::Decode, "https", {}),
       R"({"code":"network_other","step":"messages","detail":"kind=decode"})"},
      {"builder", make(false, false, ErrorKind::Builder, "https", {}),
       R"({"code":"network_other","step":"messages"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turn_error::classify_transport(c.error, "messages").text(), c.want);
  }
}

TEST(TurnError, DetailSettingBounds) {
  // The inner lambda copies v because it outlives the parameter. It ignores the requested name and
  // gives the same value for any setting.
  auto lookup = [](std::string v) {
    return [v](std::string_view) -> std::optional<std::string> { return v; };
  };
  EXPECT_TRUE(turn_error::init_settings(lookup("120")));
  // 79 is one below the minimum. The value is refused, not raised to 80, and the message quotes
  // what was given.
  auto bad = turn_error::init_settings(lookup("79"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            R"(ZARN_ERROR_DETAIL_MAX_CHARS must be a whole number from 80 to 2000 (got "79"))");
}

}  // namespace
}  // namespace zarn::agent::llm_client
