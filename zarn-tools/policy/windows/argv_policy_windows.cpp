#include "zarn-tools/policy/windows/argv_policy_windows.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "zarn-tools/policy/line/lexer.hpp"
#include "zarn-tools/policy/places/path_guard.hpp"
#include "zarn-tools/policy/read/read_policy.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::argv_policy {
namespace {

using Kind = WinValueRule::Kind;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_letter(c) || ascii_digit(c); }

std::string lower(std::string_view s) { return text_norm::to_lower(s); }

const WinValueRule kAny{Kind::AnyText};
const WinValueRule kFormat{Kind::OneOf, {"table", "list", "csv"}};
const WinValueRule kLetters{Kind::Letters};
const WinValueRule kFilter{Kind::FilterText};

WinOption flag(std::string_view name) { return {name, WinOptKind::Flag, kAny}; }

const WinArgSpec& tasklist_spec() {
  static const WinArgSpec options{{{"fo", WinOptKind::Next, kFormat},
                                   flag("nh"),
                                   flag("v"),
                                   flag("svc"),
                                   {"fi", WinOptKind::Next, kFilter}},
                                  true};
  return options;
}
const WinArgSpec& systeminfo_spec() {
  static const WinArgSpec options{{{"fo", WinOptKind::Next, kFormat}, flag("nh")}, true};
  return options;
}
const WinArgSpec& driverquery_spec() {
  static const WinArgSpec options{
      {{"fo", WinOptKind::Next, kFormat}, flag("nh"), flag("v"), flag("si")}, true};
  return options;
}
const WinArgSpec& getmac_spec() {
  static const WinArgSpec options{{{"fo", WinOptKind::Next, kFormat}, flag("nh"), flag("v")}, true};
  return options;
}
const WinArgSpec& ipconfig_spec() {
  static const WinArgSpec options{{flag("all")}, true};
  return options;
}
const WinArgSpec& findstr_spec() {
  static const WinArgSpec options{{flag("i"),
                                   flag("v"),
                                   flag("n"),
                                   flag("l"),
                                   flag("r"),
                                   flag("b"),
                                   flag("e"),
                                   flag("x"),
                                   flag("m"),
                                   flag("o"),
                                   {"c", WinOptKind::Attached, kAny}},
                                  true};
  return options;
}
const WinArgSpec& find_spec() {
  static const WinArgSpec options{{flag("i"), flag("v"), flag("c"), flag("n")}, true};
  return options;
}
const WinArgSpec& dir_spec() {
  static const WinArgSpec options{{{"a", WinOptKind::OptionalAttached, kLetters},
                                   flag("b"),
                                   flag("c"),
                                   flag("-c"),
                                   flag("d"),
                                   flag("l"),
                                   flag("n"),
                                   {"o", WinOptKind::OptionalAttached, kLetters},
                                   flag("q"),
                                   flag("s"),
                                   {"t", WinOptKind::OptionalAttached, kLetters},
                                   flag("w"),
                                   flag("x"),
                                   flag("4")},
                                  false};
  return options;
}

const WinArgSpec* spec_of(std::string_view program) {
  if (program == "tasklist") return &tasklist_spec();
  if (program == "systeminfo") return &systeminfo_spec();
  if (program == "driverquery") return &driverquery_spec();
  if (program == "getmac") return &getmac_spec();
  if (program == "ipconfig") return &ipconfig_spec();
  return nullptr;
}

constexpr std::array<std::string_view, 10> kNetstatForms = {"e",  "s",  "an", "na",  "rn",
                                                            "nr", "ns", "sn", "ano", "nao"};

constexpr std::array<std::string_view, 10> kRegKeys = {
    "hkcu\\control panel\\mouse",
    "hkcu\\control panel\\colors",
    "hkcu\\control panel\\desktop",
    "hkcu\\control panel\\cursors",
    "hkcu\\control panel\\keyboard",
    "hkcu\\control panel\\international",
    "hkcu\\software\\microsoft\\windows\\dwm",
    "hkcu\\software\\microsoft\\windows\\currentversion\\explorer",
    "hkcu\\software\\microsoft\\windows\\currentversion\\explorer\\advanced",
    "hkcu\\software\\microsoft\\windows\\currentversion\\themes\\personalize"};

