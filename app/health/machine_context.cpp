/*
 * Describes the computer from the output of system commands, caches the record as JSON in a
 * folder, and renders it as lines for a prompt. load_or_gather prefers a cached record and
 * refresh_if_stale replaces one that has grown old; both reject a record whose platform differs
 * from that of this build. Details that could not be found are held as "Unknown" or empty text and
 * left out of the prompt. A cache that cannot be written only causes a warning.
 */
#include "app/health/machine_context.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/config/env.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::health {
namespace {

// Also a marker: gather stores it in the record and to_prompt_string skips values equal to it. If
// it changed, the old word in caches already saved would show up in the prompt.
constexpr std::string_view kUnknownText = "Unknown";

std::string or_unknown(std::string text) {
  return text.empty() ? std::string(kUnknownText) : std::move(text);
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only the input stream is tested. Copying an empty file sets the fail bit on `buffer` instead,
  // so an empty file comes back as empty text rather than nullopt.
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

// A string member: absent is "", a non-string makes the file unusable.
bool string_member(const json::Value& object, std::string_view key, bool required,
                   std::string& out) {
  auto it = object.find(key);
  // An absent optional member leaves `out` as it was; an absent required one fails just like a
  // wrong type.
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A value of an os-release line: quotes removed, backslash escapes read.
std::string os_release_value(std::string_view raw) {
  // The length check keeps a lone quote from serving as both the opening and the closing one.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    // Inside single quotes a backslash is an ordinary character, as in the shell, so nothing more
    // is read.
    if (quote == '\'') return std::string(raw);
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Skips the backslash and keeps what follows, so a\"b becomes a"b. A backslash at the very end
    // has nothing to escape and stays.
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

// The running system's name when it is not macOS: the os-release file
// (where systemd puts it, or its fallback), else the kernel's name and release.
std::string other_system_name(proc::ProgramRunner& runner) {
  for (std::string_view file : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto run = probe(runner, proc::Cmd("cat").arg(std::string(file)));
    // A file that cannot be read, or that yields no name, passes the turn to the next one, and
    // uname answers only after both.
    if (!run.ran || run.exit != 0) continue;
    if (auto name = os_release_name(run.stdout_text); !name.empty()) return name;
  }
  return text_read(runner, "uname", {"-sr"});
}

// A record is of use only on the system it describes: a cache written by a
// build of another platform (or one that named the platform wrongly) would
// tell the model about a computer that is not this one.
bool describes_this_system(const MachineContext& c) { return c.platform == build_platform(); }

}  // namespace

// Fixed when the program is built. These words are stored in the cache and matched by
// platform_display_name, so a new one must be added there as well, and renaming one makes existing
// caches count as foreign.
std::string_view build_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string_view build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

// An unknown platform gives empty text, and to_prompt_string then omits the operating system line.
std::string_view platform_display_name(std::string_view platform) {
  if (platform == "macos") return "macOS";
  if (platform == "linux") return "Linux";
  if (platform == "windows") return "Windows";
  return "";
}

// PRETTY_NAME wins, then NAME with VERSION_ID, then NAME alone, which may be empty. NAME=Foo and
// VERSION_ID="12" give "Foo 12". When a key is repeated, the last line counts.
std::string os_release_name(std::string_view os_release) {
  std::string pretty, name, version;
  while (!os_release.empty()) {
    auto nl = os_release.find('\n');
    std::string_view line = os_release.substr(0, nl);
    // A last line without a newline leaves an empty view, which ends the loop.
    os_release = nl == std::string_view::npos ? std::string_view() : os_release.substr(nl + 1);
    line = env::trim_unicode_space(line);
    auto eq = line.find('=');
    if (eq == std::string_view::npos || line.starts_with('#')) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = os_release_value(line.substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  if (!pretty.empty()) return pretty;
  if (!name.empty() && !version.empty()) return name + " " + version;
  return name;
}

std::string memory_text(std::string_view sysctl_answer) {
  auto bytes = parse_u64(sysctl_answer);
  if (!bytes) return std::string(kUnknownText);
  // Integer division rounds down: 17179869184 bytes give "16 GB", and anything under 1073741824
  // gives "0 GB".
  return fmt::format("{} GB", *bytes / 1073741824ULL);
}

// A time that cannot be parsed counts as stale. An age equal to the limit is stale too, while a
// time in the future has a negative age and counts as fresh.
bool is_stale(std::string_view gathered_at, rfc3339::TimePoint now, std::int64_t max_age_seconds) {
  auto at = rfc3339::parse(gathered_at);
  if (!at) return true;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
  return age >= max_age_seconds;
}

// The returned text is the error message; nullopt means the file was written.
std::optional<std::string> write_cache_file(const std::filesystem::path& file,
                                            const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fmt::format("cannot open {} for writing", file.string());
  out << text;
  // The stream buffers its output, so without the flush a failed write could go unnoticed by the
  // check that follows.
  out.flush();
  if (!out) return fmt::format("cannot write {}", file.string());
  return std::nullopt;
}

// Missing answers do not make this fail: each detail is filled in on its own, with "Unknown" where
// nothing was found.
MachineContext MachineContext::gather(proc::ProgramRunner& runner) {
  MachineContext c;
  c.platform = std::string(build_platform());
  c.arch = std::string(build_arch());
  c.hostname = or_unknown(text_read(runner, "hostname", {}));
  std::string name = text_read(runner, "sw_vers", {"-productName"});
  std::string version = text_read(runner, "sw_vers", {"-productVersion"});
  c.cpu = or_unknown(text_read(runner, "sysctl", {"-n", "machdep.cpu.brand_string"}));
  c.cpu_cores = or_unknown(text_read(runner, "sysctl", {"-n", "hw.logicalcpu"}));
  c.memory = memory_text(text_read(runner, "sysctl", {"-n", "hw.memsize"}));
  // With only one of the two answers that one is used alone; other_system_name is asked only when
  // both are empty.
  if (!name.empty() && !version.empty()) {
    c.os_version = name + " " + version;
  } else if (!name.empty() || !version.empty()) {
    c.os_version = name.empty() ? version : name;
  } else {
    c.os_version = or_unknown(other_system_name(runner));
  }
  c.gathered_at = rfc3339::now_text();
  return c;
}

// Platform, arch and gathered_at must be present because callers judge the record by them or
// always print them. Whether the platform matches this system is left to the callers.
std::optional<MachineContext> MachineContext::load(const std::filesystem::path& folder) {
  auto text = read_file(folder / kMachineContextFile);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text, json::Duplicates::Refuse);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  MachineContext c;
  const auto& o = *parsed;
  if (!string_member(o, "platform", true, c.platform) || !string_member(o, "arch", true, c.arch) ||
      !string_member(o, "hostname", false, c.hostname) ||
      !string_member(o, "os_version", false, c.os_version) ||
      !string_member(o, "cpu", false, c.cpu) ||
      !string_member(o, "cpu_cores", false, c.cpu_cores) ||
      !string_member(o, "memory", false, c.memory) ||
      !string_member(o, "gathered_at", true, c.gathered_at)) {
    return std::nullopt;
  }
  return c;
}

void MachineContext::save(const std::filesystem::path& folder) const {
  json::Ordered o;
  o["platform"] = platform;
  o["arch"] = arch;
  o["hostname"] = hostname;
  o["os_version"] = os_version;
  o["cpu"] = cpu;
  o["cpu_cores"] = cpu_cores;
  o["memory"] = memory;
  o["gathered_at"] = gathered_at;
  std::string text;
  try {
    // Command output may not be valid UTF-8, and the strict handler throws on it. That happens
    // before the file is opened, so an earlier cache stays as it was.
    text = o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[warn] Failed to serialize machine context: %s\n", e.what());
    return;
  }
  if (auto error = write_cache_file(folder / kMachineContextFile, text)) {
    std::fprintf(stderr, "[warn] Failed to save machine context cache: %s\n", error->c_str());
  }
}

MachineContext MachineContext::load_or_gather(const std::filesystem::path& folder,
                                              proc::ProgramRunner& runner) {
  // Age is not checked here, so an old record is still returned; refresh_if_stale deals with age.
  if (auto loaded = load(folder); loaded && describes_this_system(*loaded)) return *loaded;
  auto gathered = gather(runner);
  gathered.save(folder);
  return gathered;
}

// Only the file is renewed. A caller holding an earlier record has to load again to see the new
// values.
void MachineContext::refresh_if_stale(const std::filesystem::path& folder,
                                      proc::ProgramRunner& runner, rfc3339::TimePoint now) {
  auto loaded = load(folder);
  if (loaded && describes_this_system(*loaded) && !is_stale(loaded->gathered_at, now, 86400))
    return;
  gather(runner).save(folder);
}

// The hostname and the time of gathering are in the record but not in this text.
std::string MachineContext::to_prompt_string() const {
  std::string out = fmt::format("Platform: {} ({})", platform, arch);
  if (auto shown = platform_display_name(platform); !shown.empty())
    out += fmt::format("\nOperating system: {}", shown);
  const std::pair<std::string_view, const std::string*> lines[] = {
      {"OS Version", &os_version}, {"CPU", &cpu}, {"CPU Cores", &cpu_cores}, {"Memory", &memory}};
  for (auto [label, value] : lines) {
    // Empty values come from caches that lack an optional member, "Unknown" from a lookup that
    // found nothing.
    if (value->empty() || *value == kUnknownText) continue;
    out += fmt::format("\n{}: {}", label, *value);
  }
  return out;
}

}  // namespace zarn::health
