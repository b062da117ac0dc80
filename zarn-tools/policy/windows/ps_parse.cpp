#include "zarn-tools/policy/windows/ps_parse.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zarn-tools/policy/allow/argv_policy.hpp"
#include "zarn-tools/policy/places/path_guard.hpp"
#include "zarn-tools/policy/read/read_policy.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::ps_parse {
namespace {

constexpr std::size_t kMaxScriptBytes = 4000;
constexpr int kMaxDepth = 12;

enum class T : std::uint8_t {
  Word,
  Str,
  Var,
  Num,
  Op,
  Pipe,
  Sep,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Comma,
  Dot,
  ColonColon,
  Assign,
  AtBrace,
  VarPath,
};

struct Token {
  T kind;
  std::string text;  // Word, Str, Var, VarPath; the operator character for Op
};

constexpr std::array<std::string_view, 13> kEnvNames = {
    "tmp",          "temp",        "appdata", "localappdata", "userprofile",
    "programdata",  "systemdrive", "windir",  "systemroot",   "homedrive",
    "computername", "username",    "homepath"};
// As a path only the first ten: a computer or user name is no folder, and
// the home path lacks its drive.
constexpr std::size_t kPathEnvNames = 10;

constexpr std::array<std::string_view, 6> kReservedPrefixes = {"ps",     "log",    "error",
                                                               "output", "format", "maximum"};
constexpr std::array<std::string_view, 33> kReservedNames = {"args",
                                                             "consolefilename",
                                                             "env",
                                                             "event",
                                                             "eventargs",
                                                             "eventsubscriber",
                                                             "executioncontext",
                                                             "false",
                                                             "foreach",
                                                             "home",
                                                             "host",
                                                             "input",
                                                             "iscoreclr",
                                                             "islinux",
                                                             "ismacos",
                                                             "iswindows",
                                                             "lastexitcode",
                                                             "matches",
                                                             "myinvocation",
                                                             "nestedpromptlevel",
                                                             "null",
                                                             "ofs",
                                                             "pid",
                                                             "profile",
                                                             "pwd",
                                                             "sender",
                                                             "shellid",
                                                             "sourceargs",
                                                             "sourceeventargs",
                                                             "stacktrace",
                                                             "switch",
                                                             "this",
                                                             "true"};

constexpr std::array<std::string_view, 12> kFolderNames = {
    "localapplicationdata", "applicationdata", "commonapplicationdata",
    "userprofile",          "desktop",         "desktopdirectory",
    "mydocuments",          "personal",        "programfiles",
    "programfilesx86",      "system",          "windows"};

constexpr std::array<std::string_view, 18> kCompareOps = {
    "-eq",   "-ne",      "-gt",    "-ge",       "-lt",       "-le",
    "-ieq",  "-ine",     "-igt",   "-ilt",      "-in",       "-notin",
    "-like", "-notlike", "-match", "-notmatch", "-contains", "-notcontains"};

constexpr std::array<std::string_view, 22> kExprOps = {
    "-f",           "-eq",  "-ne",    "-gt",   "-ge",      "-lt",    "-le",       "-ieq",
    "-ine",         "-igt", "-ilt",   "-like", "-notlike", "-match", "-notmatch", "-contains",
    "-notcontains", "-in",  "-notin", "-and",  "-or",      "-join"};

constexpr std::array<std::string_view, 11> kMethods = {
    "trim",     "trimstart", "trimend",    "tolower",  "toupper",  "replace",
    "tostring", "contains",  "startswith", "endswith", "substring"};

constexpr std::array<std::string_view, 5> kCasts = {"int", "long", "double", "string",
                                                    "pscustomobject"};

template <class Table>
bool in(const Table& table, std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

std::string lower(std::string_view s) { return text_norm::to_lower(s); }

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ident_char(char32_t c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

bool is_word_char(char32_t c) {
  if (text_norm::is_white_space(c)) return false;
  static constexpr std::string_view kBreaks = "\"'`|!#$&(),;<=>@[]{}";
  return !(c < 0x80 && kBreaks.find(static_cast<char>(c)) != std::string_view::npos);
}

bool env_name(std::string_view lower_var, bool path) {
  if (!lower_var.starts_with("env:")) return false;
  std::string_view name = lower_var.substr(4);
  auto end = kEnvNames.begin() + (path ? kPathEnvNames : kEnvNames.size());
  return std::find(kEnvNames.begin(), end, name) != end;
}

bool reserved(std::string_view name) {
  for (auto p : kReservedPrefixes)
    if (name.starts_with(p)) return true;
  return name.ends_with("preference") || in(kReservedNames, name);
}

// A decimal floating-point number as a number parser reads it: optional
// sign, digits with an optional fraction and exponent, or inf, infinity, nan.
bool decimal_number(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string low = lower(s);
  if (low == "inf" || low == "infinity" || low == "nan") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool control_char(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Removes a harmless redirection where it stands alone: after white space,
// the start or the same pattern, and before white space, ")", ";", "|",
// "}" or the end. Any other occurrence stays for the lexer to refuse.
std::string strip_redirect(std::string_view text, std::string_view pattern) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0, previous_end = std::string_view::npos;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + pattern.size())) {
    bool before = at == 0 || at == previous_end;
    if (!before) {
      std::size_t start = at - 1;
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      before = text_norm::is_white_space(text_norm::next_char(text, start).cp);
    }
    std::size_t end = at + pattern.size();
    bool after = end == text.size() ||
                 std::string_view(");|}").find(text[end]) != std::string_view::npos ||
                 text_norm::is_white_space(text_norm::next_char(text, end).cp);
    out.append(text.substr(copied, at - copied));
    out += before && after ? std::string_view(" ") : pattern;
    copied = end;
    previous_end = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::vector<Token>> lex(std::string_view s) {
  std::vector<Token> toks;
  bool value_before = false, touching = false;
  auto at = [&](std::size_t i) -> char32_t {
    return i < s.size() ? text_norm::next_char(s, i).cp : U'\0';
  };
  auto push = [&](T kind, std::string text = {}) {
    toks.push_back({kind, std::move(text)});
    touching = true;
  };
  auto ident_run = [&](std::size_t& i) {
    std::size_t start = i;
    while (i < s.size() && ident_char(static_cast<unsigned char>(s[i]))) ++i;
    return std::string(s.substr(start, i - start));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = text_norm::next_char(s, i);
    const char32_t next = at(i + n);
    if (c == '\n' || c == '\r') {
      push(T::Sep);
      value_before = false;
      touching = false;
      i += n;
      continue;
    }
    if (text_norm::is_white_space(c)) {
      touching = false;
      i += n;
      continue;
    }
    switch (c) {
      case '!':
      case '#':
      case '&':
      case '<':
      case '>':
      case '`':
        return std::nullopt;
      case ';':
        push(T::Sep);
        value_before = false;
        ++i;
        continue;
      case '(':
        push(T::LParen);
        value_before = false;
        ++i;
        continue;
      case '[':
        push(T::LBracket);
        value_before = false;
        ++i;
        continue;
      case '{':
        push(T::LBrace);
        value_before = false;
        ++i;
        continue;
      case ',':
        push(T::Comma);
        value_before = false;
        ++i;
        continue;
      case ')':
        push(T::RParen);
        value_before = true;
        ++i;
        continue;
      case ']':
        push(T::RBracket);
        value_before = true;
        ++i;
        continue;
      case '}':
        push(T::RBrace);
        value_before = true;
        ++i;
        continue;
      case '|':
        if (next == '|') return std::nullopt;
        push(T::Pipe);
        value_before = false;
        ++i;
        continue;
      case '=':
        if (next == '=') return std::nullopt;
        push(T::Assign);
        value_before = false;
        ++i;
        continue;
      case '@':
        if (next != '{') return std::nullopt;
        push(T::AtBrace);
        value_before = false;
        i += 2;
        continue;
      case '"': {
        std::size_t close = s.find('"', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view body = s.substr(i + 1, close - i - 1);
        if (body.find_first_of("`$") != std::string_view::npos) return std::nullopt;
        push(T::Str, std::string(body));
        value_before = true;
        i = close + 1;
        continue;
      }
      case '\'': {
        std::string body;
        std::size_t j = i + 1;
        while (true) {
          if (j >= s.size()) return std::nullopt;
          if (s[j] == '\'') {
            if (j + 1 < s.size() && s[j + 1] == '\'') {
              body += '\'';
              j += 2;
              continue;
            }
            break;
          }
          body += s[j++];
        }
        push(T::Str, std::move(body));
        value_before = true;
        i = j + 1;
        continue;
      }
      case '$': {
        std::size_t j = i + 1;
        while (j < s.size() && (ident_char(static_cast<unsigned char>(s[j])) || s[j] == ':')) ++j;
        if (j == i + 1) return std::nullopt;
        push(T::Var, std::string(s.substr(i + 1, j - i - 1)));
        value_before = true;
        i = j;
        continue;
      }
      default:
        break;
    }
    if ((c == '*' || c == '+' || c == '/') && value_before) {
      push(T::Op, std::string(1, static_cast<char>(c)));
      value_before = false;
      ++i;
      continue;
    }
    if (c == '-' && value_before && (text_norm::is_white_space(next) || ascii_digit(next))) {
      push(T::Op, "-");
      value_before = false;
      ++i;
      continue;
    }
    if (c == '.' && value_before && touching && ident_char(next)) {
      push(T::Dot);
      ++i;
      push(T::Word, ident_run(i));
      value_before = true;
      continue;
    }
    if (c == ':' && next == ':') {
      push(T::ColonColon);
      i += 2;
      push(T::Word, ident_run(i));
      value_before = true;
      continue;
    }
    auto word_run = [&](std::size_t from) {
      std::size_t j = from;
      while (j < s.size()) {
        auto [d, m] = text_norm::next_char(s, j);
        if (!is_word_char(d)) break;
        j += m;
      }
      return j;
    };
    if (ascii_digit(c)) {
      std::size_t j = i;
      while (j < s.size() && (ascii_digit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      std::size_t suffix_start = j;
      while (j < s.size() && ascii_letter(static_cast<unsigned char>(s[j]))) ++j;
      std::string suffix = lower(s.substr(suffix_start, j - suffix_start));
      bool known =
          suffix.empty() || suffix == "kb" || suffix == "mb" || suffix == "gb" || suffix == "tb";
      char32_t after = at(j);
      bool number = j >= s.size() || !is_word_char(after)
                        ? known
                        : known && (after == '*' || after == '/' || after == '+');
      if (number) {
        push(T::Num);
        value_before = true;
        i = j;
      } else {
        std::size_t end = word_run(i);
        push(T::Word, std::string(s.substr(i, end - i)));
        value_before = false;
        i = end;
      }
      continue;
    }
    std::size_t end = word_run(i);
    if (end == i) return std::nullopt;
    std::string word(s.substr(i, end - i));
    bool var_path =
        touching && word.starts_with('\\') && !toks.empty() && toks.back().kind == T::Var;
    push(var_path ? T::VarPath : T::Word, std::move(word));
    value_before = false;
    i = end;
  }
  return toks;
}

class Parser {
 public:
  Parser(std::vector<Token> toks, const Flagged& flagged)
      : toks_(std::move(toks)), flagged_(flagged) {
    for (std::size_t i = 0; i + 1 < toks_.size(); ++i)
      if (toks_[i].kind == T::Var && toks_[i + 1].kind == T::Assign)
        ++assign_counts_[lower(toks_[i].text)];
  }

  bool script() { return statements(false) && pos_ == toks_.size(); }

 private:
  const Token* peek(std::size_t ahead = 0) const {
    return pos_ + ahead < toks_.size() ? &toks_[pos_ + ahead] : nullptr;
  }
  bool is(T kind, std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t != nullptr && t->kind == kind;
  }
  bool enter() { return ++depth_ <= kMaxDepth; }
  void leave() { --depth_; }
  bool stage_ends() const {
    return pos_ >= toks_.size() || is(T::Pipe) || is(T::Sep) || is(T::RParen) || is(T::RBrace);
  }

  bool statements(bool nested) {
    if (!enter()) return false;
    while (true) {
      while (is(T::Sep)) ++pos_;
      if (pos_ >= toks_.size()) {
        if (nested) return false;
        leave();
        return true;
      }
      if (is(T::RBrace)) {
        if (!nested) return false;
        leave();
        return true;
      }
      bool ok = is(T::Var) && is(T::Assign, 1) ? assignment() : pipeline();
      if (!ok) return false;
      if (!(pos_ >= toks_.size() || is(T::RBrace) || is(T::Sep))) return false;
    }
  }

  bool block() {
    if (!is(T::LBrace)) return false;
    ++pos_;
    return statements(true) && eat();
  }

  bool eat() {
    if (!is(T::RBrace)) return false;
    ++pos_;
    return true;
  }

  bool assignment() {
    std::string name = lower(peek()->text);
    if (name.empty() || name.size() > 32 || !ascii_letter(static_cast<unsigned char>(name[0])) ||
        !std::all_of(name.begin(), name.end(),
                     [](char c) { return ident_char(static_cast<unsigned char>(c)); }) ||
        reserved(name))
      return false;
    bool path_var = false;
    const Token* value = peek(2);
    const Token* after = peek(3);
    if (assign_counts_[name] == 1 && value != nullptr &&
        (after == nullptr || after->kind == T::RBrace || after->kind == T::Sep)) {
      if (value->kind == T::Str || (value->kind == T::Word && !param_name(*value))) {
        path_var = text_ok(value->text) && path_guard::path_literal_ok(value->text);
      } else if (value->kind == T::Var) {
        std::string v = lower(value->text);
        path_var = env_name(v, false) || path_vars_.contains(v);
      }
    }
    pos_ += 2;
    if (!pipeline()) return false;
    defined_.insert(name);
    if (path_var) path_vars_.insert(name);
    return true;
  }

  bool pipeline() {
    if (!enter()) return false;
    std::size_t saved_index = stage_index_;
    bool saved_input = input_file_items_;
    stage_index_ = 0;
    if (!stage()) return false;
    while (is(T::Pipe)) {
      ++pos_;
      ++stage_index_;
      input_file_items_ = output_file_items_;
      if (!stage()) return false;
    }
    stage_index_ = saved_index;
    input_file_items_ = saved_input;
    leave();
    return true;
  }

  bool stage() {
    output_file_items_ = false;
    const Token* t = peek();
    if (t == nullptr) return false;
    if (t->kind == T::Word && !t->text.starts_with('-')) return command_stage();
    return expr();
  }

  bool command_stage() {
    const std::string& word = peek()->text;
    if (!text_ok(word)) return false;
    const Cmdlet* cmdlet = find_cmdlet(resolve_alias(lower(word)));
    ++pos_;
    if (cmdlet == nullptr) return false;
    if (cmdlet->name == "where-object") return where_object();
    if (cmdlet->name == "foreach-object") return foreach_object();
    if (cmdlet->first_stage && stage_index_ > 0) return false;

    const bool saved_registry = registry_text_refused_, saved_content = content_tested_,
               saved_wildcards = wildcards_ok_;
    const bool file_stage = cmdlet->file_stage != FileStage::No;
    const bool select_string = cmdlet->name == "select-string";
    registry_text_refused_ = file_stage;
    content_tested_ = cmdlet->file_stage == FileStage::ContentTested;
    bool pattern_named = false, picks_properties = false;
    std::size_t positionals = 0;
    while (!stage_ends()) {
      const Token& t = *peek();
      std::optional<std::string> name = t.kind == T::Word ? param_name(t) : std::nullopt;
      K kind;
      if (name) {
        auto it = std::find_if(cmdlet->params.begin(), cmdlet->params.end(),
                               [&](const Param& p) { return p.name == *name; });
        const Param* param = it != cmdlet->params.end() ? &*it : common_param(*name);
        if (param == nullptr) return false;
        ++pos_;
        if (select_string && *name == "pattern") pattern_named = true;
        if (*name == "property" || *name == "expandproperty") picks_properties = true;
        if (cmdlet->class_check && (*name == "class" || *name == "classname") && !cim_class_ok())
          return false;
        wildcards_ok_ = !file_stage || (select_string && *name == "pattern");
        kind = param->kind;
      } else {
        std::size_t slot = positionals + (pattern_named ? 1 : 0);
        if (slot >= cmdlet->positional.size()) return false;
        if (cmdlet->class_check && positionals == 0 && !cim_class_ok()) return false;
        wildcards_ok_ = !file_stage || (select_string && slot == 0);
        kind = cmdlet->positional[slot];
        ++positionals;
      }
      if (!value_of(kind)) return false;
    }
    registry_text_refused_ = saved_registry;
    content_tested_ = saved_content;
    wildcards_ok_ = saved_wildcards;
    switch (cmdlet->file_items) {
      case FileItems::Leaves:
        output_file_items_ = true;
        break;
      case FileItems::PassesOn:
        output_file_items_ = input_file_items_;
        break;
      case FileItems::SelectObject:
        output_file_items_ = positionals == 0 && !picks_properties && input_file_items_;
        break;
      case FileItems::Off:
        output_file_items_ = false;
        break;
    }
    return true;
  }

  bool where_object() {
    const Token* t = peek();
    if (t == nullptr) return false;
    if (t->kind == T::LBrace) {
      if (!block()) return false;
    } else if (t->kind == T::Word && lower(t->text) == "-filterscript") {
      ++pos_;
      if (!block()) return false;
    } else if (t->kind == T::Word && property_word(t->text)) {
      ++pos_;
      const Token* op = peek();
      if (op == nullptr || op->kind != T::Word || !in(kCompareOps, lower(op->text))) return false;
      ++pos_;
      const Token* v = peek();
      if (v == nullptr) return false;
      bool value_kind = (v->kind == T::Word && !param_name(*v)) || v->kind == T::Str ||
                        v->kind == T::Var || v->kind == T::Num;
      if (!value_kind || !arg_value(false)) return false;
    } else {
      return false;
    }
    if (!stage_ends()) return false;
    output_file_items_ = input_file_items_;
    return true;
  }

  static bool property_word(std::string_view w) {
    if (w.empty() || !(ascii_letter(static_cast<unsigned char>(w[0])) || w[0] == '_')) return false;
    return std::all_of(w.begin(), w.end(), [](char c) {
      return ident_char(static_cast<unsigned char>(c)) || c == '.';
    });
  }

  bool foreach_object() {
    std::size_t blocks = 0;
    while (true) {
      if (is(T::LBrace)) {
        if (!block()) return false;
      } else if (is(T::Word)) {
        std::string w = lower(peek()->text);
        if (w != "-begin" && w != "-process" && w != "-end") break;
        ++pos_;
        if (!block()) return false;
      } else {
        break;
      }
      ++blocks;
    }
    if (blocks == 0 || !stage_ends()) return false;
    output_file_items_ = false;
    return true;
  }

  bool cim_class_ok() const {
    const Token* t = peek();
    return t != nullptr && (t->kind == T::Word || t->kind == T::Str) &&
           cim_class_listed(lower(t->text));
  }

  // The parameter name of a word such as -Name; -5 and -1.5 are values.
  static std::optional<std::string> param_name(const Token& t) {
    if (t.kind != T::Word || t.text.size() < 2 || t.text[0] != '-') return std::nullopt;
    std::string_view rest = std::string_view(t.text).substr(1);
    if (decimal_number(rest)) return std::nullopt;
    return lower(rest);
  }

  template <class One>
  bool list_of(One one) {
    if (!one()) return false;
    while (is(T::Comma)) {
      ++pos_;
      if (!one()) return false;
    }
    return true;
  }

  bool value_of(K kind) {
    switch (kind) {
      case K::Switch:
        return true;
      case K::Value:
        return arg_value(false);
      case K::Values:
        return list_of([&] { return arg_value(false); });
      case K::Items:
        return list_of([&] {
          if (is(T::LBrace)) return block();
          if (is(T::AtBrace)) return primary_chain();
          return arg_value(false);
        });
      case K::ErrorAction: {
        const Token* t = peek();
        if (t == nullptr) return false;
        ++pos_;
        if (t->kind != T::Word) return false;
        std::string v = lower(t->text);
        return v == "stop" || v == "ignore" || v == "continue" || v == "silentlycontinue";
      }
      case K::Path:
        return arg_value(true);
      case K::Paths:
        return list_of([&] { return arg_value(true); });
      case K::Exprs:
        return list_of([&] { return expr(); });
    }
    return false;
  }

  bool arg_value(bool path) {
    const Token* t = peek();
    if (t == nullptr) return false;
    switch (t->kind) {
      case T::Word:
        if (param_name(*t)) return false;
        ++pos_;
        return literal_ok(t->text, path);
      case T::Str:
        ++pos_;
        return literal_ok(t->text, path);
      case T::Num:
        ++pos_;
        return true;
      case T::Var:
        ++pos_;
        return var_value(lower(t->text), path);
      default:
        return false;
    }
  }

  bool var_value(const std::string& name, bool path) {
    // File stages read contents or properties of what a variable names;
    // only literal text can be checked.
    if (registry_text_refused_) return false;
    if (name == "_" || name == "psitem") {
      if (is(T::Dot) && is(T::Word, 1)) {
        std::string member = lower(peek(1)->text);
        pos_ += 2;
        if (is(T::LParen) || is(T::Dot)) return false;
        if (!path) return true;
        return input_file_items_ &&
               (member == "name" || member == "fullname" || member == "directoryname");
      }
      return !path;
    }
    if (name == "true" || name == "false" || name == "null") return !path;
    if (name.starts_with("env:")) {
      if (!env_name(name, path)) return false;
      if (is(T::VarPath)) {
        if (!path) return false;
        const std::string& rest = peek()->text;
        ++pos_;
        std::string_view trimmed = rest;
        while (trimmed.starts_with('\\')) trimmed.remove_prefix(1);
        return path_guard::path_literal_ok(trimmed) && text_ok(rest);
      }
      return true;
    }
    if (name.find(':') != std::string::npos) return false;
    return path_vars_.contains(name);
  }

  bool literal_ok(const std::string& text, bool path) {
    if (!text_ok(text)) return false;
    if (path) {
      if (path_guard::net_like(text) || path_guard::device_name(text) ||
          path_guard::provider_prefix(text))
        return false;
      if (content_tested_ && !argv_policy::roots_off() &&
          !read_policy::content_read_allowed(text, true))
        return false;
    }
    return wildcards_ok_ || text.find_first_of("*?[") == std::string::npos;
  }

  bool text_ok(std::string_view text) const {
    if (text.starts_with("\\\\") || text.find("//") != std::string_view::npos ||
        path_guard::net_like(text) || (flagged_ && flagged_(text)))
      return false;
    if (registry_text_refused_) {
      std::string low = lower(text);
      if (low.starts_with("hk") || low.starts_with("registry::") ||
          low.find("hkey_") != std::string::npos)
        return false;
    }
    return true;
  }

  static bool is_operator(const Token& t) {
    return t.kind == T::Op || (t.kind == T::Word && in(kExprOps, lower(t.text)));
  }

  bool expr() {
    if (!enter()) return false;
    const std::size_t first = pos_;
    if (!unary()) return false;
    while (peek() != nullptr && is_operator(*peek())) {
      ++pos_;
      if (!unary()) return false;
    }
    // No path is built by concatenation and no format string follows -f:
    // either could make a text that no check has seen.
    bool plus = false;
    std::optional<std::size_t> format_at;
    for (std::size_t i = first; i < pos_; ++i) {
      const Token& t = toks_[i];
      if (t.kind == T::Op && t.text == "+") plus = true;
      if (!format_at && t.kind == T::Word && lower(t.text) == "-f") format_at = i;
    }
    for (std::size_t i = first; i < pos_; ++i) {
      const Token& t = toks_[i];
      if (t.kind != T::Str) continue;
      if (plus && t.text.find_first_of("./\\~") != std::string::npos) return false;
      if (format_at && i > *format_at) return false;
    }
    leave();
    return true;
  }

  bool unary() {
    while (const Token* t = peek()) {
      if ((t->kind == T::Op && t->text == "-") || (t->kind == T::Word && lower(t->text) == "-not"))
        ++pos_;
      else
        break;
    }
    const Token* t = peek();
    if (t != nullptr && t->kind == T::Word && t->text.starts_with('-') &&
        decimal_number(std::string_view(t->text).substr(1))) {
      ++pos_;
      return true;
    }
    return primary_chain();
  }

  bool primary_chain() {
    const Token* t = peek();
    if (t == nullptr) return false;
    switch (t->kind) {
      case T::Num:
        ++pos_;
        break;
      case T::Str:
        ++pos_;
        if (!text_ok(t->text)) return false;
        break;
      case T::Var: {
        ++pos_;
        std::string name = lower(t->text);
        bool ok = name == "_" || name == "psitem" || name == "true" || name == "false" ||
                  name == "null" || env_name(name, false) ||
                  (name.find(':') == std::string::npos && defined_.contains(name));
        if (!ok) return false;
        break;
      }
      case T::LParen:
        ++pos_;
        if (!pipeline() || !is(T::RParen)) return false;
        ++pos_;
        break;
      case T::LBracket:
        if (!type_literal()) return false;
        break;
      case T::AtBrace:
        if (!hashtable()) return false;
        break;
      default:
        return false;
    }
    while (is(T::Dot)) {
      ++pos_;
      if (!is(T::Word)) return false;
      std::string member = lower(peek()->text);
      ++pos_;
      if (is(T::LParen)) {
        if (!in(kMethods, member) || !args()) return false;
      }
    }
    return true;
  }

  bool type_literal() {
    ++pos_;  // "["
    if (!is(T::Word)) return false;
    std::string type = lower(peek()->text);
    ++pos_;
    if (!is(T::RBracket)) return false;
    ++pos_;
    if (!is(T::ColonColon)) return in(kCasts, type) && unary();
    ++pos_;
    if (!is(T::Word)) return false;
    std::string member = lower(peek()->text);
    ++pos_;
    static constexpr std::array<std::string_view, 9> kMath = {
        "abs", "min", "max", "pow", "sqrt", "round", "floor", "ceiling", "truncate"};
    static constexpr std::array<std::string_view, 6> kPath = {
        "combine",      "gettemppath",      "getfilename",
        "getextension", "getdirectoryname", "getfilenamewithoutextension"};
    if (type == "math") return in(kMath, member) && args();
    if (type == "path" || type == "io.path" || type == "system.io.path")
      return in(kPath, member) && args();
    if (type == "environment" || type == "system.environment") {
      if (member == "getfolderpath") return literal_arg(kFolderNames.begin(), kFolderNames.end());
      if (member == "getenvironmentvariable")
        return literal_arg(kEnvNames.begin(), kEnvNames.end());
      return member == "newline" || member == "username" || member == "machinename";
    }
    return false;
  }

  bool literal_arg(const std::string_view* begin, const std::string_view* end) {
    if (!is(T::LParen) || !is(T::Str, 1) || !is(T::RParen, 2)) return false;
    std::string value = lower(peek(1)->text);
    if (std::find(begin, end, value) == end) return false;
    pos_ += 3;
    return true;
  }

  bool args() {
    if (!is(T::LParen)) return false;
    ++pos_;
    if (is(T::RParen)) {
      ++pos_;
      return true;
    }
    if (!list_of([&] { return expr(); }) || !is(T::RParen)) return false;
    ++pos_;
    return true;
  }

  bool hashtable() {
    if (!enter()) return false;
    ++pos_;  // "@{"
    while (true) {
      while (is(T::Sep) || is(T::Comma)) ++pos_;
      const Token* t = peek();
      if (t == nullptr) return false;
      if (t->kind == T::RBrace) {
        ++pos_;
        leave();
        return true;
      }
      if (t->kind != T::Word || !is(T::Assign, 1)) return false;
      std::string key = lower(t->text);
      pos_ += 2;
      bool ok = key == "expression" || key == "e" ? block() : expr();
      if (!ok) return false;
    }
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t stage_index_ = 0;
  std::set<std::string> defined_;
  std::set<std::string> path_vars_;
  std::map<std::string, int> assign_counts_;
  const Flagged& flagged_;
  bool registry_text_refused_ = false;
  bool content_tested_ = false;
  bool wildcards_ok_ = true;
  bool input_file_items_ = false;
  bool output_file_items_ = false;
};

}  // namespace

bool read_only_script(std::string_view script, const Flagged& flagged) {
  if (script.size() > kMaxScriptBytes || text_norm::trim(script).empty() ||
      text_norm::has_invisible(script))
    return false;
  std::string text = text_norm::normalise(script);
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = text_norm::next_char(text, i);
    if (control_char(c)) return false;
    i += n;
  }
  text = strip_redirect(text, "2>&1");
  text = strip_redirect(text, "2>$null");
  auto toks = lex(text);
  if (!toks) return false;
  return Parser(std::move(*toks), flagged).script();
}

}  // namespace zarn::tools::ps_parse
