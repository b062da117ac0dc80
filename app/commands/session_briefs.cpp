/*
 * Builds the two texts that carry an earlier session into a new one, with the filters that take
 * credentials out of them. The handoff brief begins with a fixed header and hands five groups of
 * shortened items to one section writer, which appends each within a byte budget. Three filters
 * feed it: known secret values are replaced, text that looks like a credential assignment is
 * dropped, and cards and pending steps are read through a list of permitted keys. The recovery
 * brief goes its own way, listing changes in the order given and relying on the general masker. No
 * state is kept between calls.
 */
#include "app/commands/session_briefs.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::commands::session {
namespace {

namespace tn = tools::text_norm;
using safety::journal::JournalEntry;
using safety::journal::MessageRecord;

// Compared with a whole lower-cased word, so entries must be lower case, and "my_password" does
// not match "password".
constexpr std::array<std::string_view, 14> kCredentialWords = {
    "pwd",          "token",         "passwd",        "secret",       "apikey",
    "cookie",       "api_key",       "password",      "auth_token",   "set_cookie",
    "access_token", "client_secret", "refresh_token", "authorization"};

// Matched exactly, case included, hence the two spellings of some keys. A key that is absent, such
// as action or secure_input, hides everything below it, so adding one exposes its strings to the
// handoff.
constexpr std::array<std::string_view, 20> kSafeKeys = {
    "goal", "summary",  "message",     "facts",       "next_step",     "nextStep",    "situation",
    "plan", "progress", "steps",       "label",       "value",         "tone",        "step",
    "sub",  "findings", "diagnostics", "description", "pending_steps", "pendingSteps"};

// Goes in as the first pending item even when no step was found, so the section is never empty.
constexpr std::string_view kPendingFirst =
    "Pending plans or actions require fresh review and authorization.";
constexpr std::string_view kImagesNote = " [Historical images are not included in this handoff.]";
constexpr std::string_view kClipMark = " [excerpt clipped]";

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits at every "," and ";".
std::vector<std::string_view> pieces_of(std::string_view line) {
  // The views point into `line` and must not outlive its text. Empty pieces are kept: "a,,b" gives
  // three.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ',' || line[i] == ';') {
      out.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// One matching piece condemns the whole text. Splitting first matters because the check looks only
// at the first "=" or ":" of a piece.
bool holds_assignment(std::string_view text) {
  return std::ranges::any_of(pieces_of(text), obvious_credential_assignment);
}

// The last word of `text` split at Unicode white space.
std::string_view last_word(std::string_view text) {
  std::string_view last;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    auto c = tn::next_char(text, pos);
    if (tn::is_white_space(c.cp)) {
      if (start != std::string_view::npos) last = text.substr(start, pos - start);
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += c.len;
  }
  if (start != std::string_view::npos) last = text.substr(start);
  return last;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

std::optional<json::Value> parse_document(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::LastWins);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string target_text(const tools::ChangeTarget& target) {
  using T = tools::ChangeTarget;
  return std::visit(
      [](const auto& t) -> std::string {
        using V = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<V, T::File> || std::is_same_v<V, T::Dir>) {
          return t.path;
        } else if constexpr (std::is_same_v<V, T::Service>) {
          return t.name;
        } else if constexpr (std::is_same_v<V, T::Process>) {
          return fmt::format("{} ({})", t.name, t.pid);
        } else if constexpr (std::is_same_v<V, T::Setting>) {
          return fmt::format("{} > {}", t.domain, t.key);
        } else if constexpr (std::is_same_v<V, T::Command>) {
          return t.command;
        } else {
          // The remaining alternative. A type added to the variant without a `printer` member
          // fails to compile here and needs its own branch.
          return t.printer;
        }
      },
      target.value);
}

}  // namespace

std::string fit_to_bytes(std::string_view text, std::size_t max_bytes) {
  return std::string(tools::text::truncate_at_char_boundary(text, max_bytes));
}

std::string redact_historical_secrets(std::string_view text, const SecretPairs& secrets) {
  std::string out(text);
  for (const auto& [name, value] : secrets) {
    // An empty value would match at once without moving `pos`, and the inner loop would never end.
    if (value.empty()) continue;
    std::string next;
    std::size_t pos = 0;
    for (auto at = out.find(value); at != std::string::npos; at = out.find(value, pos)) {
      next.append(out, pos, at - pos);
      next += "[redacted]";
      // The search resumes behind the match, so the inserted marker is not scanned again for the
      // same value.
      pos = at + value.size();
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

bool obvious_credential_assignment(std::string_view piece) {
  const std::string_view t = tn::trim(piece);
  std::string low(t);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // These schemes need no "=" or ":". The space is part of the test and `t` is trimmed, so
  // "bearer" alone does not count.
  if (low.starts_with("bearer ") || low.starts_with("basic ")) return true;
  const auto at = low.find_first_of("=:");
  if (at == std::string::npos) return false;
  if (tn::trim(std::string_view(low).substr(at + 1)).empty()) return false;
  // The key is the text before the first sign. Stripping its ends removes the quotes of a JSON
  // key, and then the last word decides: "my api_key = 123" matches through api_key.
  std::string_view key = tn::trim(std::string_view(low).substr(0, at));
  while (!key.empty() && !is_ascii_word_char(key.front())) key.remove_prefix(1);
  while (!key.empty() && !is_ascii_word_char(key.back())) key.remove_suffix(1);
  const std::string_view word = last_word(key);
  if (word.empty()) return false;
  return std::ranges::find(kCredentialWords, word) != kCredentialWords.end();
}

std::string omit_obvious_credential_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a carriage return in front of a line feed belongs to the line ending; one at the very
    // end of the text stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!holds_assignment(line)) kept.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fmt::format("{}", fmt::join(kept, "\n"));
}

// Walks depth first and appends the leaf texts. Members come in key order, not document order, so
// findings precede situation. A scalar is not checked against the keys itself: the member that led
// to it was.
void collect_safe_diagnostic_fields(const json::Value& value, std::vector<std::string>& out) {
  switch (value.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
    case json::Value::value_t::binary:
      return;
    case json::Value::value_t::boolean:
      out.push_back(value.get<bool>() ? "true" : "false");
      return;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      out.push_back(json::dump(value));
      return;
    case json::Value::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (tn::trim(s).empty() || holds_assignment(s)) return;
      out.push_back(s);
      return;
    }
    case json::Value::value_t::array:
      for (const auto& element : value) collect_safe_diagnostic_fields(element, out);
      return;
    case json::Value::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (std::ranges::find(kSafeKeys, key) != kSafeKeys.end()) {
          // These two are entered only when they hold a container: {"data":"x"} yields nothing,
          // {"data":["a","b"]} yields both strings. Objects inside are filtered by key again.
          collect_safe_diagnostic_fields(it.value(), out);
        } else if ((key == "payload" || key == "data") &&
                   (it.value().is_array() || it.value().is_object())) {
          collect_safe_diagnostic_fields(it.value(), out);
        }
      }
      return;
  }
}

void push_handoff_section(std::string& brief, std::string_view heading,
                          std::vector<std::string> items, std::size_t budget) {
  // The size check also protects the subtraction below, which would wrap around to a huge limit
  // once the brief is past the bound.
  if (items.empty() || brief.size() >= kBriefMaxBytes) return;
  std::string section = fmt::format("\n\n## {}\n", heading);
  const std::size_t limit = std::min(budget, kBriefMaxBytes - brief.size());
  for (const auto& item : items) {
    const std::string line = fmt::format("- {}\n", item);
    if (section.size() >= limit) break;
    const std::size_t left = limit - section.size();
    if (line.size() > left) {
      // A cut line loses its line feed. The next section opens with two, so its heading still
      // starts on its own line.
      section += fit_to_bytes(line, left);
      break;
    }
    section += line;
  }
  // Appended even when no item fitted, so a heading can carry the brief slightly past the bound.
  brief += section;
}

// The section budgets add up to 5300 bytes, which leaves room for the header under the 6000-byte
// bound; a larger budget can starve the sections after it. Message order matters: the goal is the
// first eligible user message in the vector and pending steps are taken from its end, whereas
// recent facts are sorted here.
std::string build_context_handoff(const std::vector<MessageRecord>& messages,
                                  const std::vector<JournalEntry>& changes,
                                  const ToolResultRefs& refs, const SecretPairs& secrets) {
  auto redact = [&](std::string_view text) { return redact_historical_secrets(text, secrets); };
  std::string brief(kHandoffHeader);

  // Recorded actions, newest first.
  {
    std::vector<const JournalEntry*> order;
    for (const auto& c : changes) order.push_back(&c);
    std::ranges::stable_sort(order, [](const JournalEntry* a, const JournalEntry* b) {
      if (a->timestamp != b->timestamp) return a->timestamp > b->timestamp;
      return a->id > b->id;
    });
    std::vector<std::string> items;
    for (std::size_t i = 0; i < order.size() && i < 10; ++i) {
      const auto& c = *order[i];
      // The description is redacted before its cut, since a secret split at byte 100 would no
      // longer match. The outer pass covers the id and the tool name.
      items.push_back(redact(fmt::format("change reference {}; action {}; {}", c.id, c.tool_name,
                                         fit_to_bytes(redact(c.description), 100))));
    }
    push_handoff_section(brief, "Recorded actions", std::move(items), 1200);
  }

  // Pending steps.
  {
    std::vector<std::string> entries;
    for (const auto& m : messages) {
      if (m.role != "assistant" || m.action_confirmation) continue;
      auto parsed = parse_document(m.content);
      if (!parsed || !parsed->is_object()) continue;
      std::vector<std::string> texts;
      for (std::string_view key : {"pending_steps", "pendingSteps", "next_step", "nextStep"}) {
        auto it = parsed->find(std::string(key));
        if (it != parsed->end()) collect_safe_diagnostic_fields(*it, texts);
      }
      if (!texts.empty()) entries.push_back(join(texts, "; "));
    }
    std::vector<std::string> items{std::string(kPendingFirst)};
    // Counts back from the end: of five entries it takes 4, 3 and 2. With the heading and the
    // fixed line they need at most 635 bytes, so the budget cuts none.
    for (std::size_t i = 0; i < 3 && i < entries.size(); ++i) {
      items.push_back(fit_to_bytes(redact(entries[entries.size() - 1 - i]), 180));
    }
    push_handoff_section(brief, "Pending steps", std::move(items), 700);
  }

  // Archived tool results.
  {
    std::vector<std::string> items;
    // Only the budget limits this list, so the refs that come first are the ones that survive.
    for (const auto& [id, tool] : refs) {
      items.push_back(fmt::format(
          "{}: resultId {}; retrieve bounded excerpts with read_tool_result", redact(tool), id));
    }
    push_handoff_section(brief, "Available historical tool results", std::move(items), 1100);
  }

  // The original goal.
  for (const auto& m : messages) {
    if (m.role != "user" || m.action_confirmation) continue;
    // A redacted line such as "password: [redacted]" still reads as an assignment, so the line
    // filter drops it whole.
    push_handoff_section(brief, "Original user goal (quoted historical data)",
                         {fit_to_bytes(omit_obvious_credential_lines(redact(m.content)), 420)},
                         500);
    break;
  }

  // Recent facts: the five newest, newest first.
  {
    std::vector<const MessageRecord*> order;
    for (const auto& m : messages) {
      if ((m.role == "user" || m.role == "assistant") && !m.action_confirmation)
        order.push_back(&m);
    }
    std::ranges::stable_sort(order, [](const MessageRecord* a, const MessageRecord* b) {
      if (a->timestamp != b->timestamp) return a->timestamp < b->timestamp;
      return a->id < b->id;
    });
    std::vector<std::string> items;
    // `i` counts messages, not items: one that yields no text still uses up its place.
    for (std::size_t i = 0; i < 5 && i < order.size(); ++i) {
      const auto& m = *order[order.size() - 1 - i];
      std::string text;
      std::optional<json::Value> card;
      if (m.role == "assistant") {
        card = parse_document(m.content);
        // Only an object with one of these keys is read through the permitted keys; other JSON is
        // quoted as raw text.
        if (card &&
            !(card->is_object() && (card->contains("action") || card->contains("secure_input") ||
                                    card->contains("secureInput")))) {
          card.reset();
        }
      }
      if (card) {
        std::vector<std::string> texts;
        collect_safe_diagnostic_fields(*card, texts);
        text = join(texts, "; ");
      } else {
        text = omit_obvious_credential_lines(m.content);
        if (!m.image_attachment_ids.empty()) text += kImagesNote;
      }
      const std::string redacted = redact(text);
      const std::string_view trimmed = tn::trim(redacted);
      if (trimmed.empty()) continue;
      std::string excerpt = fit_to_bytes(trimmed, 400);
      // The mark comes on top of the 400 bytes. Five full assistant excerpts at 452 bytes a line
      // make 2260, so the 1800 budget cuts the fourth and drops the fifth.
      const bool clipped = excerpt.size() < trimmed.size();
      items.push_back(fmt::format("[Quoted recent {} data] {}{}", m.role, excerpt,
                                  clipped ? kClipMark : std::string_view()));
    }
    push_handoff_section(brief, "Recent facts, findings, and results", std::move(items), 1800);
  }

  return fit_to_bytes(brief, kBriefMaxBytes);
}

// Masking comes before the cut so that the masker sees a secret crossing byte 300 whole. The
// result may stop in the middle of the JSON.
std::string recovery_brief_state(const json::Value& value) {
  return fit_to_bytes(tools::redact::redact_secrets(json::dump(value)), 300);
}

std::string build_recovery_brief_text(const std::vector<JournalEntry>& changes) {
  std::string brief(kRecoveryIntro);
  std::size_t n = 0;
  for (const auto& c : changes) {
    ++n;
    // The target is masked as well: a command line or a path may carry a
    // secret, and this text goes to the model.
    const std::string line = fmt::format(
        "{}. [{}]{} {} \u2014 {} {}; before: {}; after: {}\n", n, safety::journal::recovery_kind(c),
        c.recovered_at ? "[restored]" : "",
        fit_to_bytes(tools::redact::redact_secrets(c.description), 200), tools::to_string(c.action),
        fit_to_bytes(tools::redact::redact_secrets(target_text(c.target)), 200),
        recovery_brief_state(c.before), recovery_brief_state(c.after));
    // Lines go in whole or not at all, unlike in the handoff sections. The 28-byte notice is added
    // after this check, hence the possible 6028 bytes.
    if (brief.size() + line.size() > kBriefMaxBytes) {
      brief += "[remaining changes omitted]\n";
      break;
    }
    brief += line;
  }
  return brief;
}

}  // namespace zarn::commands::session
