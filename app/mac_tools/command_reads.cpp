#include "app/mac_tools/command_reads.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"

namespace zarn::platform::macos::command_reads {
namespace {

namespace walk = tools::command_walk;
using tools::catalogue::Role;

// A glob the shell expands stays an operand when it starts as a path: its
// expansions start the same way and cannot turn into an option.
bool plain_word(const walk::Word& word) {
  if (word.from_variable) return false;
  return !word.pattern || word.text.starts_with('/') || word.text.starts_with('~');
}

bool command_reads(const walk::SimpleCommand& c) {
  if (c.guessed || c.args_from_input || !c.find_action.empty() || !c.prefix.empty() ||
      c.cwd_unknown)
    return false;
  for (const auto& r : c.redirects)
    if (walk::writes(r) && r.target.text != "/dev/null") return false;
  if (c.program.text.empty() || c.program.from_variable || c.program.pattern) return false;
  const auto* entry = tools::catalogue::find(c.name);
  if (entry == nullptr) return false;
  if (!std::all_of(c.args.begin(), c.args.end(), plain_word)) return false;
  std::vector<std::string> words;
  words.reserve(c.args.size());
  for (const auto& a : c.args) words.push_back(a.text);
  const auto reading = tools::catalogue::read(*entry, words);
  // A form chosen by an option (--remove, --move) acts on what it finds.
  if (reading.deletes_unnamed || !reading.option.empty()) return false;
  bool reads = false;
  for (const auto& placed : reading.words) {
    if (placed.role == Role::Read) {
      reads = true;
    } else if (placed.role != Role::None) {
      // A name is what a program acts on (a process, a package, a service):
      // only a program that reads and is handed nothing else counts.
      return false;
    }
  }
  return reads;
}

}  // namespace

bool only_reads(std::string_view command) {
  const auto walked = walk::walked(command);
  if (walked->opaque() || walked->commands.empty()) return false;
  return std::all_of(walked->commands.begin(), walked->commands.end(), command_reads);
}

}  // namespace zarn::platform::macos::command_reads