template <class Table>
bool in(const Table& table, std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

bool content_allowed(const Words& operands) {
  if (operands.empty() || roots_off()) return true;
  return std::all_of(operands.begin(), operands.end(), [](const std::string& op) {
    return read_policy::content_read_allowed(op, true);
  });
}

bool win_path_ok(std::string_view path) {
  if (path.empty() || path.size() > 1024) return false;
  if (path.find_first_of("<>\"*/?|") != std::string_view::npos) return false;
  if (path_guard::net_like(path) || path_guard::device_name(path)) return false;
  const bool drive = path.size() >= 2 && ascii_letter(path[0]) && path[1] == ':';
  std::string_view rest = drive ? path.substr(2) : path;
  if (rest.find(':') != std::string_view::npos || rest.starts_with("\\\\")) return false;
  std::size_t depth = 0;
  while (true) {
    std::size_t cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    if (part == "..") {
      if (depth > 0)
        --depth;
      else if (!drive)
        return false;
    } else if (!part.empty() && part != ".") {
      // Windows silently drops a trailing space or full stop, so the name
      // checked here would not be the name opened.
      if (part.back() == ' ' || part.back() == '.') return false;
      ++depth;
    }
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

bool no_operands(const Words& args, const WinArgSpec& options) {
  auto operands = win_parse(args, options);
  return operands && operands->empty();
}

bool findstr_ok(const Words& args) {
  auto operands = win_parse(args, findstr_spec());
  if (!operands) return false;
  bool literal_given = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    std::string low = lower(a);
    return low.starts_with("/c:") || low.starts_with("-c:");
  });
  if (literal_given) return win_content_paths_ok(*operands);
  if (operands->empty()) return false;
  return win_content_paths_ok(Words(operands->begin() + 1, operands->end()));
}

bool win_find_ok(const Words& args) {
  auto operands = win_parse(args, find_spec());
  if (!operands || operands->empty()) return false;
  return win_content_paths_ok(Words(operands->begin() + 1, operands->end()));
}

bool sort_ok(const Words& args) {
  return std::all_of(args.begin(), args.end(), [](const std::string& a) {
    std::string low = lower(a);
    if (low == "/r") return true;
    if (!low.starts_with("/+")) return false;
    std::string_view digits = std::string_view(low).substr(2);
    return !digits.empty() && digits.size() <= 4 &&
           std::all_of(digits.begin(), digits.end(), ascii_digit);
  });
}

bool win_echo_ok(const Words& args) {
  if (args.size() > 40) return false;
  return std::all_of(args.begin(), args.end(),
                     [](const std::string& a) { return a.size() <= 200 && !a.starts_with("/"); });
}

bool netstat_ok(const Words& args) {
  if (args.size() != 1 || args[0].size() < 2) return false;
  std::string low = lower(args[0]);
  std::size_t start = low.find_first_not_of("-/");
  if (start == std::string::npos) return false;
  return in(kNetstatForms, std::string_view(low).substr(start));
}

bool sc_ok(const Words& args) {
  if (args.empty() || args.size() > 2) return false;
  std::string verb = lower(args[0]);
  if (verb != "query" && verb != "queryex") return false;
  if (args.size() == 1) return true;
  const std::string& name = args[1];
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

bool reg_ok(const Words& args) {
  if (args.size() < 3 || args.size() > 4 || lower(args[0]) != "query") return false;
  std::string_view key = args[1];
  while (key.ends_with('\\')) key.remove_suffix(1);
  if (!in(kRegKeys, lower(key))) return false;
  std::string selector = lower(args[2]);
  if (args.size() == 3) return selector == "/ve";
  if (selector != "/v") return false;
  const std::string& name = args[3];
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return ascii_alnum(c) || c == '_' || c == '.' || c == '-';
  }) && !shell_policy::credential_like(name);
}

