#include "app/knowledge/web_fetch.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/knowledge/html_text.hpp"
#include "app/knowledge/pinned_get.hpp"
#include "app/knowledge/url_checks.hpp"
#include "zarn-tools/text/text.hpp"

namespace zarn::web_fetch {
namespace {

tools::ToolResult answer(std::string output, json::Value data) {
  return tools::ToolResult{std::move(output), {}, std::move(data)};
}

tools::ToolResult failed(std::string output, std::string_view code) {
  return answer(std::move(output), json::Value{{"error", code}});
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_redirect(const ResponseHead& head) {
  return head.status >= 300 && head.status <= 399 && head.location.has_value();
}

bool readable_type(std::string_view type) {
  return type.empty() || type.starts_with("text/") || type.find("json") != type.npos ||
         type.find("xml") != type.npos || type.find("javascript") != type.npos;
}

// What the model gets when the page cannot be laid out: its text without
// the markup, rather than no answer at all.
std::string strip_tags(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>' && in_tag) {
      in_tag = false;
      out += ' ';
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view WebFetchTool::description() const {
  return "Fetch the content of a web page given its URL. Returns the page text (HTML is "
         "converted to readable text). Use this when the user provides a URL you need to read.";
}

json::Value WebFetchTool::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties", {{"url", {{"type", "string"}, {"description", "The URL to fetch"}}}}},
      {"required", json::Value::array({"url"})}};
}

Result<tools::ToolResult> WebFetchTool::execute(const json::Value& input) const {
  const json::Value* url_value =
      input.is_object() && input.contains("url") ? &input.at("url") : nullptr;
  if (url_value == nullptr || !url_value->is_string() ||
      url_value->get_ref<const std::string&>().empty())
    return fail("Missing required parameter: url");
  const std::string& url_text = url_value->get_ref<const std::string&>();

  if (!url_text.starts_with("http://") && !url_text.starts_with("https://"))
    return failed("Invalid URL: only http:// and https:// URLs are supported.", "invalid_scheme");
  auto current = parse_url(url_text);
  if (!current) return failed("Invalid URL.", "invalid_url");

  GetOptions options;
  options.timeout = kFetchTimeout;
  options.body_limit = kBodyLimit;
  options.want_body = [](const ResponseHead& head) {
    if (head.status < 200 || head.status > 299) return false;
    return readable_type(lower(head.content_type.value_or("")));
  };

  int redirects = 0;
  GetReply reply;
  while (true) {
    auto checked = validate_url(*current, network_);
    if (auto* refused = std::get_if<Refused>(&checked))
      return failed(fmt::format("Blocked: {}. web_fetch only reads public web pages, not local "
                                "or internal network addresses.",
                                refused->reason),
                    "blocked_address");
    auto outcome =
        get_pinned(*current, std::get<std::optional<Pinned>>(checked), options, network_);
    if (auto* failure = std::get_if<GetFailure>(&outcome)) {
      switch (failure->kind) {
        case GetFailure::Kind::ClientBuild:
          return fail(failure->text);
        case GetFailure::Kind::Timeout:
          return failed("Request timed out after 30 seconds.", "fetch_failed");
        case GetFailure::Kind::Connect:
          return failed(fmt::format("Could not connect to the server: {}", failure->text),
                        "fetch_failed");
        case GetFailure::Kind::Other:
          return failed(fmt::format("Failed to fetch URL: {}", failure->text), "fetch_failed");
      }
    }
    reply = std::move(std::get<GetReply>(outcome));
    if (!is_redirect(reply.head)) break;
    if (++redirects > kMaxRedirects) return failed("Too many redirects.", "too_many_redirects");
    auto next = join_url(*current, *reply.head.location);
    if (!next) return failed("Server sent an invalid redirect.", "invalid_redirect");
    current = std::move(next);
  }

  const long status = reply.head.status;
  if (status < 200 || status > 299)
    return answer(fmt::format("Server returned HTTP {} {}.", status, reason_phrase(status)),
                  json::Value{{"error", "http_error"}, {"status", status}});

  const std::string type = lower(reply.head.content_type.value_or(""));
  if (!readable_type(type))
    return failed(fmt::format("Cannot read binary content (type: {}). Only text and HTML pages "
                              "are supported.",
                              type),
                  "binary_content");
  if (reply.body_failure) {
    std::string why;
    if (auto* big = std::get_if<BodyTooLarge>(&*reply.body_failure)) {
      why = fmt::format("Response too large ({} bytes, limit is {} bytes)", big->bytes, kBodyLimit);
    } else {
      why = std::get<BodyError>(*reply.body_failure).text;
    }
    return failed(fmt::format("Failed to read response body: {}", why), "read_failed");
  }

  std::string text = tools::text::from_utf8_lossy(reply.body);
  if (type.find("text/html") != type.npos) {
    auto rendered = html_to_text(text, kHtmlWidth);
    text = rendered ? std::move(*rendered) : strip_tags(text);
  }
  bool truncated = false;
  if (text.size() > kTextLimit) {
    text = std::string(tools::text::truncate_at_char_boundary(text, kTextLimit));
    text += "\n\n(content truncated \xE2\x80\x94 original page was longer than 100K characters)";
    truncated = true;
  }
  return answer(std::move(text), json::Value{{"url", url_text}, {"truncated", truncated}});
}

std::string http_probe(std::string_view url_text, const Network& network) {
  const auto start = std::chrono::steady_clock::now();
  std::string_view trimmed = url_text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
  auto current = parse_url(trimmed);
  if (!current) return "Invalid URL.";

  GetOptions options;
  options.timeout = kProbeTimeout;
  std::vector<std::string> chain;
  int hops = 0;
  long status = 0;
  while (true) {
    auto checked = validate_url(*current, network);
    if (auto* refused = std::get_if<Refused>(&checked))
      return fmt::format("Blocked: {}. Only public http/https addresses can be tested.",
                         refused->reason);
    auto outcome = get_pinned(*current, std::get<std::optional<Pinned>>(checked), options, network);
    if (auto* failure = std::get_if<GetFailure>(&outcome)) {
      switch (failure->kind) {
        case GetFailure::Kind::ClientBuild:
          return "Could not create HTTP client.";
        case GetFailure::Kind::Timeout:
          return "Request timed out after 15 seconds.";
        default:
          return fmt::format("Request failed: {}", failure->text);
      }
    }
    const auto& head = std::get<GetReply>(outcome).head;
    status = head.status;
    if (!is_redirect(head)) break;
    if (++hops > kMaxRedirects) return "Too many redirects.";
    auto next = join_url(*current, *head.location);
    if (!next) return "Server sent an invalid redirect.";
    chain.push_back(next->text);
    current = std::move(next);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string joined;
  for (const auto& hop : chain) {
    if (!joined.empty()) joined += " -> ";
    joined += hop;
  }
  return fmt::format("HTTP Status: {}\nRedirect chain: {}\nFinal URL: {}\nTime Total: {:.3f}s\n",
                     status, chain.empty() ? "none" : joined, current->text, seconds);
}

}  // namespace zarn::web_fetch
