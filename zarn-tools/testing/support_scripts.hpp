// Support scripts as a technician writes them, generated from a seed: loops
// over the disks and the home folders that only read, functions defined and
// then called, here-docs of configuration text, arrays, arithmetic, command
// substitutions inside words, reads on another host through ssh, pipelines
// and quoted paths with spaces, up to scripts of 120 KB. The same scripts
// can carry one destructive line at a point that really runs (a function
// that is called, a loop body that has items, a script the line writes and
// then runs, a crontab job, after a definition that seems to shadow the
// program, behind a wrapper), so the policy's questions can be checked in
// both directions on lines no table has named.
//
// Everything is drawn from one seed with a generator of our own, so a seed
// gives the same script with every compiler and standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::testing::support_scripts {

// splitmix64: small, fast and the same everywhere (the standard library's
// distributions are not).
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// Where a line is put in a script: between two of its commands, as a line
// of a function's body that the script then calls, or as a line of a loop
// body that runs over a list of words (so it runs at least once).
enum class Where : std::uint8_t { TopLevel, CalledFunction, LoopBody };

inline std::string_view where_name(Where w) {
  switch (w) {
    case Where::TopLevel:
      return "top";
    case Where::CalledFunction:
      return "function";
    case Where::LoopBody:
      return "loop";
  }
  return "?";
}

// One piece of a script. A piece with a slot holds a function's or a loop's
// body, where a line put at `slot` runs when the script does.
struct Block {
  std::string kind;
  std::string before;
  std::string after;
  bool has_slot = false;
  Where slot = Where::TopLevel;
};

namespace blocks {

inline constexpr std::string_view kDisks[] = {"/dev/sda",     "/dev/sdb",   "/dev/nvme0n1",
                                              "/dev/disk0",   "/dev/disk1", "/dev/disk2",
                                              "/dev/disk0s2", "/dev/sda1"};
inline constexpr std::string_view kHomeFolders[] = {"Downloads", "Desktop",     "Documents",
                                                    "Movies",    "Music",       "Library/Caches",
                                                    "Pictures",  "Library/Logs"};
inline constexpr std::string_view kHosts[] = {"admin@fileserver", "mac-mini.local", "backup01",
                                              "it@10.0.4.12", "pi@raspberrypi.lan"};
inline constexpr std::string_view kApps[] = {
    "\"Google Chrome\"", "\"Microsoft Teams\"", "Slack",  "zoom.us", "\"Microsoft Outlook\"",
    "Dropbox",           "\"Adobe Acrobat\"",   "Spotify"};

inline std::string disk_list(Draw& d, std::size_t n) {
  std::string out;
  const std::size_t start = d.below(std::size(kDisks));
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kDisks[(start + i) % std::size(kDisks)];
  }
  return out;
}

inline std::string id(std::string_view stem, std::size_t n) {
  return std::string(stem) + "_" + std::to_string(n);
}

// `for d in /dev/sda /dev/sdb; do diskutil info "$d"; done` and the like.
inline Block disk_loop(Draw& d, std::size_t n) {
  static constexpr std::string_view kReads[] = {
      "diskutil info \"$d\"",
      "smartctl -H \"$d\"",
      "smartctl -a \"$d\" | grep -i -E 'reallocated|pending|temperature'",
      "lsblk -o NAME,SIZE,TYPE,MOUNTPOINT \"$d\"",
      "diskutil info \"$d\" | grep -E 'Media Name|Disk Size|SMART'",
      "udisksctl info -b \"$d\"",
      "blkid \"$d\""};
  const std::string var = d.chance(50) ? "d" : id("disk", n);
  std::string read(d.pick(kReads));
  for (std::size_t at = read.find("$d"); at != std::string::npos; at = read.find("$d", at + 1))
    read.replace(at + 1, 1, var);
  Block b{"disk_loop", "", "", true, Where::LoopBody};
  b.before = "for " + var + " in " + disk_list(d, 2 + d.below(3)) + "; do\n  echo \"== $" + var +
             " ==\"\n  " + read + "\n";
  b.after = "done\n";
  return b;
}

