// What programs do with credential stores: those that read the contents of
// what they are handed, those that only name files, and those whose own
// words make them print stored secrets. Kept as data beside the families.
#include <fnmatch.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "zarn-tools/policy/catalogue/catalogue.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::catalogue {
namespace {

// Lists are written "LIST: NAME ...". A program that hands over secrets is
// written "reveals: NAMES | GLOBS | GLOBS ... : WHAT": each group of globs
// (blank-separated, matched against the lower-cased words after the
// program, backslashes plain) must match some word, and WHAT is what the
// program then prints.
constexpr std::string_view kCredentials = R"(
# They read the contents of what they are handed, or of what a listing
# before them in the pipeline prints.
readers: rg ag gc sls ack cat grep type more head tail egrep fgrep xargs findstr strings get-content select-string
# They name paths without reading what the files hold.
names-only: ls ll dir stat du file tree rm unlink rmdir del erase rd remove-item ri mkdir md touch chmod chown chgrp icacls attrib cd pushd popd pwd echo printf test [ get-childitem gci get-item gi test-path true false ssh-keygen
# They search the contents of every file below their roots; the greps and
# findstr do so when told to recurse.
searches: rg ag ack
greps: grep egrep fgrep
findstr: findstr
# They list every name below their roots; the listers when told to recurse.
finds: find
listers: ls gci dir get-childitem
# A Windows line's nested shells, whose words holding blanks are lines of
# their own, and the words that run the next word as the program.
shells: sh cmd zsh pwsh bash dash powershell
prefixes: env sudo time call nohup command builtin
reveals: gpg,gpg2 | --export-secret* : GPG secret keys
reveals: reg | save | *\sam *\security *\system : the Windows account database
reveals: lazagne,mimikatz,secretsdump : stored credentials
reveals: security | find-generic-password find-internet-password find-certificate dump-keychain export : the macOS Keychain
reveals: secret-tool | lookup search : the desktop keyring
)";

// One parsed "reveals:" row. Each entry of `groups` must be met, and any one glob inside an entry
// meets it. The reg row has two entries, so it needs "save" and one of the three hive globs.
struct Reveals {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> groups;
  std::string what;
};

// The views in `revealing` point at strings owned by `reveals`, so that vector must not grow or
// change once they are taken, and a copy of the struct would still view the original's strings.
struct Tables {
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  std::vector<Reveals> reveals;
  std::vector<std::string_view> revealing;  // every name of `reveals`
};

// Cuts at each `cut`, trims the pieces and drops empty ones, so runs of blanks do no harm: "a  b"
// cut at a blank gives "a" and "b".
std::vector<std::string> split(std::string_view text, char cut) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= text.size();) {
    // At the last piece find gives npos, which min turns into the text's length; `at` then passes
    // the end and stops the loop.
    const std::size_t end = std::min(text.find(cut, at), text.size());
    const std::string_view piece = text_norm::trim(text.substr(at, end - at));
    if (!piece.empty()) out.emplace_back(piece);
    at = end + 1;
  }
  return out;
}

const Tables& tables() {
  // Parsed once, on the first call; later calls share the result.
  static const Tables built = [] {
    Tables t;
    for (const std::string& line : split(kCredentials, '\n')) {
      if (line.starts_with("#")) continue;
      const std::size_t colon = line.find(':');
      const std::string head = line.substr(0, colon);
      const std::string_view rest = std::string_view(line).substr(colon + 1);
      if (head != "reveals") {
        t.lists.emplace_back(head, split(rest, ' '));
        continue;
      }
      // What follows the last " : " is the text to report, so that text can't hold one itself.
      // Each reveals row must have the separator, as its position is used unchecked.
      const std::size_t last = rest.rfind(" : ");
      Reveals r;
      r.what = text_norm::trim(rest.substr(last + 3));
      const auto parts = split(rest.substr(0, last), '|');
      r.names = split(parts.front(), ',');
      for (std::size_t i = 1; i < parts.size(); ++i) r.groups.push_back(split(parts[i], ' '));
      t.reveals.push_back(std::move(r));
    }
    // Runs only after the last push_back: growing `reveals` moves its strings, and a view of a
    // short string would be left dangling.
    for (const auto& r : t.reveals)
      for (const auto& name : r.names) t.revealing.push_back(name);
    return t;
  }();
  return built;
}

}  // namespace

// Compares case and all. An unknown list title gives false, just as an unlisted name does.
bool listed(std::string_view list, std::string_view name) {
  for (const auto& [title, names] : tables().lists)
    if (title == list) return std::find(names.begin(), names.end(), name) != names.end();
  return false;
}

// Gives the text of the first row that fits both name and words, a view into the static table. For
// reg with SAVE and HKLM\SAM, the lowered words meet "save" and "*\sam"; with "query" instead of
// SAVE the first group fails and nothing is returned. Word order doesn't matter, and `name` itself
// is not lowered.
std::optional<std::string_view> reveals(std::string_view name,
                                        std::span<const std::string_view> args) {
  for (const auto& r : tables().reveals) {
    if (std::find(r.names.begin(), r.names.end(), name) == r.names.end()) continue;
    std::vector<std::string> low;
    low.reserve(args.size());
    for (auto a : args) low.push_back(text_norm::to_lower(a));
    // With no groups this is true, so mimikatz counts even without arguments.
    const bool all = std::all_of(r.groups.begin(), r.groups.end(), [&](const auto& globs) {
      return std::any_of(low.begin(), low.end(), [&](const std::string& word) {
        return std::any_of(globs.begin(), globs.end(), [&](const std::string& glob) {
          // Without FNM_NOESCAPE the backslash in "*\sam" would merely quote the s, and any word
          // ending in "sam" would match.
          return ::fnmatch(glob.c_str(), word.c_str(), FNM_NOESCAPE) == 0;
        });
      });
    });
    if (all) return r.what;
  }
  return std::nullopt;
}

std::span<const std::string_view> revealing_names() { return tables().revealing; }

// Looks at the name alone: gpg gives true here even when its arguments make reveals() return
// nothing.
bool reveals_any(std::string_view name) {
  const auto& names = tables().revealing;
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace zarn::tools::catalogue
