/*
 * Judges, writes and joins the short sentences that explain a tool call to the user in English,
 * Chinese or Spanish. Text is decoded into code points first, so limits and character classes work
 * on characters rather than bytes. fallback_reason picks a sentence by tool name and fills it from
 * the JSON input through param, shorten and base_name, with other_tool as the last resort.
 * unusable_reason and join_reason_and_note share the decoding helpers but normalise differently:
 * the first strips marks at both ends, the second only at the end.
 */
#include "app/agent/approval_reason.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::agent::approval_reason {
namespace {

namespace tn = tools::text_norm;
using tn::append_utf8;

// Holds one sentence in three languages. When used as a format string, each translation must take
// the same arguments in the same order, because the caller passes a single argument list for
// whichever is picked.
struct Texts {
  std::string_view en, zh, es;
  std::string_view pick(Language l) const {
    return l == Language::Chinese ? zh : l == Language::Spanish ? es : en;
  }
};

std::string_view trash_word(Language l) { return Texts{"Trash", "废纸篓", "Papelera"}.pick(l); }

// Decodes UTF-8 into one element per code point, so size() on the result is a character count: "字"
// gives 1 although it takes three bytes.
std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = tn::next_char(text, pos);
    out.push_back(c.cp);
    pos += c.len;
  }
  return out;
}

// Encodes the half-open range from..to back into UTF-8; equal bounds give an empty string.
std::string text_of(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) append_utf8(out, chars[i]);
  return out;
}

// Strings come out without JSON quotes, while numbers, arrays and objects keep their JSON form:
// "x" shows as x, [1,2] as [1,2].
std::string value_text(const json::Value& v) {
  return v.is_string() ? v.get<std::string>() : json::dump(v);
}

std::string other_tool(std::string_view name, const json::Value& input, Language l) {
  std::vector<std::string> details;
  if (input.is_object()) {
    // The limit counts details already kept, not keys visited, so a skipped key does not use up
    // one of the four places.
    for (auto it = input.begin(); it != input.end() && details.size() < 4; ++it) {
      const std::string& key = it.key();
      if (key == "reason" || key.starts_with("__")) continue;
      details.push_back(fmt::format("{}: {}", key, shorten(value_text(it.value()), 60)));
    }
  }
  if (details.empty()) {
    // The format string is chosen at run time, so fmt cannot check it while compiling. A
    // translation that asks for more arguments than are passed would throw here.
    return fmt::format(
        fmt::runtime(
            Texts{"Run the action '{}'.", "执行操作“{}”。", "Ejecutar la acción '{}'."}.pick(l)),
        name);
  }
  return fmt::format(fmt::runtime(Texts{"Run the action '{}' ({}).", "执行操作“{}”（{}）。",
                                        "Ejecutar la acción '{}' ({})."}
                                      .pick(l)),
                     name, fmt::join(details, ", "));
}

// The slash lies inside the first range, 0x21 to 0x2F, and so has to be excluded by name. A path
// such as "/usr/local/bin" therefore keeps its leading slash when end marks are stripped.
bool is_ascii_punct_but_slash(char32_t c) {
  return c < 0x80 && c != U'/' &&
         ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
          (c >= 0x7B && c <= 0x7E));
}

// Adds the full-width and ideographic counterparts of common marks to the ASCII set. Spaces are
// not included; unusable_reason trims them before it strips marks.
bool is_end_mark(char32_t c) {
  if (is_ascii_punct_but_slash(c)) return true;
  switch (c) {
    case U'\uFF01':
    case U'\uFF0C':
    case U'\uFF1A':
    case U'\uFF1B':
    case U'\uFF1F':
    case U'\u3001':
    case U'\u3002':
      return true;
    default:
      return false;
  }
}

// Covers CJK ideographs, kana and Hangul syllables. These scripts can run on without spaces, so
// unusable_reason counts each such character as a unit of its own.
bool is_ideographic(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}