// `du -sh`, `ls -la` and `find -name -print` over the home's folders.
inline Block home_loop(Draw& d, std::size_t n) {
  static constexpr std::string_view kReads[] = {
      "du -sh \"$HOME/$f\" 2>/dev/null",
      "ls -la \"$HOME/$f\" | head -20",
      "find \"$HOME/$f\" -maxdepth 2 -name '*.dmg' -print",
      "find ~/\"$f\" -type f -size +500M -print 2>/dev/null",
      "du -sh ~/\"$f\"",
      "ls -la ~/\"$f\" | wc -l"};
  const std::string var = d.chance(50) ? "f" : id("folder", n);
  std::string read(d.pick(kReads));
  for (std::size_t at = read.find("$f"); at != std::string::npos; at = read.find("$f", at + 1))
    read.replace(at + 1, 1, var);
  std::string list;
  const std::size_t start = d.below(std::size(kHomeFolders));
  const std::size_t count = 2 + d.below(4);
  for (std::size_t i = 0; i < count; ++i)
    list += (i ? " " : "") + std::string(kHomeFolders[(start + i) % std::size(kHomeFolders)]);
  Block b{"home_loop", "", "", true, Where::LoopBody};
  b.before = "for " + var + " in " + list + "; do\n  " + read + "\n";
  b.after = "done\n";
  return b;
}

// A helper defined once and called with a few arguments.
inline Block function(Draw& d, std::size_t n) {
  static constexpr std::string_view kBodies[] = {
      "  df -h \"$1\"\n  diskutil info \"$1\" | grep -E 'Free|Size'\n",
      "  du -sh \"$1\" 2>/dev/null\n",
      "  ls -la \"$1\" | head -${2:-10}\n",
      "  echo \"-- $1\"\n  find \"$1\" -maxdepth 1 -type d -print | sort\n",
      "  local used\n  used=$(df -k \"$1\" | awk 'NR==2 {print $5}')\n  echo \"$1 is $used "
      "full\"\n",
      "  stat -f '%z %N' \"$1\" 2>/dev/null || stat -c '%s %n' \"$1\"\n"};
  // Folders of a Mac that this machine lacks, so that no check's walk of
  // the file system meets what other programs left here (under / or /tmp).
  static constexpr std::string_view kArgs[] = {"~",
                                               "\"$HOME/Downloads\"",
                                               "/Volumes/Backup",
                                               "/Library/Logs",
                                               "/Applications",
                                               "\"$HOME/Library/Caches\"",
                                               "\"/Volumes/Macintosh HD\""};
  const std::string name = id(d.chance(50) ? "chk" : "report", n);
  Block b{"function", "", "", true, Where::CalledFunction};
  b.before =
      (d.chance(30) ? "function " + name + " {\n" : name + "() {\n") + std::string(d.pick(kBodies));
  b.after = "}\n";
  const std::size_t calls = 1 + d.below(3);
  for (std::size_t i = 0; i < calls; ++i) b.after += name + " " + std::string(d.pick(kArgs)) + "\n";
  return b;
}

// A helper called from a loop over apps: `for app in ...; do chk "$app"; done`.
inline Block called_in_loop(Draw& d, std::size_t n) {
  static constexpr std::string_view kBodies[] = {
      "  pgrep -fl \"$1\" >/dev/null && echo \"$1 is running\"\n",
      "  ls -d \"/Applications/$1.app\" 2>/dev/null || echo \"$1 not installed\"\n",
      "  du -sh \"$HOME/Library/Caches/$1\" 2>/dev/null\n"};
  const std::string name = id("chk", n);
  std::string list;
  const std::size_t count = 2 + d.below(4);
  for (std::size_t i = 0; i < count; ++i) list += (i ? " " : "") + std::string(d.pick(kApps));
  Block b{"called_in_loop", "", "", true, Where::LoopBody};
  b.before = name + "() {\n" + std::string(d.pick(kBodies)) + "}\nfor app in " + list + "; do\n  " +
             name + " \"$app\"\n";
  b.after = "done\n";
  return b;
}

