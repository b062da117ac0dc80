#include "zarn-tools/policy/allow/argv_policy.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "zarn-tools/contract/exec_plan.hpp"
#include "zarn-tools/contract/user_home.hpp"
#include "zarn-tools/policy/read/read_policy.hpp"
#include "zarn-tools/policy/read/sensitive_command.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::argv_policy {
namespace {

using shell_policy::Os;
using Kind = ValueRule::Kind;

thread_local bool t_globs_ok = false;
thread_local bool t_roots_off = false;

constexpr std::array<std::string_view, 4> kMarkers = {
    shell_policy::kQuotedStar, shell_policy::kQuotedQuestion, shell_policy::kQuotedOpenBracket,
    shell_policy::kQuotedCloseBracket};

bool has_marker(std::string_view w) {
  for (auto m : kMarkers)
    if (w.find(m) != std::string_view::npos) return true;
  return false;
}

bool has_glob(std::string_view w) { return w.find_first_of("*?[]") != std::string_view::npos; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}
bool chars_in(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return is_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

bool contains(const Words& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

template <class Table>
bool in(const Table& table, std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

ValueRule number(std::uint32_t max) { return {Kind::Number, max}; }
ValueRule token() { return {Kind::Token}; }

bool content_rule(const Words& operands, std::size_t most) {
  if (operands.size() > most) return false;
  for (const auto& op : operands)
    if (!posix_path_ok(op)) return false;
  if (operands.empty() || t_roots_off) return true;
  for (const auto& op : operands)
    if (!read_policy::content_read_allowed(op, false)) return false;
  // A log with other names is asked about, as the read tool asks.
  const auto env = read_policy::ReadEnv::from_process();
  for (const auto& op : operands)
    if (read_policy::other_names(op, env)) return false;
  return true;
}

bool no_glob_text(std::string_view w) { return !has_marker(w) && !has_glob(w); }

bool echo_ok(const Words& args) {
  if (args.size() > 40) return false;
  return std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return !a.empty() && a.size() <= 200 && no_glob_text(a) && a[0] != '=' && a[0] != '~';
  });
}

bool printf_ok(const Words& args) {
  if (args.empty() || args.size() > 41) return false;
  std::string_view fmt = args[0];
  if (fmt.size() > 100 || fmt.starts_with("-") || !chars_in(fmt, " .:_-/%\\=,()")) return false;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char next = i + 1 < fmt.size() ? fmt[i + 1] : '\0';
    if (fmt[i] == '%' && next != '%' && next != 'd' && next != 's') return false;
    if (fmt[i] == '\\' && next != 't' && next != 'n') return false;
  }
  return std::all_of(args.begin() + 1, args.end(), [](const std::string& a) {
    return !a.empty() && a.size() <= 200 && no_glob_text(a) && a[0] != '-' && a[0] != '=';
  });
}

bool date_ok(const Words& args) {
  if (args.size() > 2) return false;
  return std::all_of(args.begin(), args.end(), [](const std::string& a) {
    if (a == "-u") return true;
    return a.size() <= 64 && a.starts_with("+") &&
           chars_in(std::string_view(a).substr(1), "%:_ /.-");
  });
}

bool signed_digits(std::string_view v, std::size_t most) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  return all_digits(v) && v.size() <= most;
}

bool size_ok(std::string_view v) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (!v.empty() && std::string_view("ckMGb").find(v.back()) != std::string_view::npos)
    v.remove_suffix(1);
  return all_digits(v) && v.size() <= 9;
}

bool interface_name(std::string_view w) {
  if (w.size() > 12) return false;
  std::size_t i = 0;
  while (i < w.size() && w[i] >= 'a' && w[i] <= 'z') ++i;
  if (i == 0 || i == w.size()) return false;
  return all_digits(w.substr(i));
}

bool sysctl_ok(const Words& args) {
  Words names;
  for (const auto& a : args) {
    if (a == "-a" || a == "-n") continue;
    if (a.empty() || a.size() > 64 || !std::all_of(a.begin(), a.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_';
        }))
      return false;
    names.push_back(a);
  }
  if (names.size() > 4) return false;
  return !names.empty() || contains(args, "-a");
}

bool pgrep_ok(const Words& args) {
  static constexpr std::string_view kFlags[] = {"-x",  "-l",  "-f",  "-i",  "-fl",
                                                "-lf", "-il", "-li", "-xl", "-lx"};
  std::size_t operands = 0;
  for (const auto& a : args) {
    if (in(kFlags, a)) continue;
    if (a.empty() || a.size() > 200 || a[0] == '-' || has_glob(a)) return false;
    ++operands;
  }
  return operands == 1;
}

