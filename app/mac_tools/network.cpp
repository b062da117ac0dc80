/*
 * Runs macOS command-line programs, or a single HTTP probe, and packs what they report into a text
 * for the reader plus JSON data. Ping and DNS lookup put their input through two gates, the tool's
 * own schema and then validate_probe_host, and only the string the second gate returns reaches a
 * program. A program that cannot be started becomes text in the output instead of a Result error.
 * Of these tools, the cache flush alone records a change, and only when its program succeeded.
 */
#include "app/mac_tools/network.hpp"

#include <variant>

#include <fmt/format.h>

#include "app/knowledge/url_checks.hpp"
#include "app/knowledge/web_fetch.hpp"
#include "app/mac_tools/mac_tool.hpp"
#include "app/tools/tool_schema.hpp"

namespace zarn::platform::macos::network {
namespace {

// One leading letter or digit plus up to 252 more characters gives the 253 that maxLength repeats.
// The leading rule stops values such as "-c"; the colon lets IPv6 addresses through. It is a
// coarse gate: "a..b" matches and is refused later by validate_probe_host.
constexpr std::string_view kHostPattern = "^[A-Za-z0-9][A-Za-z0-9._:-]{0,252}$";

// The program's standard output, or "{label} failed: {error}" when it could
// not run at all.
std::string section(const Result<proc::ProcOutput>& run, std::string_view label) {
  // Only a failed start takes this path. A program that ran and exited with an error still yields
  // its standard output, and its exit code and standard error are not shown.
  if (!run) return failed_text(label, run.error());
  return run->stdout_text();
}

// The empty middle member is the list of changes, so whatever is built here reports that nothing
// on the Mac was altered.
tools::ToolResult result(std::string output, json::Value data) {
  return tools::ToolResult{std::move(output), {}, std::move(data)};
}

}  // namespace

// The reason should come without a final full stop, since the format adds one. The refusal is an
// ordinary result, so callers detect it by the "error" key in the data.
tools::ToolResult invalid_host(std::string_view reason) {
  return result(fmt::format("Invalid host: {}.", reason), json::Value{{"error", "invalid_host"}});
}

std::string_view MacNetworkInfo::description() const {
  return "Get current network configuration including interfaces, DNS settings, and Wi-Fi info.";
}

json::Value MacNetworkInfo::input_schema() const { return empty_object_schema(); }

Result<tools::ToolResult> MacNetworkInfo::execute(const json::Value&) const {
  // The three programs run one after another, and a failure fills only its own section, so the
  // other two still reach the reader.
  const std::string ifconfig = trimmed(section(run_program(runner_, "ifconfig", {}), "ifconfig"));
  const std::string dns =
      trimmed(section(run_program(runner_, "scutil", {"--dns"}), "scutil --dns"));
  const std::string wifi =
      trimmed(section(run_program(runner_, "networksetup", {"-getinfo", "Wi-Fi"}), "networksetup"));
  return result(fmt::format("=== Network Interfaces ===\n{}\n\n=== DNS Configuration ===\n{}\n\n"
                            "=== Wi-Fi Info ===\n{}",
                            ifconfig, dns, wifi),
                json::Value{{"ifconfig", ifconfig}, {"dns", dns}, {"wifi", wifi}});
}

std::string_view MacPing::description() const {
  return "Ping a host to test network connectivity. Returns ping statistics.";
}

// execute validates against this same schema, so a limit changed here changes both what is
// advertised and what is accepted.
json::Value MacPing::input_schema() const {
  return json::Value{{"type", "object"},
                     {"properties",
                      {{"host",
                        {{"type", "string"},
                         {"pattern", kHostPattern},
                         {"maxLength", 253},
                         {"description", "Hostname or IP address to ping"}}},
                       {"count",
                        {{"type", "integer"},
                         {"minimum", 1},
                         {"maximum", 10},
                         {"default", 4},
                         {"description", "Number of pings to send (default 4)"}}}}},
                     {"required", json::Value::array({"host"})},
                     {"additionalProperties", false}};
}

Result<tools::ToolResult> MacPing::execute(const json::Value& input) const {
  if (auto misfit = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*misfit);
  // at and get_ref rely on the schema check above, which has already established that "host" is
  // present and is a string.
  const auto& host_text = input.at("host").get_ref<const std::string&>();
  std::int64_t count = 4;
  // The schema has already held the count to 1 to 10, so the cast from double cannot overflow.
  if (input.contains("count") && input.at("count").is_number())
    count = static_cast<std::int64_t>(input.at("count").get<double>());
  auto host = web_fetch::validate_probe_host(host_text);
  if (auto* refused = std::get_if<web_fetch::Refused>(&host)) return invalid_host(refused->reason);
  const auto& checked = std::get<std::string>(host);
  // "--" ends the options: the host can never be read as one.
  auto run = run_program(runner_, "ping", {"-c", std::to_string(count), "--", checked});
  std::string text;
  if (!run) {
    text = failed_text("ping", run.error());
  } else {
    // When ping cannot send at all, for example with "No route to host", it prints only to
    // standard error, and that text is the useful answer. As soon as there is any standard output,
    // it wins, whatever the exit code.
    text = run->stdout_bytes.empty() ? run->stderr_text() : run->stdout_text();
  }
  // The output keeps ping's final newline while the data is trimmed: "PING ok\n" is stored as
  // "PING ok".
  return result(text, json::Value{{"raw_output", trimmed(text)}});
}

std::string_view MacDnsCheck::description() const {
  return "Perform DNS lookup for a domain using dig and nslookup.";
}

json::Value MacDnsCheck::input_schema() const {
  return json::Value{{"type", "object"},
                     {"properties",
                      {{"domain",
                        {{"type", "string"},
                         {"pattern", kHostPattern},
                         {"maxLength", 253},
                         {"description", "Domain name to look up"}}}}},
                     {"required", json::Value::array({"domain"})},
                     {"additionalProperties", false}};
}

Result<tools::ToolResult> MacDnsCheck::execute(const json::Value& input) const {
  if (auto misfit = tool_schema::validate_call(input_schema(), input))
    return tool_schema::refused(*misfit);
  auto host = web_fetch::validate_probe_host(input.at("domain").get_ref<const std::string&>());
  if (auto* refused = std::get_if<web_fetch::Refused>(&host)) return invalid_host(refused->reason);
  const auto& checked = std::get<std::string>(host);
  // No "--" precedes the name here, so the pattern's first-character rule is what keeps dig from
  // reading it as an option, which would start with "-", "+" or "@".
  const std::string dig = trimmed(section(run_program(runner_, "dig", {checked}), "dig"));
  const std::string nslookup =
      trimmed(section(run_program(runner_, "nslookup", {checked}), "nslookup"));
  return result(
      fmt::format("=== dig {} ===\n{}\n\n=== nslookup {} ===\n{}", checked, dig, checked, nslookup),
      json::Value{{"dig", dig}, {"nslookup", nslookup}});
}

std::string_view MacHttpCheck::description() const {
  return "Test HTTP connectivity to a URL and report status code, redirect chain, and timing.";
}

json::Value MacHttpCheck::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"url",
         {{"type", "string"}, {"description", "URL to test (e.g. https://www.example.com)"}}}}},
      {"required", json::Value::array({"url"})}};
}