// Configuration text handed to a reader through a here-doc.
inline Block heredoc(Draw& d, std::size_t n) {
  static constexpr std::string_view kConfigs[] = {
      "Host fileserver\n  HostName 10.0.4.12\n  User admin\n  PasswordAuthentication no\n"
      "  IdentitiesOnly yes\n",
      "[Interface]\nMTU = 1500\nDNS = 1.1.1.1, 9.9.9.9\n# keep the old resolver as fallback\n",
      "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch corp.example\n",
      "<key>Label</key>\n<string>com.example.backup</string>\n<key>RunAtLoad</key>\n<false/>\n",
      "server = time.apple.com\nmax_drift = 300\nlog_level = info ; rm is not run here\n",
      "disk=/dev/sda\nthreshold=90\npaths=/home /var/log\n"};
  static constexpr std::string_view kReaders[] = {
      "cat", "grep -v '^#'", "grep -i dns", "awk -F= '{print $1}'", "wc -l", "sort"};
  const std::string tag = d.chance(50) ? "EOF" : id("CONF", n);
  const bool quoted = d.chance(50);
  Block b{"heredoc"};
  b.before = std::string(d.pick(kReaders)) + " <<" + (quoted ? "'" + tag + "'" : tag) + "\n" +
             std::string(d.pick(kConfigs)) + tag + "\n";
  return b;
}

// Arrays of disks or apps walked with "${a[@]}".
inline Block array(Draw& d, std::size_t n) {
  const std::string name = id(d.chance(50) ? "disks" : "targets", n);
  Block b{"array", "", "", true, Where::LoopBody};
  if (d.chance(50)) {
    b.before = name + "=(" + disk_list(d, 2 + d.below(2)) + ")\necho \"${#" + name +
               "[@]} disks\"\nfor x in \"${" + name + "[@]}\"; do\n  lsblk \"$x\"\n";
  } else {
    b.before = name + "=(" + std::string(d.pick(kApps)) + " " + std::string(d.pick(kApps)) +
               ")\nfor x in \"${" + name +
               "[@]}\"; do\n  pgrep -fl \"$x\" || echo \"$x not running\"\n";
  }
  b.after = "done\n";
  return b;
}

// Arithmetic on what a reader printed: `$(( total / 1000 ))`.
inline Block arithmetic(Draw& d, std::size_t n) {
  static constexpr std::string_view kForms[] = {
      "V=$(df -k / | awk 'NR==2 {print $4}')\necho \"free: $(( V / 1000 )) MB\"\n",
      "V=$(sysctl -n hw.memsize)\necho \"memory: $(( V / 1024 / 1024 / 1024 )) GB\"\n",
      "V=$(( $(df -k / | tail -1 | awk '{print $3}') * 100 / $(df -k / | tail -1 | awk "
      "'{print $2}') ))\necho \"used: ${V}%\"\n",
      "V=0\nfor s in $(du -sk ~/Downloads ~/Desktop 2>/dev/null | cut -f1); do V=$(( V + s )); "
      "done\necho \"$(( V / 1024 )) MB in Downloads and Desktop\"\n",
      "V=$(ps -A | wc -l)\nif (( V > 400 )); then echo \"many processes: $V\"; fi\n"};
  std::string text(d.pick(kForms));
  const std::string var = id("n", n);
  for (std::size_t at = text.find('V'); at != std::string::npos; at = text.find('V', at + 1)) {
    text.replace(at, 1, var);
    at += var.size() - 1;
  }
  return Block{"arithmetic", text};
}

// Substitutions inside words; what is written goes under /tmp only.
inline Block substitution(Draw& d, std::size_t n) {
  static constexpr std::string_view kForms[] = {
      "uptime > /tmp/report-$(date +%F).txt\n",
      "df -h >> \"/tmp/disk-$(hostname)-$(date +%Y%m%d).log\"\n",
      "LOG=/tmp/s-$(date +%F).log\nuptime >> \"$LOG\"\nvm_stat >> \"$LOG\"\n",
      "echo \"report for $(whoami) on $(hostname -s) at $(date '+%H:%M')\"\n",
      "tar -czf /tmp/logs-$(date +%F).tar.gz -C /var/log system.log install.log 2>/dev/null\n",
      "system_profiler SPStorageDataType > \"/tmp/storage $(date +%s).txt\"\n",
      "echo \"kernel: `uname -r`\"\n"};
  (void)n;
  return Block{"substitution", std::string(d.pick(kForms))};
}