constexpr std::string_view kProfilerTypes[] = {
    "SPUSBDataType",          "SPNVMeDataType",           "SPPowerDataType",
    "SPAudioDataType",        "SPMemoryDataType",         "SPCameraDataType",
    "SPNetworkDataType",      "SPStorageDataType",        "SPAirPortDataType",
    "SPHardwareDataType",     "SPSoftwareDataType",       "SPDisplaysDataType",
    "SPPrintersDataType",     "SPFirewallDataType",       "SPEthernetDataType",
    "SPBluetoothDataType",    "SPSerialATADataType",      "SPExtensionsDataType",
    "SPDiagnosticsDataType",  "SPThunderboltDataType",    "SPStartupItemDataType",
    "SPApplicationsDataType", "SPInstallHistoryDataType", "SPNetworkLocationDataType"};
static_assert(std::size(kProfilerTypes) == 24);

constexpr std::string_view kDefaultsWhole[] = {
    "com.apple.dock",
    "com.apple.finder",
    "com.apple.HIToolbox",
    "com.apple.screensaver",
    "com.apple.TimeMachine",
    "com.apple.controlcenter",
    "com.apple.SoftwareUpdate",
    "com.apple.menuextra.clock",
    "com.apple.universalaccess",
    "com.apple.desktopservices",
    "com.apple.systempreferences",
    "com.apple.AppleMultitouchTrackpad",
    "com.apple.driver.AppleBluetoothMultitouch.trackpad"};
static_assert(std::size(kDefaultsWhole) == 13);
constexpr std::string_view kDefaultsGlobal[] = {"-g", "NSGlobalDomain", "Apple Global Domain"};

// The du tests know the home by HOME's text alone: an absolute operand
// that reaches the home under another of its names (/home/rosa for
// /var/home/rosa) is given to them in its "~/" form.
std::string in_home_form(const std::string& operand) {
  if (!operand.starts_with("/")) return operand;
  auto rest = user_home::Home(read_policy::ReadEnv::from_process().home).below(operand);
  if (!rest) return operand;
  return rest->empty() ? "~" : "~/" + *rest;
}

bool key_token(std::string_view w) {
  return val_ok(token(), w) && w.find(' ') == std::string_view::npos;
}

// Programs whose whole argument list must be one of a few fixed forms.
std::optional<bool> fixed_form(std::string_view program, const Words& a) {
  const std::size_t n = a.size();
  auto is = [&](std::size_t i, std::initializer_list<std::string_view> choices) {
    return i < n && std::find(choices.begin(), choices.end(), a[i]) != choices.end();
  };
  if (program == "arp") return n == 1 && is(0, {"-an", "-na"});
  if (program == "netstat")
    return n == 1 && is(0, {"-s", "-ibn", "-nib", "-an", "-na", "-rn", "-nr", "-in", "-ni"});
  if (program == "csrutil") return n == 1 && a[0] == "status";
  if (program == "sw_vers")
    return n == 0 || (n == 1 && is(0, {"-productVersion", "-buildVersion", "-productName"}));
  if (program == "xcode-select") return n == 1 && a[0] == "-p";
  if (program == "scutil")
    return (n == 2 && a[0] == "--get" && is(1, {"HostName", "LocalHostName", "ComputerName"})) ||
           (n == 1 && is(0, {"--proxy", "--dns", "--nwi"}));
  if (program == "tmutil")
    return (n == 1 && is(0, {"destinationinfo", "latestbackup", "status"})) ||
           (n == 2 && a[0] == "listlocalsnapshots" && posix_path_ok(a[1]));
  if (program == "pmset")
    return (n == 1 && a[0] == "-g") ||
           (n == 2 && a[0] == "-g" &&
            is(1, {"ps", "log", "cap", "batt", "uuid", "therm", "adapter", "assertions"}));
  if (program == "diskutil")
    return (n == 1 && a[0] == "list") ||
           (n == 2 && a[0] == "list" && is(1, {"internal", "external", "physical"})) ||
           (n == 2 && a[0] == "info" && (is_disk_id(a[1]) || a[1] == "-all" || a[1] == "/")) ||
           (n == 2 && a[0] == "apfs" && a[1] == "list");
  if (program == "launchctl")
    return (n == 1 && a[0] == "list") || (n == 2 && a[0] == "list" && key_token(a[1])) ||
           (n == 2 && a[0] == "print-disabled" && spec_domain_ok(a[1]));
  if (program == "defaults") {
    if (n == 2 && a[0] == "read") return in(kDefaultsWhole, a[1]);
    if (n == 3 && a[0] == "read")
      return (in(kDefaultsWhole, a[1]) || in(kDefaultsGlobal, a[1])) && key_token(a[2]);
    return false;
  }
  if (program == "networksetup") {
    if (n == 1)
      return is(0,
                {"-listallhardwareports", "-listnetworkserviceorder", "-listallnetworkservices"});
    return n == 2 &&
           is(0, {"-getinfo", "-getwebproxy", "-getsecurewebproxy", "-getautoproxyurl",
                  "-getproxyautodiscovery", "-getdnsservers", "-getsearchdomains", "-getmacaddress",
                  "-getairportpower", "-getairportnetwork", "-getnetworkserviceenabled"}) &&
           val_ok(token(), a[1]);
  }
  if (program == "log") return log_show_ok(a);
  return std::nullopt;
}

