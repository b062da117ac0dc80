#include "app/mac_tools/crash_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/mac_tools/mac_tool.hpp"
#include "app/tools/folder_file.hpp"
#include "zarn-tools/contract/paths.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/policy/read/read_policy.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::platform::macos::crash_logs {
namespace {

namespace fs = std::filesystem;
namespace text_norm = tools::text_norm;

constexpr std::string_view kReportFolders[] = {"~/Library/Logs/DiagnosticReports",
                                               "/Library/Logs/DiagnosticReports"};
constexpr std::string_view kReportEndings[] = {".ips", ".crash", ".diag"};
constexpr std::size_t kReportsTaken = 3;
constexpr std::size_t kTopFrames = 10;
constexpr std::size_t kFallbackLines = 20;
constexpr std::size_t kLogLines = 100;
// A log is read from its end in blocks of this size, and never more than
// kMaxTailBytes of it: enough for 100 long lines.
constexpr std::size_t kTailBlockBytes = 64 * 1024;
constexpr std::size_t kMaxTailBytes = 1024 * 1024;

tools::ToolResult result(std::string output, json::Value data) {
  return tools::ToolResult{std::move(output), {}, std::move(data)};
}

// A report is read from its start up to this size: more than the largest
// report a crash writes, and the head holds every part that is condensed.
constexpr std::size_t kReportHeadBytes = 4 * 1024 * 1024;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A reason put inside a sentence that ends with its own period.
std::string_view without_final_period(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

std::string failure_text(const tools::user_file::OpenFailure& failure) {
  if (failure.error_number != 0) return os_error(failure.error_number);
  return fmt::format("Not a regular file: it is {}", failure.kind);
}

// The head of a report as UTF-8 text: the whole report, or, for a larger
// one, its first kReportHeadBytes up to the last line break in them.
struct ReportHead {
  std::optional<std::string> text;
  std::string left_out;  // without a text: why the report is not shown
  bool cut = false;
  std::uint64_t size_bytes = 0;
  std::uint64_t read_bytes = 0;  // what was read, before the text was cut to whole lines
};

// A report is opened only as a regular file inside its folder, and only
// when the read tool would show it: a link out of the folder, to a
// password file or the process's environment, is not followed.
ReportHead read_report(const fs::path& folder, const fs::path& name) {
  auto file = folder_file::open(folder, name);
  if (!file) {
    ReportHead refused;
    refused.left_out = file.error().text;
    return refused;
  }
  auto head = file->read_head(kReportHeadBytes);
  if (!head) {
    ReportHead failed;
    failed.left_out = os_error(head.error());
    return failed;
  }
  ReportHead out;
  out.cut = head->cut;
  out.size_bytes = head->size_bytes;
  out.read_bytes = head->bytes.size();
  if (out.cut) {
    const auto nl = head->bytes.rfind('\n');
    head->bytes.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  if (!tools::text::is_valid_utf8(head->bytes)) {
    out.left_out = "it is not UTF-8 text";
    return out;
  }
  out.text = std::move(head->bytes);
  return out;
}

// Where the last `count` lines of `text` begin; a line ends at "\n", and the
// text's own last line break ends its last line, it does not start another.
std::size_t last_lines_start(std::string_view text, std::size_t count) {
  std::size_t at = text.size() - (text.ends_with('\n') ? 1 : 0);
  std::size_t breaks = 0;
  while (at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string_view::npos) return 0;
    if (++breaks == count) return at + 1;
  }
  return 0;
}

// The end of a log file: at most its last kLogLines lines, read backwards
// from the end in blocks, so a log of any size costs at most kMaxTailBytes
// of memory. `whole` says the text is the entire file. A text that is not
// UTF-8 is decoded with replacements and says so in `lossy`: the end is read
// here, from the file that was opened and checked, never by a program
// handed the path, which could by then name a pipe.
struct TailOutcome {
  std::optional<std::string> text;
  std::string error;
  bool whole = false;
  bool lossy = false;
  std::uint64_t size_bytes = 0;
};

TailOutcome read_tail(const std::string& path) {
  auto opened = tools::user_file::open_for_reading(path);
  if (!opened) return {std::nullopt, failure_text(opened.error())};
  // The path was judged before the open; what was opened is judged where it
  // lies, so a name swapped for a link in between leads nowhere else.
  auto real = opened->real_path();
  if (!real || !tools::read_policy::content_read_allowed(real->string(), false))
    return {std::nullopt, "it leads outside the folders Zarn reads without asking"};
  if (auto refused = folder_file::credential_refusal(*real)) return {std::nullopt, *refused};
  // Judged again on what was opened: a second name made after the check.
  if (auto refused = folder_file::other_names(opened->status())) return {std::nullopt, *refused};
  TailOutcome failed;
  const int fd = opened->fd();
  const auto size = opened->size_bytes();

  std::string tail;
  std::uint64_t pos = size;
  std::size_t start = std::string::npos;  // where the kept lines begin in `tail`
  while (pos > 0 && tail.size() < kMaxTailBytes) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(pos, kTailBlockBytes));
    std::string block(chunk, '\0');
    std::size_t got = 0;
    while (got < chunk) {
      const ssize_t n =
          ::pread(fd, block.data() + got, chunk - got, static_cast<off_t>(pos - chunk + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed.error = os_error(errno);
        return failed;
      }
      if (n == 0) {  // shrank under us
        failed.error = "could not read the file";
        return failed;
      }
      got += static_cast<std::size_t>(n);
    }
    pos -= chunk;
    tail.insert(0, block);
    // A line ends at "\n"; the file's own last line break ends the last
    // line, it does not start another.
    std::size_t breaks = 0;
    std::size_t at = tail.size() - (tail.ends_with('\n') ? 1 : 0);
    while (at > 0) {
      at = tail.rfind('\n', at - 1);
      if (at == std::string::npos) break;
      if (++breaks == kLogLines) {
        start = at + 1;
        break;
      }
    }
    if (start != std::string::npos) break;
  }
  TailOutcome out;
  out.size_bytes = size;
  if (pos == 0) {
    out.whole = true;
    start = 0;
  } else if (start == std::string::npos) {
    // The size cap came first: drop the cut-off first line, or, in one
    // endless line, the bytes of a character cut in two.
    const auto nl = tail.find('\n');
    start = nl != std::string::npos && nl + 1 < tail.size() ? nl + 1 : 0;
    while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) ++start;
  }
  tail.erase(0, start);
  if (!tools::text::is_valid_utf8(tail)) {
    out.lossy = true;
    tail = tools::text::from_utf8_lossy(tail);
  }
  out.text = std::move(tail);
  return out;
}

