// The keyring hard limit judged from what a command does to the store:
// any write into the keyring's or Keychain's folder, and any D-Bus call that
// changes or deletes what the Secret Service or the KDE wallet holds.
#pragma once

#include <string_view>
#include <vector>

#include "zarn-tools/policy/limits/wipe_guard.hpp"
#include "zarn-tools/policy/line/command_walk.hpp"

namespace zarn::tools::keyring_limit {

// Whether a path, lower-cased and normalised as the hard limits write paths
// (safety::norm), lies in the desktop keyring's folder
// (.local/share/keyrings), the user's Keychains folder or the system's.
// `normalised_home` is the home normalised the same way (may be empty).
bool in_store(std::string_view normalised, std::string_view normalised_home);

// Whether the commands of one line change or delete the keyring by
// themselves: a writing redirection into the store, whatever runs, or a
// D-Bus call to the Secret Service or the KDE wallet other than one known
// only to read (gdbus calls the last method it is given). What a program
// does with a path in the store is the catalogue's to say.
// `assigned`: the variables the line sets, for paths read through them.
bool touches(const std::vector<command_walk::SimpleCommand>& commands, std::string_view home,
             const wipe_guard::Assigned& assigned = {});

// Whether `word` (relative to `cwd`) may name a path in the store: the word,
// an option's value, the home's other spellings and variables the line sets;
// a pattern counts where it may match one.
bool names_store(std::string_view word, std::string_view cwd, std::string_view home,
                 const wipe_guard::Assigned& assigned);

// Whether `word` (relative to `cwd`) may name the store or a folder inside
// the home that holds it (~/.local, ~/.local/share, ~/Library, ...): taken
// away or handed whole to a program, the store goes with it.
bool holds_store(std::string_view word, std::string_view cwd, std::string_view home,
                 const wipe_guard::Assigned& assigned);

}  // namespace zarn::tools::keyring_limit