std::optional<bool> spec_form(std::string_view program, const Words& args, Os os) {
  const bool mac = os == Os::MacOs;
  const bool other = os == Os::Posix;
  auto operands_of = [&](const ArgSpec& options) { return parse(args, options); };

  if (program == "ls") {
    auto ops = operands_of({"lahA1RdFSrtuci", {}, {}});
    return ops && meta_paths_ok(*ops);
  }
  if (program == "du") {
    auto ops = operands_of({"shkmgcxHLPA", {}, {{"-d", number(20)}}});
    if (!ops || !meta_paths_ok(*ops)) return false;
    for (const auto& op : *ops)
      if (sensitive::du_walk_refused(in_home_form(op))) return false;
    if (!t_globs_ok)
      for (const auto& op : *ops)
        if (sensitive::du_tcc_folder(in_home_form(op))) return false;
    return true;
  }
  if (program == "df") {
    auto ops = operands_of({"hkmgilP", {}, {}});
    return ops && ops->size() <= 16 &&
           std::all_of(ops->begin(), ops->end(), [](const auto& o) { return posix_path_ok(o); });
  }
  if (program == "stat") {
    auto ops = mac ? operands_of({"xsl", {}, {{"-f", {Kind::Format}}}})
                   : operands_of({"", {}, {{"-c", {Kind::Format}}}});
    return ops && !ops->empty() && meta_paths_ok(*ops);
  }
  if (program == "wc") {
    auto ops = operands_of({"lwcm", {}, {}});
    return ops && content_rule(*ops, 8);
  }
  if (program == "cat") {
    auto ops = operands_of({"nbs", {}, {}});
    return ops && content_rule(*ops, 8);
  }
  if (program == "head" || program == "tail") {
    auto ops = operands_of(
        {"q", {}, {{"-n", number(100000)}, {"-c", number(shell_policy::output_cap())}}, true});
    return ops && content_rule(*ops, 8);
  }
  if (program == "cut") {
    auto ops = operands_of(
        {"", {}, {{"-d", token()}, {"-f", {Kind::FieldList}}, {"-c", {Kind::FieldList}}}});
    return ops && content_rule(*ops, 4);
  }
  if (program == "sort") {
    auto ops = operands_of({"hnruMfb", {}, {{"-k", {Kind::SortKey}}}});
    return ops && content_rule(*ops, 4);
  }
  if (program == "uniq") {
    auto ops = operands_of({"cdu", {}, {}});
    return ops && ops->empty();
  }
  if (program == "grep" || program == "egrep" || program == "fgrep") {
    auto ops = operands_of(
        {"ivcnwxFEHhlq",
         {},
         {{"-m", number(10000)}, {"-A", number(100)}, {"-B", number(100)}, {"-C", number(100)}}});
    if (!ops || ops->empty() || !pat_quoted_ok((*ops)[0])) return false;
    return content_paths_ok(Words(ops->begin() + 1, ops->end()));
  }
  if (program == "ps") {
    auto ops = operands_of({"",
                            {"aux", "axu", "ax", "-ax", "-A", "-e", "-ef", "-m", "-r"},
                            {{"-o", token()}, {"-p", number(99999999)}}});
    return ops && ops->empty();
  }
  if (program == "uname") {
    auto ops = operands_of({"amrsnpv", {}, {}});
    return ops && ops->empty();
  }
  if (program == "pgrep") return pgrep_ok(args);
  if (program == "sysctl") return sysctl_ok(args);
  if (program == "free") {
    if (!other) return false;
    auto ops = operands_of({"hmgb", {}, {}});
    return ops && ops->empty();
  }
  if (program == "top") {
    if (!mac) return false;
    auto ops = operands_of({"",
                            {},
                            {{"-l", number(100)},
                             {"-n", number(200)},
                             {"-o", {Kind::OneOf, 0, {"cpu", "mem", "pid", "rsize", "vsize"}}}}});
    if (!ops || !ops->empty()) return false;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] != "-l") continue;
      std::uint32_t count = 0;
      const auto& v = args[i + 1];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), count);
      if (ec == std::errc() && p == v.data() + v.size() && all_digits(v) && count >= 1) return true;
    }
    return false;
  }
  if (program == "lsof") {
    if (!mac) return false;
    auto ops = operands_of({"",
                            {"-n", "-P", "-nP", "-Pn", "-i", "-iTCP", "-iUDP", "-sTCP:LISTEN"},
                            {{"-p", number(99999999)}}});
    if (!ops || !ops->empty()) return false;
    return contains(args, "-nP") || contains(args, "-Pn") ||
           (contains(args, "-n") && contains(args, "-P"));
  }
  if (program == "mdls") {
    if (!mac) return false;
    auto ops = operands_of({"", {"-raw"}, {{"-name", token()}}});
    if (!ops || ops->empty() || ops->size() > 4) return false;
    if (!std::all_of(ops->begin(), ops->end(), [](const auto& o) { return posix_path_ok(o); }))
      return false;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-name") return args[i + 1].starts_with("kMDItem");
    return false;
  }
  if (program == "ioreg") {
    if (!mac) return false;
    auto ops = operands_of(
        {"", {"-l", "-r", "-w0"}, {{"-c", token()}, {"-n", token()}, {"-d", number(10)}}});
    return ops && ops->empty();
  }
  if (program == "ifconfig") {
    if (!mac) return false;
    auto ops = operands_of({"", {"-a", "-l", "-u", "-d"}, {}});
    return ops && ops->size() <= 1 && (ops->empty() || interface_name((*ops)[0]));
  }
  if (program == "system_profiler") {
    if (!mac) return false;
    auto ops = operands_of({"",
                            {"-json"},
                            {{"-detailLevel", {Kind::OneOf, 0, {"mini", "basic", "full"}}},
                             {"-timeout", number(300)}}});
    return ops && !ops->empty() && ops->size() <= 6 &&
           std::all_of(ops->begin(), ops->end(),
                       [](const auto& o) { return in(kProfilerTypes, o); });
  }
  return std::nullopt;
}

}  // namespace