struct Match {
  fs::path folder;
  fs::path name;  // the entry's own name in `folder`
  fs::file_time_type modified;
};

bool is_report_name(std::string_view lower_name, std::string_view key) {
  const bool ending = std::any_of(std::begin(kReportEndings), std::end(kReportEndings),
                                  [&](std::string_view e) { return lower_name.ends_with(e); });
  return ending && lower_name.find(key) != std::string_view::npos;
}

std::vector<Match> find_reports(std::string_view key) {
  std::vector<Match> matches;
  for (std::string_view folder_text : kReportFolders) {
    const std::string folder = expand_tilde(folder_text);
    std::error_code ec;
    if (!fs::exists(folder, ec)) continue;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name =
          text_norm::to_lower(tools::text::from_utf8_lossy(it->path().filename().string()));
      if (!is_report_name(name, key)) continue;
      std::error_code time_ec;
      auto modified = fs::last_write_time(it->path(), time_ec);
      // Unreadable times count as the oldest possible.
      if (time_ec)
        modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
      matches.push_back({folder, it->path().filename(), modified});
    }
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.modified > b.modified; });
  if (matches.size() > kReportsTaken) matches.resize(kReportsTaken);
  return matches;
}

}  // namespace

std::string expand_tilde(std::string_view path) { return tools::paths::expand_home(path); }