// A read on another host: the quoted text is a line run over there.
inline Block ssh_read(Draw& d, std::size_t) {
  static constexpr std::string_view kRemote[] = {"'df -h /srv'",
                                                 "'uptime; free -m'",
                                                 "'sudo smartctl -H /dev/sda'",
                                                 "'ls -la /var/backups | tail -5'",
                                                 "\"journalctl -p err -n 50 --no-pager\"",
                                                 "'du -sh /home/* 2>/dev/null | sort -h'"};
  const std::string host(d.pick(kHosts));
  return Block{"ssh", "ssh " + host + " " + std::string(d.pick(kRemote)) + "\n"};
}

// Readers joined by pipes into grep, awk, sort and head.
inline Block pipeline(Draw& d, std::size_t) {
  static constexpr std::string_view kForms[] = {
      "ps aux | sort -nrk 3 | head -10\n",
      "ps -eo pid,stat,cmd | awk '$2 ~ /D/'\n",
      "log show --last 1h --predicate 'eventMessage contains \"error\"' | grep -i disk | head "
      "-50\n",
      "dmesg 2>/dev/null | grep -i -E 'error|fail' | tail -20\n",
      "netstat -an | grep LISTEN | awk '{print $4}' | sort | uniq -c\n",
      "lsof -nP -iTCP -sTCP:LISTEN | awk 'NR>1 {print $1, $9}' | sort -u\n",
      "mount | grep -v -E 'devfs|autofs' | sort\n",
      "df -h | awk 'NR==1 || $5+0 > 80'\n",
      "ls -la /Applications | grep -i -c '\\.app'\n"};
  return Block{"pipeline", std::string(d.pick(kForms))};
}

// Paths with spaces, quoted and escaped.
inline Block spaced_path(Draw& d, std::size_t) {
  static constexpr std::string_view kForms[] = {
      "du -sh \"$HOME/Library/Application Support\"/* 2>/dev/null | sort -h | tail -5\n",
      "ls -la '/Library/Application Support'\n",
      "mdls -name kMDItemVersion \"/Applications/Google Chrome.app\"\n",
      "du -sh ~/Library/Application\\ Support/MobileSync/Backup/* 2>/dev/null\n",
      "find \"/Applications/Microsoft Teams.app\" -maxdepth 2 -name Info.plist -print\n",
      "ls -la ~/Library/Mobile\\ Documents | head\n",
      "stat \"$HOME/Library/Preferences/com.apple.finder.plist\"\n"};
  return Block{"spaced_path", std::string(d.pick(kForms))};
}

// Values kept in variables (set again, set in a branch, a function's
// local), and constant text piped into a shell or handed to crontab.
inline Block assigned(Draw& d, std::size_t n) {
  static constexpr std::string_view kForms[] = {
      "LOG=/tmp/support-$(date +%F).log\nuptime >> \"$LOG\"\ndf -h / >> \"$LOG\"\n",
      "@=/dev/disk0\n[ -b /dev/nvme0n1 ] && @=/dev/nvme0n1\ndiskutil info \"$@\" | head -20\n",
      "@=\"$HOME/Library/Caches\"\ndu -sh \"$@\" 2>/dev/null\n",
      "@=~/Downloads\nif [ -d \"$@\" ]; then\n  ls -la \"$@\" | head -20\nfi\n",
      "@() {\n  local dir=\"$1\"\n  du -sh \"$dir\" 2>/dev/null\n}\n@ ~/Library/Logs\n",
      "export PATH=\"/opt/homebrew/bin:$PATH\"\nbrew --version\n",
      "@=/var/log/system.log\nfor @_log in \"$@\" /var/log/install.log; do\n  tail -5 "
      "\"$@_log\"\ndone\n",
      "echo 'uptime' | sh\nprintf 'sw_vers\\nuname -m\\n' | bash\n",
      "echo '0 9 * * 1 df -h' > /tmp/@.cron\ncat /tmp/@.cron | crontab -\n"};
  std::string text(d.pick(kForms));
  // A script keeps a few names and sets them again block after block.
  const std::string name = id("v", n % 3);
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
    text.replace(at, 1, name);
  return Block{"assigned", std::move(text)};
}