bool globs_ok() { return t_globs_ok; }
bool roots_off() { return t_roots_off; }

RootsOff::RootsOff() : previous_(t_roots_off) { t_roots_off = true; }
RootsOff::~RootsOff() { t_roots_off = previous_; }
GlobsOk::GlobsOk() : previous_(t_globs_ok) { t_globs_ok = true; }
GlobsOk::~GlobsOk() { t_globs_ok = previous_; }

bool val_ok(const ValueRule& rule, std::string_view v) {
  if (v.empty() || v.size() > 200) return false;
  switch (rule.kind) {
    case Kind::Number: {
      if (v.size() > 10 || !all_digits(v)) return false;
      std::uint64_t value = 0;
      std::from_chars(v.data(), v.data() + v.size(), value);
      return value <= rule.max;
    }
    case Kind::Token:
      return v.size() <= 64 && chars_in(v, "._-:, ");
    case Kind::OneOf:
      return in(rule.choices, v);
    case Kind::Format:
      return v.size() <= 64 && chars_in(v, "%._-:/, ");
    case Kind::FieldList:
      return std::all_of(v.begin(), v.end(),
                         [](char c) { return is_digit(c) || c == ',' || c == '-'; });
    case Kind::SortKey:
      return v.size() <= 16 && std::all_of(v.begin(), v.end(), [](char c) {
               return is_digit(c) || std::string_view(",.nrbfhd").find(c) != std::string_view::npos;
             });
  }
  return false;
}

