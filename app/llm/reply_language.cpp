/*
 * Chooses among English, Spanish and Chinese for a reply and words the instructions that pass the
 * choice on to the model. detect filters the message line by line down to prose, then judges the
 * joined remainder by script, Spanish signs and function words; decide_for_turn falls back from
 * that to the previous language and then to the interface language. system_note and append_to_turn
 * turn the resulting code into text. Thresholds live in a SetOnce, while the interface language is
 * a mutex-guarded string that can change at run time.
 */
#include "app/llm/reply_language.hpp"

#include <unicode/uchar.h>

#include <memory>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "app/llm/prompts.hpp"
#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/text/regex.hpp"

namespace zarn::agent::reply_language {
namespace {

// All three fields have the same type, so a swapped pair in an aggregate initializer still
// compiles; both places that build one must follow this order.
struct Settings {
  std::uint32_t min_words;
  std::uint32_t colon_min_words;
  std::uint32_t han_share_percent;
};

SetOnce<Settings> g_settings;

const Settings& settings() {
  return g_settings.get_or_init([] {
    return Settings{env::read_or_default(kMinWordsSetting),
                    env::read_or_default(kColonMinWordsSetting),
                    env::read_or_default(kHanSharePercentSetting)};
  });
}

std::shared_mutex g_interface_mutex;
std::string g_interface = "en";

const std::vector<std::unique_ptr<tools::regex::Regex>>& removal_patterns() {
  static const auto patterns = [] {
    std::vector<std::unique_ptr<tools::regex::Regex>> p;
    // Order matters: a whole link has to go before the bare-slash pattern, which would leave the
    // scheme and its colon behind for passes_shape to take for a label. The home-directory pattern
    // also precedes it, or the tilde would stay.
    for (std::string_view src :
         {R"re((?i)\b(?:https?|ftp|file)://[^\s<>'"`]+|\bwww\.[^\s<>'"`]+)re",
          R"re(\\\\[^\s'"<>`]+)re", R"re(\b[A-Za-z]:\\[^\s'"<>`|]*)re", R"re(~/[^\s'"<>`()]+)re",
          R"re(/[^\s'"<>`()]+)re"})
      p.push_back(std::make_unique<tools::regex::Regex>(src, "reply language pattern"));
    return p;
  }();
  return patterns;
}

// Decodes one code point at `i` and advances; invalid bytes read as U+FFFD.
char32_t next_cp(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. Zero marks a stray continuation
  // byte or an impossible lead.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      // Only one byte is skipped, so the byte that broke the sequence is still read on its own.
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: 0xC3 0xB1 gives 3, then 3 * 64 + 0x31 = 0xF1, which is
    // ñ.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

bool is_latin(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x24F);
}
bool is_han(char32_t c) { return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF); }
bool is_kana_hangul(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0xFF66 && c <= 0xFF9D) ||
         (c >= 0x1100 && c <= 0x11FF) || (c >= 0xAC00 && c <= 0xD7AF);
}
bool is_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out.push_back(next_cp(s, i));
  return out;
}

// Whitespace-separated tokens that hold at least one Latin letter.
std::size_t token_count(const std::u32string& s) {
  std::size_t n = 0;
  bool in_token = false, has_latin = false;
  for (char32_t c : s) {
    if (is_space(c)) {
      if (in_token && has_latin) ++n;
      in_token = has_latin = false;
    } else {
      in_token = true;
      has_latin = has_latin || is_latin(c);
    }
  }
  if (in_token && has_latin) ++n;
  return n;
}

// Maximal runs of Latin letters.
std::vector<std::u32string> latin_runs(const std::u32string& s) {
  std::vector<std::u32string> runs;
  std::u32string cur;
  for (char32_t c : s) {
    if (is_latin(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      runs.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) runs.push_back(std::move(cur));
  return runs;
}

std::u32string trim_start(const std::u32string& s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

// Steps f and g of a line: label lines and lines of settings or paths are
// not the user's prose.
bool passes_shape(const std::u32string& line, const Settings& st) {
  std::u32string t = line;
  auto trim_end = [&] {
    while (!t.empty() && is_space(t.back())) t.pop_back();
  };
  trim_end();
  // Closing colons and question marks go first, so a sentence that ends in "this:" is not measured
  // as a label by the loop below.
  while (!t.empty() && (t.back() == U':' || t.back() == U'?')) {
    t.pop_back();
    trim_end();
  }
  if (t.find_first_of(U"/=\\") != std::u32string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    auto colon = t.find(U':', start);
    if (colon == std::u32string::npos) break;
    if (token_count(t.substr(start, colon - start)) < st.colon_min_words) return false;
    start = colon + 1;
  }
  return true;
}

std::string label(std::string_view code) { return prompts::language_label(code); }

}  // namespace

std::optional<std::string> detect(std::string_view text) {
  const Settings& st = settings();
  std::string buffer;
  bool in_fence = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::u32string t = trim_start(decode(line));
    // A fence line toggles the state and is itself dropped; an unclosed fence hides the rest of
    // the message.
    if (t.starts_with(U"```")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence || t.starts_with(U">")) continue;

    std::string kept;
    std::size_t piece = 0, start = 0;
    for (;;) {
      auto tick = line.find('`', start);
      auto part = line.substr(
          start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
      // Even pieces lie outside backticks. After an unpaired backtick the rest of the line counts
      // as code.
      if (piece % 2 == 0) kept.append(part);
      if (tick == std::string_view::npos) break;
      start = tick + 1;
      ++piece;
    }
    // A space replaces each match, so the words on either side do not merge into one.
    for (const auto& p : removal_patterns()) kept = tools::regex::replace_all(*p, kept, " ");

    const std::u32string cps = decode(kept);
    bool has_han = false;
    for (char32_t c : cps) has_han = has_han || is_han(c);
    // Lines with Han skip both checks, because Chinese is written without spaces and token_count
    // counts only tokens with Latin letters.
    if (!has_han) {
      if (token_count(cps) < st.min_words) continue;
      if (!passes_shape(cps, st)) continue;
    }
    buffer.append(kept);
    buffer.push_back('\n');
  }

  if (env::trim_unicode_space(buffer).empty()) return std::nullopt;
  const std::u32string all = decode(buffer);
  std::uint64_t han = 0, kana = 0;
  for (char32_t c : all) {
    if (is_han(c)) ++han;
    if (is_kana_hangul(c)) ++kana;
  }
  // Japanese and Korean are not among the reply languages, so a text with more of their letters
  // than Han gives no verdict.
  if (kana > han) return std::nullopt;
  const auto runs = latin_runs(all);
  const std::uint64_t words = runs.size();
  // One Latin run weighs as much as two Han characters. Five Han and "wifi" at 25 percent give 500
  // >= (5 + 2) * 25 = 175, so "zh".
  if (han > 0 && han * 100 >= (han + 2 * words) * st.han_share_percent) return "zh";
  if (words < st.min_words) return std::nullopt;

  std::u32string lowered;
  for (char32_t c : all)
    lowered.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  // One such sign settles it. Lowercasing first lets "ÁRBOL" match through á.
  for (char32_t sign : std::u32string(U"¿¡áéíñóú"))
    if (lowered.find(sign) != std::u32string::npos) return "es";
  static const std::set<std::u32string> kFunctionWords = {
      U"y",  U"el",  U"la",  U"de",  U"en",  U"mi",  U"un",  U"es",
      U"se", U"los", U"las", U"que", U"por", U"mis", U"una", U"para"};
  std::set<std::u32string> seen;
  for (auto& w : latin_runs(lowered))
    if (kFunctionWords.count(w)) seen.insert(w);
  // Two different words are needed, and repeats count once: "la impresora no funciona desde ayer"
  // has only "la" and falls to "en", as does other Latin-script text without these marks.
  return seen.size() >= 2 ? "es" : "en";
}

std::string decide_for_turn(std::string_view message, bool confirmation,
                            std::optional<std::string_view> previous,
                            std::optional<std::string_view> interface) {
  // A confirmation is judged as empty text, so its wording cannot switch the language and the
  // previous one is tried next.
  if (auto found = detect(confirmation ? std::string_view() : message)) return *found;
  if (previous && (*previous == "zh" || *previous == "en" || *previous == "es"))
    return std::string(*previous);
  return normalized_interface(interface);
}

std::string normalized_interface(std::optional<std::string_view> code) {
  if (!code) return "en";
  // Everything from the first hyphen or underscore on is cut, then outer spaces and ASCII capitals
  // go: " ZH_tw" becomes "zh".
  std::string_view primary = code->substr(0, code->find_first_of("-_"));
  primary = env::trim_unicode_space(primary);
  std::string lower(primary);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "zh" || lower == "es") return lower;
  return "en";
}

std::string system_note(std::string_view reply, bool confirmation,
                        std::optional<std::string_view> interface) {
  constexpr std::string_view kTail =
      "plans, steps, findings, the situation line and anything you say after a tool result or a "
      "skipped step, even if the interface, earlier turns or tool output use another language.";
  const std::string l = label(reply);
  const std::string normalized = normalized_interface(interface);
  const std::string i = label(normalized);
  std::string first =
      confirmation
          ? fmt::format("Reply in {}: {}", l, kTail)
          : fmt::format(
                "The user's latest message is written in {}. Write this entire reply in {}: {}", l,
                l, kTail);
  // The reason follows the interface language, not the reply; the wording with "Only" marks the
  // exception when the two differ.
  std::string reason =
      reply == normalized
          ? fmt::format("The `reason` of a tool call that needs approval is in {}.", i)
          : fmt::format("Only the `reason` of a tool call that needs approval stays in {}.", i);
  return "\n\n## Reply language for this turn\n" + first + " " + reason;
}

void append_to_turn(std::vector<llm_client::Message>& messages, std::string_view reply,
                    bool confirmation) {
  using namespace llm_client;
  const std::string l = label(reply);
  const std::string note = confirmation
                               ? fmt::format("(Reply in {}.)", l)
                               : fmt::format("(This message is written in {}. Reply in {}.)", l, l);
  // Searches from the end for a user message without tool results, since those carry tool output
  // under the same role. With none found the list stays as it was.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    if (auto* blocks = std::get_if<Blocks>(&it->content)) {
      bool tool_results = false;
      for (const auto& b : *blocks)
        tool_results = tool_results || std::holds_alternative<ToolResultBlock>(b);
      if (tool_results) continue;
      blocks->push_back(TextBlock{note});
    } else {
      std::string text = std::move(std::get<std::string>(it->content));
      it->content = Blocks{TextBlock{std::move(text)}, TextBlock{note}};
    }
    return;
  }
}

void set_current_interface(std::optional<std::string_view> code) {
  std::unique_lock lock(g_interface_mutex);
  g_interface = normalized_interface(code);
}

std::string current_interface() {
  std::shared_lock lock(g_interface_mutex);
  // A copy is made under the lock, so a later set_current_interface cannot change what the caller
  // holds.
  return g_interface;
}

std::expected<void, std::string> init_settings(const env::Lookup& lookup) {
  auto min_words = env::read_setting(lookup, kMinWordsSetting);
  if (!min_words) return std::unexpected(min_words.error());
  auto han = env::read_setting(lookup, kHanSharePercentSetting);
  if (!han) return std::unexpected(han.error());
  auto colon = env::read_setting(lookup, kColonMinWordsSetting);
  if (!colon) return std::unexpected(colon.error());
  g_settings.set(Settings{*min_words, *colon, *han});
  return {};
}

}  // namespace zarn::agent::reply_language