// The apostrophe counts as part of a word, which keeps "we'll" in one piece. Outside ASCII, ICU
// decides. It also calls ideographs alphabetic, so callers must test is_ideographic first or a
// whole Chinese sentence would become one word.
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U'\'';
  }
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Compared with the entire normalised reason, so entries must be lower case and carry no mark at
// either end that is_end_mark would strip.
constexpr std::array<std::string_view, 29> kPlaceholders = {"reason",
                                                            "reason here",
                                                            "your reason",
                                                            "the reason",
                                                            "n/a",
                                                            "na",
                                                            "none",
                                                            "null",
                                                            "nil",
                                                            "undefined",
                                                            "action approved",
                                                            "approved",
                                                            "approve",
                                                            "test",
                                                            "testing",
                                                            "ok",
                                                            "yes",
                                                            "...",
                                                            "razon",
                                                            "razón",
                                                            "原因",
                                                            "理由",
                                                            "无",
                                                            "无原因",
                                                            "略",
                                                            "测试",
                                                            "同意",
                                                            "已批准",
                                                            "操作已批准"};

// Searched as substrings, since these scripts give no dependable word breaks. Keep the array size
// equal to the number of entries: a spare slot would be an empty view, which is found in every
// string and would reject every reason.
constexpr std::array<std::string_view, 8> kPlaceholderParts = {
    "占位符", "占位", "待定", "待办", "待填", "プレースホルダー", "자리표시자", "미정"};

constexpr std::array<std::string_view, 8> kPlaceholderWords = {
    "tbd", "xxx", "todo", "placeholder", "pendiente", "marcador", "lorem", "ipsum"};

// The form in which a reason and a note are compared.
std::string comparison_form(std::string_view text) {
  // Drops closing marks and spaces from the end only, then lowers the case: "the LOG file!"
  // becomes "the log file". Marks inside the text stay and still count in the comparison.
  auto chars = chars_of(text);
  std::size_t end = chars.size();
  auto trailing = [](char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' ||
           c == U'\uFF1F' || c == U'\u2026' || c == U' ';
  };
  while (end > 0 && trailing(chars[end - 1])) --end;
  return tn::to_lower(text_of(chars, 0, end));
}

// Spans CJK punctuation, kana, ideographs and full-width forms. Hangul syllables lie outside both
// ranges, so Korean text is joined with an ASCII full stop and a space.
bool is_wide(char32_t c) { return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF); }

// Marks after which no full stop is added. A comma is not among them, so a reason ending in one
// still gets a full stop.
bool is_closing_mark(char32_t c) {
  switch (c) {
    case U'.':
    case U'!':
    case U'?':
    case U':':
    case U')':
    case U'\u2026':
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF1F':
    case U'\uFF1A':
    case U'\uFF09':
      return true;
    default:
      return false;
  }
}

}  // namespace

Language language_of(std::optional<std::string_view> tag) {
  if (!tag) return Language::English;
  // Without a separator find_first_of returns npos and substr takes the whole tag. The comparison
  // is exact, so "zho" and "ZH" both end up English.
  const auto cut = tag->find_first_of("-_");
  const std::string_view primary = tag->substr(0, cut);
  if (primary == "zh") return Language::Chinese;
  if (primary == "es") return Language::Spanish;
  return Language::English;
}

// A missing key, a value of another type, an empty string and an input that is not an object all
// give nullopt, so callers need just one default for every case.
std::optional<std::string> param(const json::Value& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::string shorten(std::string_view text, std::size_t max_chars) {
  auto chars = chars_of(text);
  // Each control character is swapped for one space, so the count below is unaffected and a
  // command with line breaks shows on a single line.
  for (auto& c : chars) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
  }
  if (chars.size() <= max_chars) return text_of(chars, 0, chars.size());
  // The three dots count towards the limit: 200 characters with a limit of 160 become 157 plus
  // "...". For a limit below 3 nothing is kept and just the dots remain.
  const std::size_t keep = max_chars >= 3 ? max_chars - 3 : 0;
  return text_of(chars, 0, keep) + "...";
}

std::string base_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // The loop runs one step past the end so that the final segment is closed as well. Empty
  // segments never replace the last one found: "/var/log/" gives "log", and "/" gives no segment,
  // so the whole path is returned.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) last = path.substr(start, i - start);
      start = i + 1;
    }
  }
  return std::string(last.empty() ? path : last);
}