std::optional<Words> parse(const Words& args, const ArgSpec& options) {
  Words operands;
  std::vector<std::string_view> seen;
  auto was_seen = [&](std::string_view name) {
    return std::find(seen.begin(), seen.end(), name) != seen.end();
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (in(options.flags, w)) continue;
    auto named = std::find_if(options.values.begin(), options.values.end(),
                              [&](const auto& v) { return v.first == w; });
    if (named != options.values.end()) {
      if (was_seen(named->first) || i + 1 >= args.size()) return std::nullopt;
      seen.push_back(named->first);
      if (!val_ok(named->second, args[++i])) return std::nullopt;
      continue;
    }
    if (w.size() < 2) {
      operands.push_back(w);
      continue;
    }
    if (w == "--") return std::nullopt;
    if (w.size() >= 3 && w[0] == '-' && w[1] != '-') {
      auto attached =
          std::find_if(options.values.begin(), options.values.end(), [&](const auto& v) {
            return v.first.size() == 2 && std::string_view(w).substr(0, 2) == v.first;
          });
      if (attached != options.values.end()) {
        if (was_seen(attached->first)) return std::nullopt;
        seen.push_back(attached->first);
        if (!val_ok(attached->second, std::string_view(w).substr(2))) return std::nullopt;
        continue;
      }
    }
    if (w[0] == '-') {
      if (options.numeric_counts && all_digits(std::string_view(w).substr(1))) {
        if (w.size() > 7) return std::nullopt;
        continue;
      }
      if (w.starts_with("--") || options.cluster.empty()) return std::nullopt;
      for (std::size_t k = 1; k < w.size(); ++k)
        if (options.cluster.find(w[k]) == std::string_view::npos) return std::nullopt;
      continue;
    }
    operands.push_back(w);
  }
  return operands;
}

namespace {

// Whether an absolute path goes on through a process's magic link to a
// folder (/proc/PID/cwd, /proc/PID/fd/N, /dev/fd/N), or climbs out of one
// with "..": the kernel follows the link before the "..", so the text
// alone cannot say where it leads (/proc/self/cwd/../../home/alice).
bool through_process_link(std::string_view path) {
  std::vector<std::string_view> comps;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t cut = path.find('/', at);
    if (cut == std::string_view::npos) cut = path.size();
    if (std::string_view c = path.substr(at, cut - at); !c.empty() && c != ".") comps.push_back(c);
    at = cut + 1;
  }
  auto process = [](std::string_view c) {
    return c == "self" || c == "thread-self" ||
           (!c.empty() &&
            std::all_of(c.begin(), c.end(), [](char d) { return d >= '0' && d <= '9'; }));
  };
  for (std::size_t i = 0; i + 2 < comps.size(); ++i) {
    std::size_t link_end = 0;  // the index after the link's own components
    if (comps[i] == "proc" && process(comps[i + 1])) {
      if (comps[i + 2] == "cwd") link_end = i + 3;
      if (comps[i + 2] == "root" && i + 3 < comps.size() && comps[i + 3] == "..") link_end = i + 3;
      if ((comps[i + 2] == "fd" || comps[i + 2] == "map_files") && i + 3 < comps.size())
        link_end = i + 4;
    }
    if (comps[i] == "dev" && comps[i + 1] == "fd") link_end = i + 3;
    if (link_end != 0 && link_end < comps.size()) return true;
  }
  return false;
}

}  // namespace

bool posix_path_ok(std::string_view path) {
  if (path.empty() || has_marker(path) || has_glob(path)) return false;
  if (path.starts_with("/") && through_process_link(path)) return false;
  if (path[0] == '-' || path[0] == '=' || path.find('#') != std::string_view::npos) return false;
  if (path.size() > 1024) return false;
  bool absolute = false, home_relative = false;
  if (path[0] == '~') {
    if (path.size() == 1) return true;
    if (path[1] != '/') return false;
    path.remove_prefix(2);
    home_relative = true;
  } else if (path[0] == '/') {
    absolute = true;
  }
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t cut = path.find('/', start);
    std::string_view comp =
        path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (comp == "..") {
      if (!kept.empty())
        kept.pop_back();
      else if (!absolute)
        return false;
    } else if (!comp.empty() && comp != ".") {
      kept.push_back(comp);
    }
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  if (!absolute) {
    // ~/.gvfs is where older desktops mount network shares.
    return !(home_relative && !kept.empty() && text_norm::to_lower(kept[0]) == ".gvfs");
  }
  // Other users' homes and network places, under any name; the user's own
  // home (which may lie under /home here) is judged as its "~/" form. With
  // the roots off only the form counts: a plain print of such a file is
  // still a file read, for the read tool to answer.
  if (t_roots_off) return true;
  std::string written;
  for (auto comp : kept) written += "/" + std::string(comp);
  if (written.empty()) written = "/";
  return posix_place(written, read_policy::ReadEnv::from_process().home) == Place::Local;
}