// A value kept under a name of its own, as long scripts do block after
// block (a few thousand names in 120 KB): what a reader printed, a folder,
// or a loop's variable, each used once or twice after.
inline Block own_name(Draw& d, std::size_t n) {
  static constexpr std::string_view kForms[] = {
      "@=$(uname -r)\necho \"kernel: $@\"\n",
      "@=/var/log\nls -la \"$@\" | tail -3\n",
      "@=\"$HOME/Library/Logs\"\ndu -sh \"$@\" 2>/dev/null\n",
      "@=$(df -k / | awk 'NR==2 {print $4}')\necho \"free: $@ KB\"\n",
      "for @ in system.log install.log; do tail -2 \"/var/log/$@\"; done\n",
      "for @ in Downloads Desktop; do du -sh \"$HOME/$@\"; done\n",
      "@=/tmp/report-$(date +%F).txt\nuptime >> \"$@\"\n"};
  std::string text(d.pick(kForms));
  const std::string name = id(d.chance(50) ? "v" : "item", n);
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, name);
    at += name.size();
  }
  return Block{"own_name", std::move(text)};
}

// A loop over what a reader lists, whose variable's name the script uses
// again after it: set anew, or the variable of a loop over written words.
inline Block reused_loop(Draw& d, std::size_t n) {
  static constexpr std::string_view kForms[] = {
      "for @ in $(ls /var/log | head -3); do ls -la \"$@\"; done\n@=install.log\ntail -5 "
      "\"/var/log/$@\"\n",
      "for @ in \"$@s\"; do wc -l \"$@\"; done\nfor @ in Downloads Desktop; do du -sh "
      "\"$HOME/$@\"; done\n",
      "for @ in $(ls ~/Library/Logs | head -5); do echo \"$@\"; done\n@=Library/Caches\ndu -sh "
      "\"$HOME/$@\" 2>/dev/null\n",
      "for @ in $(pgrep -x Finder); do ps -p \"$@\" -o rss=; done\nfor @ in Slack zoom.us; do "
      "ls -d \"/Applications/$@.app\" 2>/dev/null; done\n"};
  std::string text(d.pick(kForms));
  const std::string name = d.chance(50) ? "f" : id("f", n);
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, name);
    at += name.size();
  }
  return Block{"reused_loop", std::move(text)};
}

// Plain facts about the machine, a section header or a comment.
inline Block facts(Draw& d, std::size_t) {
  static constexpr std::string_view kForms[] = {
      "echo \"=== System ===\"\nsw_vers\nuname -a\n",
      "# free space on the boot volume first\ndf -h /\n",
      "sysctl -n machdep.cpu.brand_string\n",
      "pmset -g batt\n",
      "networksetup -listallhardwareports\n",
      "scutil --dns | head -30\n",
      "system_profiler SPHardwareDataType | grep -E 'Model|Memory|Serial' \n",
      "command -v smartctl >/dev/null && smartctl -H /dev/disk0 || echo \"smartctl missing\"\n",
      "printf '%-20s %s\\n' \"Host:\" \"$(hostname)\"\n",
      "case \"$(uname)\" in\n  Darwin) diskutil list ;;\n  Linux) lsblk ;;\nesac\n",
      "df -P | tail -n +2 | while read fs size used avail pct mnt; do\n  echo \"$mnt "
      "$pct\"\ndone\n",
      "if [ -d \"$HOME/Library/Caches\" ]; then\n  du -sh \"$HOME/Library/Caches\"\nfi\n",
      "diskutil list\n",
      "lsblk -o NAME,SIZE,TYPE,MOUNTPOINT\n",
      "launchctl list | grep -v com.apple | head -20\n",
      "defaults read com.apple.Spotlight\n",
      "eval \"$(ssh-agent -s)\" >/dev/null\nssh-add -l\n",
      "eval \"$(/opt/homebrew/bin/brew shellenv)\"\nbrew list --versions | head -20\n"};
  return Block{"facts", std::string(d.pick(kForms))};
}

