/*
 * Runs the airport utility twice, once for the current connection and once for the networks
 * nearby, and builds one report from both. Known line prefixes in the first answer fill the
 * connection values, and the signal strength is also graded in words. When the utility prints just
 * its deprecation notice, the report says that the values are unknown. A failed run becomes text
 * in its section, and the other section is still filled.
 */
#include "app/mac_tools/wifi.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app/mac_tools/mac_tool.hpp"

namespace zarn::platform::macos::wifi {
namespace {

constexpr std::string_view kAirport =
    "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport";

constexpr std::string_view kDeprecatedNote =
    "The airport utility on this Mac printed only its deprecation notice (it stopped reporting "
    "Wi-Fi details in macOS 14.4), so the connection details below are unknown, not empty. Ask "
    "the user to Option-click the Wi-Fi icon in the menu bar to read them, or open the Wi-Fi "
    "settings page.";

}  // namespace

// The bounds are whole numbers, so -50 is "Good", -59 still is, and -60 is "Fair". One leading
// sign is allowed; "-55 dBm" fails on the space and an empty text has no digits, so both give
// "Unknown".
std::string_view signal_quality(std::string_view rssi) {
  std::string_view digits = rssi;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty()) return "Unknown";
  for (char c : digits)
    if (c < '0' || c > '9') return "Unknown";
  // std::from_chars reads a minus sign but not a plus, so just the plus is dropped.
  std::string text(rssi.starts_with('+') ? rssi.substr(1) : rssi);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not guarantee a fit: "-99999999999" is out of range for 32 bits and ends here.
  if (ec != std::errc() || end != text.data() + text.size()) return "Unknown";
  if (value > -50) return "Excellent";
  if (value >= -59) return "Good";
  if (value >= -69) return "Fair";
  if (value >= -79) return "Weak";
  return "Very Weak";
}

// The word "deprecated" is not enough: a single line with a real value means the answer is usable,
// even if a warning is printed with it. Lines are trimmed first because the utility indents them.
bool is_deprecation_notice(std::string_view airport_output) {
  if (airport_output.find("deprecated") == std::string_view::npos) return false;
  for (auto line : split_lines(airport_output)) {
    const std::string t = trimmed(line);
    if (t.starts_with("SSID:") || t.starts_with("agrCtlRSSI:") || t.starts_with("channel:"))
      return false;
  }
  return true;
}

std::string_view WifiScan::description() const {
  return "Scan the Wi-Fi environment: current connection details, signal quality, nearby "
         "networks, and channel congestion analysis.";
}

json::Value WifiScan::input_schema() const { return empty_object_schema(); }

Result<tools::ToolResult> WifiScan::execute(const json::Value&) const {
  std::string details;
  auto info = run_program(runner_, kAirport, {"-I"});
  details = info ? info->stdout_text() : fmt::format("airport -I failed: {}", info.error().text());

  std::string scan;
  bool scan_deprecated = false;
  // Runs whether or not the first call worked, since the two sections are independent.
  if (auto nearby = run_program(runner_, kAirport, {"-s"}); !nearby) {
    scan = fmt::format("airport -s failed: {}", nearby.error().text());
  } else if (nearby->stdout_bytes.empty()) {
    // With nothing on standard output, the reason can only be on standard error, so that is shown
    // and also searched for the notice.
    scan = fmt::format("Scan returned no results. {}", trimmed(nearby->stderr_text()));
    scan_deprecated = is_deprecation_notice(nearby->stderr_text());
  } else {
    scan = nearby->stdout_text();
    scan_deprecated = is_deprecation_notice(scan);
  }

  // These stay "unknown" when no line matches, including when details holds a failure message.
  std::string ssid = "unknown", rssi = "unknown", noise = "unknown", channel = "unknown",
              rate = "unknown";
  struct Field {
    std::string_view prefix;
    std::string* value;
  };
  const Field fields[] = {{"SSID:", &ssid},
                          {"agrCtlRSSI:", &rssi},
                          {"agrCtlNoise:", &noise},
                          {"channel:", &channel},
                          {"lastTxRate:", &rate}};
  for (auto line : split_lines(details)) {
    const std::string t = trimmed(line);
    for (const auto& f : fields)
      if (t.starts_with(f.prefix)) *f.value = trimmed(std::string_view(t).substr(f.prefix.size()));
  }
  const std::string quality(signal_quality(rssi));

  // A notice in place of the details says nothing about the connection.
  const bool deprecated = info && is_deprecation_notice(details + info->stderr_text());
  std::string connection =
      deprecated ? std::string(kDeprecatedNote)
                 : fmt::format(
                       "SSID: {}\nSignal (RSSI): {} dBm ({})\nNoise: {} dBm\nChannel: {}\nLast TX "
                       "Rate: {} Mbps",
                       ssid, rssi, quality, noise, channel, rate);
  if (scan_deprecated)
    scan +=
        "\n(The airport utility no longer scans from macOS 14.4 on; nearby networks are "
        "unknown, not absent.)";

  tools::ToolResult result;
  result.output = fmt::format(
      "=== Current Wi-Fi Connection ===\n{}\n\n=== Current Interface Details ===\n{}\n\n"
      "=== Nearby Networks ===\n{}",
      connection, trimmed(details), trimmed(scan));
  result.data = json::Value{{"ssid", ssid},
                            {"rssi", rssi},
                            {"noise", noise},
                            {"channel", channel},
                            {"signal_quality", quality},
                            {"airport_info", trimmed(details)}};
  // The key is added only when one of the two answers was a notice, so readers test for its
  // presence.
  if (deprecated || scan_deprecated) result.data["airport_deprecated"] = true;
  return result;
}

}  // namespace zarn::platform::macos::wifi