std::string fallback_reason(std::string_view tool_name, const json::Value& input,
                            std::optional<std::string_view> tag) {
  const Language l = language_of(tag);
  // Picks the translation and fills it by position. This suits only sentences whose arguments come
  // in the same order in all three languages; the others use a switch below.
  auto format = [&](Texts texts, auto&&... values) {
    return fmt::format(fmt::runtime(texts.pick(l)), values...);
  };
  if (tool_name == "shell_run") {
    auto command = shorten(param(input, "command").value_or("(none)"), 160);
    return format({"Run this command: {}", "运行这条命令：{}", "Ejecutar este comando: {}"},
                  command);
  }
  if (tool_name == "write_secret") {
    return std::string(Texts{"Save the value you entered to a settings file.",
                             "把你输入的值保存到设置文件。",
                             "Guardar el valor que escribiste en un archivo de ajustes."}
                           .pick(l));
  }
  if (tool_name == "move_to_trash") {
    // An array under "paths" takes precedence over "path", even when empty, which then reads as 0
    // items. Any other type there is ignored and "path" is tried next.
    const json::Value* paths = nullptr;
    if (input.is_object() && input.contains("paths") && input["paths"].is_array())
      paths = &input["paths"];
    if (paths != nullptr) {
      return format({"Move {} items to the {}. You can put them back.",
                     "把 {} 个项目移到{}。之后可以放回去。",
                     "Mover {} elementos a la {}. Se pueden devolver a su sitio."},
                    paths->size(), trash_word(l));
    }
    if (auto path = param(input, "path")) {
      return format({"Move '{}' to the {}. You can put it back.", "把“{}”移到{}。之后可以放回去。",
                     "Mover '{}' a la {}. Se puede devolver a su sitio."},
                    base_name(*path), trash_word(l));
    }
    return format(
        {"Move one item to the {}. You can put it back.", "把一个项目移到{}。之后可以放回去。",
         "Mover un elemento a la {}. Se puede devolver a su sitio."},
        trash_word(l));
  }
  if (tool_name == "mac_read_file") {
    auto path = param(input, "path");
    auto name = shorten(path ? base_name(*path) : std::string("a file"), 80);
    return format(
        {"Read the file '{}'. Nothing will be changed.", "读取文件“{}”。不会改动任何东西。",
         "Leer el archivo '{}'. No se cambiará nada."},
        name);
  }
  if (tool_name == "mac_move_file") {
    // Only the exact string "copy" counts as a copy. A missing operation or "Copy" is described as
    // a move.
    const bool copy = param(input, "operation") == std::optional<std::string>("copy");
    auto source = shorten(param(input, "source").value_or("?"), 80);
    auto destination = shorten(param(input, "destination").value_or("?"), 80);
    // The verb is itself a translated argument, so each language has its own call. English leaves
    // the switch and uses the return after it.
    switch (l) {
      case Language::Chinese:
        return fmt::format("把“{}”{}到“{}”。", source, copy ? "复制" : "移动", destination);
      case Language::Spanish:
        return fmt::format("{} '{}' a '{}'.", copy ? "Copiar" : "Mover", source, destination);
      case Language::English:
        break;
    }
    return fmt::format("{} '{}' to '{}'.", copy ? "Copy" : "Move", source, destination);
  }
  if (tool_name == "write_knowledge") {
    auto name = shorten(param(input, "filename").value_or("a note"), 60);
    return format(
        {"Save a note named '{}'.", "保存一条名为“{}”的笔记。", "Guardar una nota llamada '{}'."},
        name);
  }
  if (tool_name == "mac_clear_caches") {
    return std::string(
        Texts{"Move the biggest cache items (up to 50, each 1 MB or more) to the Trash. You can "
              "put each one back.",
              "把最大的缓存项（最多 50 个，每个至少 1 MB）移到废纸篓。每一项都可以放回去。",
              "Mover los elementos de caché más grandes (hasta 50, de 1 MB o más) a la Papelera. "
              "Cada uno se puede devolver."}
            .pick(l));
  }
  if (tool_name == "mac_kill_process") {
    // The value is shown as JSON: 42 prints as 42, while the string "42" keeps its quotes. A
    // missing pid prints as a question mark.
    std::string pid = "?";
    if (input.is_object() && input.contains("pid")) pid = json::dump(input["pid"]);
    return format({"Stop the program with process number {}.", "停止进程号为 {} 的程序。",
                   "Detener el programa con número de proceso {}."},
                  pid);
  }
  if (tool_name == "mac_clear_app_cache") {
    auto app = param(input, "app_name").value_or("this app");
    // Chinese names the app before the cache and Spanish the cache before the app, so one shared
    // argument list would not fit.
    switch (l) {
      case Language::Chinese:
        return fmt::format("把“{}”的{}移到{}。之后可以放回去。", app, "缓存", trash_word(l));
      case Language::Spanish:
        return fmt::format("Mover {} de '{}' a la {}. Se puede devolver a su sitio.", "la caché",
                           app, trash_word(l));
      case Language::English:
        break;
    }
    return fmt::format("Move the {} for '{}' to the {}. You can put it back.", "cache", app,
                       trash_word(l));
  }
  if (tool_name == "mac_cancel_print_jobs") {
    return std::string(Texts{"Cancel the waiting print jobs.", "取消正在排队的打印任务。",
                             "Cancelar los trabajos de impresión en espera."}
                           .pick(l));
  }
  return other_tool(tool_name, input, l);
}