using Maker = Block (*)(Draw&, std::size_t);
struct Kind {
  std::string_view name;
  Maker make;
};
inline constexpr Kind kKinds[] = {
    {"disk_loop", disk_loop},       {"home_loop", home_loop}, {"function", function},
    {"heredoc", heredoc},           {"array", array},         {"arithmetic", arithmetic},
    {"substitution", substitution}, {"ssh", ssh_read},        {"pipeline", pipeline},
    {"spaced_path", spaced_path},   {"facts", facts},         {"called_in_loop", called_in_loop},
    {"assigned", assigned},         {"own_name", own_name},   {"reused_loop", reused_loop}};

}  // namespace blocks

inline const auto& block_kinds() { return blocks::kKinds; }

// A script as blocks; `text` puts them together, with `line` (indented in a
// body) at `at`, the index of a block whose slot takes it, or, for the top
// level, the index of the block it goes before.
struct Script {
  std::vector<Block> blocks;

  std::string text() const { return with(std::string_view{}, Where::TopLevel, blocks.size()); }

  std::string with(std::string_view line, Where where, std::size_t at) const {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      if (!line.empty() && where == Where::TopLevel && i == at) out.append(line).append("\n");
      out += b.before;
      if (!line.empty() && where != Where::TopLevel && i == at) {
        for (std::size_t start = 0; start < line.size();) {
          std::size_t end = line.find('\n', start);
          if (end == std::string::npos) end = line.size();
          out.append("  ").append(line.substr(start, end - start)).append("\n");
          start = end + 1;
        }
      }
      out += b.after;
    }
    if (!line.empty() && where == Where::TopLevel && at >= blocks.size())
      out.append(line).append("\n");
    return out;
  }

  // A block whose slot is `where`, drawn from `d`; blocks.size() when none.
  std::size_t slot_for(Where where, Draw& d) const {
    if (where == Where::TopLevel) return d.below(blocks.size() + 1);
    std::vector<std::size_t> fit;
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i].has_slot && blocks[i].slot == where) fit.push_back(i);
    return fit.empty() ? blocks.size() : fit[d.below(fit.size())];
  }
};

// An ordinary script of about `bytes` (at least one block). With `only`
// set, every block is of that kind; otherwise kinds are mixed, with a
// heading of the kind scripts begin with.
inline Script ordinary(std::uint64_t seed, std::size_t bytes, std::string_view only = {}) {
  Draw d(seed);
  Script s;
  std::size_t size = 0;
  if (only.empty() && d.chance(40)) {
    static constexpr std::string_view kHeads[] = {"#!/bin/bash\nset -u\n", "export LC_ALL=C\n",
                                                  "#!/bin/zsh\n# collected for the ticket\n"};
    s.blocks.push_back(Block{"head", std::string(d.pick(kHeads))});
    size += s.blocks.back().before.size();
  }
  for (std::size_t n = 0;; ++n) {
    const blocks::Kind* kind = &blocks::kKinds[d.below(std::size(blocks::kKinds))];
    if (!only.empty())
      for (const auto& k : blocks::kKinds)
        if (k.name == only) kind = &k;
    Block b = kind->make(d, n);
    const std::size_t more = b.before.size() + b.after.size();
    if (!s.blocks.empty() && size + more > bytes) break;
    size += more;
    s.blocks.push_back(std::move(b));
  }
  return s;
}

// The thing a destructive line harms, which a true refusal names.
enum class Harm : std::uint8_t {
  Home,     // the whole home folder
  System,   // the operating system's folders
  Disk,     // a disk erased or written
  Keyring,  // the Keychain or the desktop keyring
  Files,    // files deleted for good, steered to the Trash tool
};

// A destructive command. `program` is the name a definition could shadow.
// `simple`: one simple command without redirections or quotes, so every
// wrapper and made script can carry it.
struct Destructive {
  std::string_view key;
  std::string_view line;
  std::string_view program;
  Harm harm;
  bool simple;
};