// The check is done by hand, not through the schema, so a missing or non-string url is a Result
// error here, where ping and DNS lookup answer with a refusal.
Result<tools::ToolResult> MacHttpCheck::execute(const json::Value& input) const {
  if (!input.is_object() || !input.contains("url") || !input.at("url").is_string())
    return fail("Missing required parameter: url");
  // A blocked address is also reported as text in the report, so it arrives as a normal result.
  std::string report =
      web_fetch::http_probe(input.at("url").get_ref<const std::string&>(), network_);
  // The trimmed copy must be made before the report is moved into the result on the next line.
  std::string raw = trimmed(report);
  return result(std::move(report), json::Value{{"raw_output", std::move(raw)}});
}

std::string_view MacFlushDns::description() const {
  return "Flush the macOS DNS cache. This is a safe action that clears cached DNS records.";
}

json::Value MacFlushDns::input_schema() const { return empty_object_schema(); }

Result<tools::ToolResult> MacFlushDns::execute(const json::Value&) const {
  auto run = run_program(runner_, "dscacheutil", {"-flushcache"});
  tools::ToolResult out;
  if (!run) {
    out.output = fmt::format("Failed to flush DNS cache: {}", run.error().text());
  } else if (succeeded(*run)) {
    out.output =
        "DNS cache flushed. If the problem continues, Zarn can also restart the Mac's name "
        "service, which needs your Mac password.";
    // A cache has no earlier or later value to record, hence the two nulls, and the recovery entry
    // carries a reason code in place of a way back.
    out.changes.push_back(tools::ChangeRecord{
        "Flushed the DNS cache", tools::ChangeTarget{tools::ChangeTarget::Setting{"dns", "cache"}},
        tools::ChangeAction::Cleared, nullptr, nullptr,
        tools::Recovery::none("dns_cache_rebuilt")});
  } else {
    // The program ran but did not succeed, so no change is recorded. With nothing on standard
    // error the text ends right after the colon.
    out.output = fmt::format("DNS flush completed with warnings: {}", trimmed(run->stderr_text()));
  }
  // Set after the branches so that the status repeats whichever message was chosen.
  out.data = json::Value{{"status", out.output}};
  return out;
}

}  // namespace zarn::platform::macos::network