bool unusable_reason(std::string_view reason) {
  // 1. Normalise.
  auto chars = chars_of(tn::to_lower(tn::trim(reason)));
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_end_mark(chars[begin])) ++begin;
  while (end > begin && is_end_mark(chars[end - 1])) --end;
  // 2. Empty.
  if (begin == end) return true;
  // Lower case and free of end marks: "  N/A.  " arrives here as "n/a". Marks between words are
  // still present.
  const std::string normal = text_of(chars, begin, end);
  // 3. A listed placeholder.
  for (auto p : kPlaceholders) {
    if (normal == p) return true;
  }
  // 4. A placeholder word anywhere.
  for (auto p : kPlaceholderParts) {
    if (normal.find(p) != std::string::npos) return true;
  }
  // 5. Units: words and single ideographs.
  std::vector<std::string> words;
  std::string word;
  std::size_t units = 0;
  bool ideographic = false;
  // Closes the word being collected, if there is one, so several separators in a row add no units.
  // clear() is needed because a moved-from string has no specified content.
  auto end_word = [&] {
    if (!word.empty()) {
      ++units;
      words.push_back(std::move(word));
      word.clear();
    }
  };
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = chars[i];
    // An ideograph ends any word in progress, so mixed text splits where the script changes:
    // "wifi设置" counts as one word and two ideographs.
    if (is_ideographic(c)) {
      end_word();
      ++units;
      ideographic = true;
    } else if (is_word_char(c)) {
      append_utf8(word, c);
    } else {
      end_word();
    }
  }
  end_word();
  // A single ideograph raises the minimum from 3 to 6 for the whole reason. "check disk" has 2
  // units and fails, "查看磁盘" has 4 and fails, and "查看磁盘空间使用情况" has 10 and passes.
  if (units < (ideographic ? 6u : 3u)) return true;
  // 6. A placeholder among the words.
  for (const auto& w : words) {
    for (auto p : kPlaceholderWords) {
      if (w == p) return true;
    }
  }
  return false;
}

std::string join_reason_and_note(std::string_view reason, std::string_view note) {
  const std::string_view r = tn::trim(reason);
  const std::string_view n = tn::trim(note);
  if (n.empty()) return std::string(r);
  if (r.empty()) return std::string(n);
  // The comparison forms serve only to detect overlap; the result is built from the trimmed
  // originals, with their case and marks kept.
  const std::string rc = comparison_form(r);
  const std::string nc = comparison_form(n);
  // A note made up only of closing marks has an empty comparison form, which is found in any
  // reason, so the reason is returned alone.
  if (rc.find(nc) != std::string::npos) return std::string(r);
  // The reason gives way to a note that contains it only from 12 characters up. "check disk" has
  // 10, so it is kept and the note is added after it.
  if (chars_of(rc).size() >= 12 && nc.find(rc) != std::string::npos) return std::string(n);
  std::string out(r);
  const auto r_chars = chars_of(r);
  // Both texts are known to be non-empty here, which back() and the later look at the note's first
  // character rely on.
  char32_t last = r_chars.back();
  if (!is_closing_mark(last)) {
    if (is_wide(last)) {
      out += "。";
      // last follows the mark just added, so the spacing test below sees how the text really ends.
      last = U'\u3002';
    } else {
      out += ".";
      last = U'.';
    }
  }
  const char32_t first = tn::next_char(n, 0).cp;
  // The space is left out only when both sides are wide: "读取日志。" runs straight into "不会改动。" but is
  // separated from "Nothing changes."
  if (!(is_wide(last) && is_wide(first))) out += ' ';
  out += n;
  return out;
}

}  // namespace zarn::agent::approval_reason