bool meta_paths_ok(const Words& operands) {
  if (operands.size() > 16) return false;
  for (const auto& op : operands) {
    if (t_globs_ok) {
      std::string copy = op;
      std::replace_if(
          copy.begin(), copy.end(),
          [](char c) { return c == '*' || c == '?' || c == '[' || c == ']'; }, 'x');
      if (!posix_path_ok(copy)) return false;
    } else if (!posix_path_ok(op)) {
      return false;
    }
  }
  return true;
}

bool content_paths_ok(const Words& operands) { return content_rule(operands, 8); }

bool pat_quoted_ok(std::string_view pattern) {
  return !pattern.empty() && pattern.size() <= 200 && pattern[0] != '-' && !has_glob(pattern);
}

bool find_ok(const Words& args) {
  std::size_t i = 0;
  for (; i < args.size() && !args[i].starts_with("-"); ++i) {
    if (i >= 8 || !posix_path_ok(args[i])) return false;
  }
  while (i < args.size()) {
    const std::string& primary = args[i++];
    if (primary == "-empty" || primary == "-print" || primary == "-depth") continue;
    if (i >= args.size()) return false;
    const std::string& v = args[i++];
    if (primary == "-name" || primary == "-iname") {
      if (v.empty() || has_glob(v) || v.find('/') != std::string::npos || v[0] == '-') return false;
    } else if (primary == "-type") {
      if (v != "f" && v != "d" && v != "l") return false;
    } else if (primary == "-mmin" || primary == "-amin" || primary == "-cmin" ||
               primary == "-mtime" || primary == "-atime" || primary == "-ctime") {
      if (!signed_digits(v, 6)) return false;
    } else if (primary == "-size") {
      if (!size_ok(v)) return false;
    } else if (primary == "-maxdepth" || primary == "-mindepth") {
      if (!val_ok(number(30), v)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool log_show_ok(const Words& args) {
  if (args.empty() || args[0] != "show") return false;
  std::vector<std::string_view> seen;
  bool last = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (std::find(seen.begin(), seen.end(), opt) != seen.end()) return false;
    if (opt == "--info" || opt == "--debug") {
      seen.push_back(opt);
      continue;
    }
    if (i + 1 >= args.size()) return false;
    const std::string& v = args[++i];
    if (opt == "--last") {
      if (v.size() < 2 || v.size() > 6 ||
          !all_digits(std::string_view(v).substr(0, v.size() - 1)) ||
          std::string_view("dhms").find(v.back()) == std::string_view::npos)
        return false;
      last = true;
    } else if (opt == "--predicate") {
      if (v.empty() || v.size() > 200 || !chars_in(v, " _.,:=\"'-")) return false;
    } else if (opt == "--style") {
      if (v != "syslog" && v != "ndjson" && v != "compact") return false;
    } else {
      return false;
    }
    seen.push_back(opt);
  }
  return last;
}

bool spec_domain_ok(std::string_view d) {
  if (d == "system") return true;
  std::string_view rest;
  if (d.starts_with("user/"))
    rest = d.substr(5);
  else if (d.starts_with("gui/"))
    rest = d.substr(4);
  else
    return false;
  return all_digits(rest) && rest.size() <= 10;
}

bool is_disk_id(std::string_view w) {
  if (!w.starts_with("disk")) return false;
  std::string_view rest = w.substr(4);
  if (rest.empty() || rest.size() > 8 || !is_digit(rest[0])) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return is_digit(c) || c == 's'; });
}

bool posix_ok(std::string_view program, const Words& args, Os os) {
  if (os == Os::Windows) return false;
  const std::size_t len = program.size();
  if (len == 10 || len == 11 || len == 13 || len == 14) return false;
  const bool mac = os == Os::MacOs;
  if (auto verdict = spec_form(program, args, os)) return *verdict;
  if (auto verdict = fixed_form(program, args)) return mac && *verdict;
  static constexpr std::string_view kNoArgsAny[] = {"id", "pwd", "whoami", "uptime", "hostname"};
  if (in(kNoArgsAny, program)) return args.empty();
  if (program == "mount" || program == "vm_stat") return mac && args.empty();
  if (program == "lscpu" || program == "lsblk") return !mac && args.empty();
  if (program == "echo") return echo_ok(args);
  if (program == "printf") return printf_ok(args);
  if (program == "date") return date_ok(args);
  if (program == "find") return find_ok(args);
  return false;
}

}  // namespace zarn::tools::argv_policy