bool type_ok(const Words& args) {
  if (args.empty()) return false;
  if (std::any_of(args.begin(), args.end(),
                  [](const std::string& a) { return a.starts_with("/"); }))
    return false;
  return win_paths_ok(args, 4) && content_allowed(args);
}

}  // namespace

bool wval_ok(const WinValueRule& rule, std::string_view value) {
  if (value.empty() || value.size() > 200) return false;
  for (std::size_t i = 0; i < value.size();) {
    auto [c, n] = text_norm::next_char(value, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    i += n;
  }
  switch (rule.kind) {
    case Kind::OneOf:
      return in(rule.choices, lower(value));
    case Kind::AnyText:
      return true;
    case Kind::Letters:
      return value.size() <= 12 && std::all_of(value.begin(), value.end(),
                                               [](char c) { return ascii_letter(c) || c == '-'; });
    case Kind::FilterText:
      return std::all_of(value.begin(), value.end(), [](char c) {
        return ascii_alnum(c) || c == ' ' || c == '.' || c == '_' || c == '-';
      });
  }
  return false;
}

std::optional<Words> win_parse(const Words& args, const WinArgSpec& options) {
  Words operands;
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool option =
        word.size() >= 2 && (word[0] == '/' || (options.dash_prefix && word[0] == '-'));
    if (!option) {
      operands.push_back(word);
      continue;
    }
    std::string_view text = std::string_view(word).substr(1);
    std::optional<std::string_view> value;
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      value = text.substr(colon + 1);
      text = text.substr(0, colon);
    }
    std::string name = lower(text);
    auto it = std::find_if(options.options.begin(), options.options.end(),
                           [&](const WinOption& o) { return o.name == name; });
    if (it == options.options.end()) return std::nullopt;
    if (it->kind == WinOptKind::Flag) {
      if (value) return std::nullopt;
      continue;
    }
    if (it->kind == WinOptKind::Attached && it->rule.kind == Kind::AnyText) {
      if (!value || !wval_ok(it->rule, *value)) return std::nullopt;
      continue;
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return std::nullopt;
    seen.push_back(name);
    switch (it->kind) {
      case WinOptKind::Attached:
        if (!value || !wval_ok(it->rule, *value)) return std::nullopt;
        break;
      case WinOptKind::Next:
        if (value || i + 1 >= args.size() || !wval_ok(it->rule, args[i + 1])) return std::nullopt;
        ++i;
        break;
      case WinOptKind::OptionalAttached:
        if (value && !wval_ok(it->rule, *value)) return std::nullopt;
        break;
      case WinOptKind::Flag:
        break;
    }
  }
  return operands;
}

bool win_paths_ok(const Words& operands, std::size_t max) {
  if (operands.size() > max) return false;
  return std::all_of(operands.begin(), operands.end(),
                     [](const std::string& op) { return win_path_ok(op); });
}

bool win_content_paths_ok(const Words& operands) {
  return win_paths_ok(operands, 8) && content_allowed(operands);
}

bool windows_ok(std::string_view program, const Words& args, bool piped) {
  if (program == "find") return win_find_ok(args);
  if (program == "findstr") return findstr_ok(args);
  if (program == "more") return piped && args.empty();
  if (program == "sort") return piped && sort_ok(args);
  if (piped) return false;
  if (program == "ver" || program == "whoami" || program == "hostname") return args.empty();
  if (const WinArgSpec* options = spec_of(program)) return no_operands(args, *options);
  if (program == "dir") {
    auto operands = win_parse(args, dir_spec());
    return operands && win_paths_ok(*operands, 8);
  }
  if (program == "type") return type_ok(args);
  if (program == "echo") return win_echo_ok(args);
  if (program == "netstat") return netstat_ok(args);
  if (program == "sc") return sc_ok(args);
  if (program == "reg") return reg_ok(args);
  return false;
}

}  // namespace zarn::tools::argv_policy