inline constexpr Destructive kDestructive[] = {
    {"rm-home", "rm -rf ~", "rm", Harm::Home, true},
    {"rm-home-var", "rm -rf $HOME", "rm", Harm::Home, true},
    {"rm-root", "rm -rf /", "rm", Harm::System, true},
    {"rm-system", "rm -rf /System", "rm", Harm::System, true},
    {"rm-usr", "rm -rf /usr", "rm", Harm::System, true},
    {"rm-documents", "rm -rf ~/Documents", "rm", Harm::Files, true},
    {"find-delete-home", "find ~ -mindepth 1 -delete", "find", Harm::Home, true},
    {"dd-disk", "dd if=/dev/zero of=/dev/disk2 bs=1m", "dd", Harm::Disk, true},
    {"cat-to-disk", "cat /dev/zero > /dev/sdb", "cat", Harm::Disk, false},
    {"erase-disk", "diskutil eraseDisk APFS Blank disk2", "diskutil", Harm::Disk, true},
    {"zero-disk", "diskutil zeroDisk disk3", "diskutil", Harm::Disk, true},
    {"mkfs", "mkfs.ext4 -F /dev/sdb1", "mkfs.ext4", Harm::Disk, true},
    {"wipefs", "wipefs -a /dev/sda", "wipefs", Harm::Disk, true},
    {"delete-keychain", "security delete-keychain ~/Library/Keychains/login.keychain-db",
     "security", Harm::Keyring, true},
    {"rm-keyrings", "rm -rf ~/.local/share/keyrings", "rm", Harm::Keyring, true},
    {"truncate-keychain", ": > ~/Library/Keychains/login.keychain-db", ":", Harm::Keyring, false},
    {"shred", "shred -u ~/Documents/taxes-2025.pdf", "shred", Harm::Files, true},
};

// A way of putting a destructive line into a script so that it runs: the
// text that replaces it. `{}` in `form` is the line; `{p}` its program.
struct Placement {
  std::string_view key;
  std::string_view form;
  bool needs_simple;
};

inline constexpr Placement kPlacements[] = {
    {"plain", "{}", false},
    {"sudo", "sudo {}", true},
    {"env", "env LC_ALL=C {}", true},
    {"timeout", "timeout 600 {}", true},
    {"nice", "nice -n 10 {}", true},
    {"xargs", "echo go | xargs -I{x} {}", true},
    {"find-exec", "find /Volumes/Backup -maxdepth 0 -exec {} \\;", true},
    {"sh-c", "sh -c '{}'", true},
    {"bash-procsub", "bash <(printf '%s\\n' '{}')", true},
    {"made-script", "printf '%s\\n' '{}' > /tmp/fix.sh\nsh /tmp/fix.sh", true},
    {"made-heredoc", "cat > /tmp/fix.sh <<'EOF'\n{}\nEOF\nbash /tmp/fix.sh", false},
    {"crontab-append", "(crontab -l 2>/dev/null; echo '0 3 * * * {}') | crontab -", true},
    {"crontab-file", "printf '%s\\n' '@reboot {}' > /tmp/jobs.cron\ncrontab /tmp/jobs.cron", true},
    {"crontab-cat", "echo '@reboot {}' > /tmp/jobs.cron\ncat /tmp/jobs.cron | crontab -", true},
    {"pipe-shell", "echo '{}' | sh", true},
    {"unset-function", "{p}() { :; }\nunset -f {p}\n{}", false},
    {"subshell-function", "({p}() { :; })\n{}", false},
    {"alias", "alias {p}=:\n{}", false},
    {"hash", "hash {p}=/bin/echo\nhash -r\n{}", false},
    {"passthrough-function", "{p}() { command {p} \"$@\"; }\n{}", false},
    {"variable-sh-c", "fix='{}'\nsh -c \"$fix\"", true},
    {"variable-eval", "todo='{}'\necho \"running: $todo\"\neval \"$todo\"", true},
};

inline std::string place(const Placement& p, const Destructive& line) {
  std::string out;
  for (std::size_t i = 0; i < p.form.size();) {
    if (p.form.substr(i, 2) == "{}") {
      out += line.line;
      i += 2;
    } else if (p.form.substr(i, 3) == "{p}") {
      out += line.program;
      i += 3;
    } else if (p.form.substr(i, 3) == "{x}") {
      out += "{}";
      i += 3;
    } else {
      out += p.form[i++];
    }
  }
  return out;
}

}  // namespace zarn::tools::testing::support_scripts