std::string condense_report(std::string_view file_name, std::string_view text) {
  std::optional<std::string> process, exception_type, exception_codes, crashed_line;
  std::vector<std::string> frames;
  bool in_crashed = false;
  const auto lines = split_lines(text);
  for (std::string_view raw : lines) {
    const std::string_view t = text_norm::trim(raw);
    const std::size_t chars = tools::text::char_count(t);
    if (t.starts_with("Process:")) {
      process = std::string(text_norm::trim(t.substr(8)));
    } else if (t.starts_with("Exception Type:")) {
      exception_type = std::string(text_norm::trim(t.substr(15)));
    } else if (t.starts_with("Exception Codes:")) {
      exception_codes = std::string(text_norm::trim(t.substr(16)));
    } else if (t.starts_with("Crashed Thread:")) {
      crashed_line = std::string(t);
    } else if (t.empty() || (chars <= 5 && !in_crashed)) {
      in_crashed = false;
    } else if (t.starts_with("Thread") && t.find("Crashed") != std::string_view::npos) {
      in_crashed = true;
    } else if (!in_crashed) {
      // outside the crashed thread: nothing to keep
    } else if (t.starts_with("Thread")) {
      in_crashed = false;
    } else if (frames.size() < kTopFrames) {
      frames.emplace_back(t);
    }
  }
  // Newer reports are one JSON document; the text fields above are absent.
  if (!exception_type && !text.empty() && text.front() == '{') {
    if (auto doc = json::parse(text, json::Duplicates::LastWins); doc && doc->is_object()) {
      auto exc = doc->find("exception");
      if (exc != doc->end() && exc->is_object() && exc->contains("type"))
        exception_type = json::dump(exc->at("type"));
      auto proc_name = doc->find("procName");
      if (proc_name != doc->end())
        process = proc_name->is_string() ? proc_name->get<std::string>() : std::string("unknown");
    }
  }
  std::vector<std::string> out{fmt::format("--- {} ---", file_name)};
  if (process) out.push_back(fmt::format("Process: {}", *process));
  if (exception_type) out.push_back(fmt::format("Exception Type: {}", *exception_type));
  if (exception_codes) out.push_back(fmt::format("Exception Codes: {}", *exception_codes));
  if (crashed_line) out.push_back(*crashed_line);
  if (!frames.empty()) {
    out.emplace_back("Top stack frames:");
    for (const auto& f : frames) out.push_back(fmt::format("  {}", f));
  }
  if (!process && !exception_type) {
    out.emplace_back("(Could not parse structured data, showing first lines:)");
    for (std::size_t i = 0; i < lines.size() && i < kFallbackLines; ++i)
      if (!text_norm::trim(lines[i]).empty()) out.emplace_back(lines[i]);
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

std::string_view CrashLogReader::description() const {
  return "Read crash logs for an app or a specific log file. Scans DiagnosticReports for matching "
         ".ips/.crash files and extracts exception type, crashed thread, and top stack frames.";
}

json::Value CrashLogReader::input_schema() const {
  return json::Value{
      {"type", "object"},
      {"properties",
       {{"app_name",
         {{"type", "string"},
          {"description",
           "Application name to search for in crash reports (e.g. 'Safari', 'cups')"}}},
        {"log_path",
         {{"type", "string"},
          {"description",
           "Specific log file path to read (e.g. '/var/log/cups/error_log'). If provided, reads "
           "this file directly instead of searching DiagnosticReports."}}}}},
      {"required", json::Value::array()}};
}

Result<tools::ToolResult> CrashLogReader::execute(const json::Value& input) const {
  auto member = [&input](const char* key) -> const json::Value* {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? &*it : nullptr;
  };
  if (const json::Value* log = member("log_path")) {
    const auto& log_path = log->get_ref<const std::string&>();
    const std::string expanded = expand_tilde(log_path);
    if (!tools::read_policy::content_read_allowed(log_path, false) ||
        !tools::read_policy::content_read_allowed(expanded, false))
      return result(fmt::format("Access denied: '{}' is outside the folders Zarn reads without "
                                "asking (/var/log, /Library/Logs, ~/Library/Logs, /etc/hosts, "
                                "/etc/resolv.conf).",
                                log_path),
                    json::Value{{"error", "access_denied"}, {"path", log_path}});
    // A log with other names is read only when the user is asked, which
    // this tool cannot do: the read tool asks.
    namespace rp = tools::read_policy;
    if (const auto names = rp::other_names(expanded, rp::ReadEnv::from_process()))
      return result(fmt::format("Not shown: '{}' has {} names (hard links), and Zarn cannot tell "
                                "whether another of them is a file it shows only when asked. "
                                "Read it with mac_read_file, which asks the user first.",
                                log_path, *names),
                    json::Value{{"error", "other_names"}, {"path", log_path}});
    auto read = read_tail(expanded);
    if (read.text && read.lossy && read.whole) {
      // As tail shows a file that is not text: its last lines as they are.
      std::string_view text = *read.text;
      return result(tools::redact::redact_secrets(text.substr(last_lines_start(text, kLogLines))),
                    json::Value{{"path", log_path}});
    }
    if (read.text && read.whole) {
      const std::string& text = *read.text;
      const auto lines = split_lines(text);
      std::string output =
          lines.size() <= kLogLines
              ? text
              : fmt::format("(Showing last {} of {} lines)\n{}", kLogLines, lines.size(),
                            join_lines(lines, lines.size() - kLogLines));
      return result(tools::redact::redact_secrets(output),
                    json::Value{{"path", log_path}, {"total_lines", lines.size()}});
    }
    if (read.text) {
      // Only the end was read, so the number of lines before it is not known.
      const auto lines = split_lines(*read.text);
      std::string output = fmt::format("(Showing last {} lines of a {}-byte file)\n{}",
                                       lines.size(), read.size_bytes, join_lines(lines, 0));
      return result(tools::redact::redact_secrets(output),
                    json::Value{{"path", log_path}, {"total_bytes", read.size_bytes}});
    }
    const std::string& why = read.error;
    return result(fmt::format("Cannot read {}: {}", log_path, why), json::Value{{"error", why}});
  }

  const json::Value* app = member("app_name");
  if (app == nullptr || app->get_ref<const std::string&>().empty())
    return fail("Either 'app_name' or 'log_path' must be provided.");
  const std::string key = text_norm::to_lower(app->get_ref<const std::string&>());
  const auto matches = find_reports(key);
  if (matches.empty())
    return result(fmt::format("No crash reports found for '{}'.", key),
                  json::Value{{"app_name", key}, {"reports_found", 0}});
  std::string reports;
  for (const auto& m : matches) {
    auto read = read_report(m.folder, m.name);
    if (!reports.empty()) reports += "\n\n";
    const std::string name = tools::text::from_utf8_lossy(m.name.string());
    if (!read.text) {
      // Counted among those found, so the count must say where it went.
      reports +=
          fmt::format("--- {} ---\n(Not shown: {}.)", name, without_final_period(read.left_out));
      continue;
    }
    reports += condense_report(name, *read.text);
    if (read.cut)
      reports += fmt::format("\n(Only the first {} bytes of this {}-byte report were read.)",
                             read.read_bytes, read.size_bytes);
  }
  std::string output =
      fmt::format("Found {} crash report(s) for '{}':\n\n{}", matches.size(), key, reports);
  return result(tools::redact::redact_secrets(output),
                json::Value{{"app_name", key}, {"reports_found", matches.size()}});
}

}  // namespace zarn::platform::macos::crash_logs
