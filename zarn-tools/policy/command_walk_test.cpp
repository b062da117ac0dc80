/*
 * Feeds a list of shell lines through walk and prints each line with a compact rendering of what
 * came back. shown turns a Walk into one string, commands first and blind parts after them, and
 * the test below writes that string to standard output. The lines cover wrappers, quoting, loops,
 * redirects, here-documents and command substitution.
 */
#include "zarn-tools/policy/command_walk.hpp"

#include <gtest/gtest.h>

namespace zarn::tools::command_walk {
namespace {

// "name arg arg | name arg" for the walked commands, "?why:word" for blind parts.
std::string shown(std::string_view line) {
  Walk w = walk(line);
  std::string out;
  for (const auto& c : w.commands) {
    if (!out.empty()) out += " | ";
    // A command with an empty name can still hold redirects, so it gets a placeholder and does not
    // vanish from the output.
    out += c.name.empty() ? "<redirect>" : c.name;
    for (const auto& a : c.args) out += " " + a.text;
    // The operator and its target are joined without a space, so a `>` aimed at /dev/sda shows as
    // `>/dev/sda`.
    for (const auto& r : c.redirects) out += " " + r.op + r.target.text;
    if (!c.cwd.empty()) out += " @" + c.cwd;
    if (!c.find_action.empty()) out += " via" + c.find_action;
  }
  // The reason is printed as a number, so the output follows the numbering of its enum.
  for (const auto& b : w.blind)
    out += " ?" + std::to_string(static_cast<int>(b.why)) + ":" + b.word;
  return out;
}

TEST(CommandWalk, Debug) {
  // C++ escapes are resolved before walk sees a line: `\\;` arrives as one backslash and a
  // semicolon, while the `\n` in the bash case is a real line feed.
  for (std::string_view line : {
           "timeout 60 wipefs -a /dev/sda",
           "exec wipefs",
           "stdbuf -o0 wipefs x",
           "busybox wipefs x",
           "doas wipefs",
           "pkexec wipefs",
           "ionice -c 3 wipefs",
           "chrt -f 10 wipefs",
           "setsid wipefs",
           "flock /tmp/l wipefs",
           "flock /tmp/l -c 'wipefs x'",
           "unbuffer wipefs",
           "script -q /dev/null wipefs x",
           "script -c 'wipefs x' /dev/null",
           "watch wipefs x",
           "watch -n 5 'wipefs x'",
           "chroot / wipefs x",
           "su -c \"wipefs x\"",
           "su root -c 'wipefs x'",
           "eval 'wipefs x'",
           "caffeinate -i wipefs x",
           "=wipefs x",
           "- wipefs x",
           "time -p wipefs x",
           "osascript -e 'do shell script \"wipefs x\" with administrator privileges'",
           "( wipefs x )",
           "{ wipefs x; }",
           "if true; then wipefs x; fi",
           "for d in a b; do wipefs $d; done",
           "while true; do wipefs x; done",
           "until false; do wipefs x; done",
           "sleep 1 & wipefs x",
           "cd /dev && dd of=sda",
           "ls | xargs grep -l wipefs",
           "find / -exec wipefs {} \\;",
           "sh -c 'sudo sh -c \"wipefs x\"'",
           "$X wipefs",
           "bash <<EOF\nwipefs /dev/sda\nEOF\necho",
           "echo $(wipefs x) `rm y`",
           "cat x > /dev/sda",
           "{ cat x; } > /dev/sdb 2>&1",
           "case $x in a) wipefs x;; b|c) rm y;; esac",
           "echo hi # ; wipefs",
           "a=$'\\x77ipefs'; $'\\x77ipefs' x",
           "man wipefs",
           "wipefs --help",
           "env -S 'wipefs x' y",
           "sudo -D /dev dd of=sda",
           "nice -n 5 -- wipefs",
           "x=1 y=2 wipefs",
           "command -v wipefs",
           "ls | sh",
           "echo \"unclosed",
           "{wipefs,-a,/dev/sda}",
       }) {
    std::cout << line << "\n   => " << shown(line) << "\n";
  }
}

}  // namespace
}  // namespace zarn::tools::command_walk
