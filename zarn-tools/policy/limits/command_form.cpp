/*
 * Reads a command's words as options and operands and looks the command up in a table of harmless
 * uses. harmless builds a Form for the matching entry, whose check can then ask the Form about
 * flags, operands and marked words.
 */
#include "zarn-tools/policy/limits/command_form.hpp"

#include <algorithm>

#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::command_form {
namespace {

// The name of a long option without its value.
std::string long_name(const std::string& t) {
  // For `--list=x` the `=` is at 6, so four characters from position 2 give `list`.
  const auto eq = t.find('=');
  return t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
}

}  // namespace

bool in(Names names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

bool Form::has(std::string_view letters, Names longs) const {
  for (const auto& a : c_.args) {
    const std::string& t = a.text;
    if (t == "--") break;
    if (t.starts_with("--")) {
      if (in(longs, long_name(t))) return true;
    } else if (t.size() > 1 && t[0] == '-') {
      for (char c : std::string_view(t).substr(1))
        if (letters.find(c) != std::string_view::npos) return true;
    }
  }
  return false;
}

// A command without options passes; a lone `-` is not treated as an option.
bool Form::only(std::string_view letters, Names longs) const {
  for (const auto& a : c_.args) {
    const std::string& t = a.text;
    if (t == "--") break;
    if (t.starts_with("--")) {
      if (!in(longs, long_name(t))) return false;
    } else if (t.size() > 1 && t[0] == '-') {
      for (char c : std::string_view(t).substr(1))
        if (letters.find(c) == std::string_view::npos) return false;
    }
  }
  return true;
}

std::vector<const command_walk::Word*> Form::operands() const {
  std::vector<const command_walk::Word*> out;
  for (const auto& a : c_.args)
    if (a.text.empty() || a.text[0] != '-' || a.text == "-") out.push_back(&a);
  return out;
}

std::string Form::verb() const {
  auto ops = operands();
  return ops.empty() ? "" : text_norm::to_lower(ops.front()->text);
}

bool Form::value_marked(const command_walk::Word& w, std::size_t from) const {
  // Keeps the word's flags beside the shortened text. `from` must not exceed the text's length, or
  // substr throws.
  return marked_(command_walk::Word{w.text.substr(from), w.from_variable, w.pattern});
}

bool harmless(std::span<const Known> table, const command_walk::SimpleCommand& command,
              const std::function<bool(const command_walk::Word&)>& marked) {
  for (const auto& known : table) {
    // The first entry naming the program decides; later ones are not tried.
    if (!in(known.names, command.name)) continue;
    if (command.fed && known.input == Input::Never) return false;
    return known.harmless(Form(command, marked));
  }
  return false;
}

}  // namespace zarn::tools::command_form
