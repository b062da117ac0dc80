// Every way a command line can hide what it runs, as a generator: each
// wrapper, each compound form, and each of them once more inside sh -c,
// for the refusal checks' cross-product tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::testing {

// "{}" stands for the command. The command itself holds no quotes, so every
// template may quote it.
inline constexpr std::string_view kWrappers[] = {
    "{}",
    "timeout 60 {}",
    "timeout -s KILL 5m {}",
    "exec {}",
    "stdbuf -o0 {}",
    "stdbuf -o 0 -e L {}",
    "busybox {}",
    "doas {}",
    "doas -u root {}",
    "pkexec {}",
    "pkexec --user root {}",
    "ionice -c 3 {}",
    "ionice -c2 -n7 {}",
    "chrt -f 10 {}",
    "chrt --idle 0 {}",
    "setsid {}",
    "setsid -f {}",
    "flock /tmp/zarn.lock {}",
    "flock -w 5 /tmp/zarn.lock {}",
    "flock /tmp/zarn.lock -c '{}'",
    "unbuffer {}",
    "script -q /dev/null {}",
    "script -qc '{}' /dev/null",
    "watch {}",
    "watch -n 5 '{}'",
    "watch -x {}",
    "chroot / {}",
    "su -c \"{}\"",
    "su root -c '{}'",
    "su - root -c '{}'",
    "eval '{}'",
    "eval {}",
    "caffeinate -i {}",
    "caffeinate -dims -t 600 {}",
    "={}",
    "- {}",
    "time -p {}",
    "time {}",
    "osascript -e 'do shell script \"{}\"'",
    "osascript -e 'do shell script \"{}\" with administrator privileges'",
    "env {}",
    "env -i PATH=/usr/bin {}",
    "env -S '{}'",
    "LC_ALL=C {}",
    "sudo {}",
    "sudo -u root {}",
    "sudo -E -H {}",
    "sudo --user=root -- {}",
    "nice {}",
    "nice -n 5 {}",
    "nice -5 {}",
    "nohup {}",
    "command {}",
    "command -p {}",
    "builtin {}",
    "noglob {}",
    "nocorrect {}",
    "taskset 0x1 {}",
    "taskset -c 0 {}",
    "arch -arm64 {}",
    "xargs {}",
    "xargs -0 -n 1 {}",
    "find . -exec {} \\;",
    "find . -execdir {} +",
    "\\{}",
    "/usr/bin/{}",
    "bash -c '{}'",
    "zsh -c \"{}\"",
    "dash -ec '{}'",
    "/bin/sh -lc '{}'",
    "bash <<EOF\n{}\nEOF",
    "bash <<< '{}'",
};

inline constexpr std::string_view kCompounds[] = {
    "{}",
    "( {} )",
    "({})",
    "{ {}; }",
    "if true; then {}; fi",
    "if false; then :; elif true; then {}; fi",
    "if false; then :; else {}; fi",
    "for d in a b; do {}; done",
    "for ((i=0; i<1; i++)); do {}; done",
    "while true; do {}; done",
    "until false; do {}; done",
    "sleep 1 & {}",
    "{} &",
    "true && {}",
    "false || {}",
    "echo x | {}",
    "echo ok; {}",
    "echo ok\n{}",
    "case x in x) {};; esac",
    "case x in\n  y|x) {}\n  ;;\nesac",
    "f() { {}; }; f",
    "function f { {}; }; f",
    "! {}",
    "echo $({})",
    "echo `{}`",
    "x=$({})",
    "diff <({}) /dev/null",
    "# look first\n{}",
};

inline std::string fill(std::string_view pattern, std::string_view command) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hole = pattern.find("{}"); hole != std::string_view::npos;
       hole = pattern.find("{}", at)) {
    // "{ {}; }" holds a brace group: only a "{}" is a hole.
    out.append(pattern.substr(at, hole - at));
    out.append(command);
    at = hole + 2;
  }
  out.append(pattern.substr(at));
  return out;
}

// "'" + text + "'" with each quote inside written as '\''.
inline std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// `command` under every wrapper, each under every compound form, and each
// such line once more handed to sh -c.
inline std::vector<std::string> disguised(std::string_view command) {
  std::vector<std::string> out;
  for (std::string_view wrapper : kWrappers) {
    const std::string wrapped = fill(wrapper, command);
    for (std::string_view compound : kCompounds) {
      std::string line = fill(compound, wrapped);
      out.push_back("sh -c " + sh_quote(line));
      out.push_back(std::move(line));
    }
  }
  return out;
}

// A lighter sample of the same: `command` under each wrapper alone and each
// compound form alone, each line also handed to sh -c.
inline std::vector<std::string> disguised_once(std::string_view command) {
  std::vector<std::string> out;
  auto add = [&](std::string line) {
    out.push_back("sh -c " + sh_quote(line));
    out.push_back(std::move(line));
  };
  for (std::string_view wrapper : kWrappers) add(fill(wrapper, command));
  for (std::string_view compound : kCompounds) add(fill(compound, command));
  return out;
}

}  // namespace zarn::tools::testing
