/*
 * Sorts a requested file into free to read, readable after approval, or denied. classify_file_read
 * judges the path as written, resolves its links, judges the result again, and only then asks for
 * file type and size. Paths are compared as lists of lower-case components from mac_components or
 * win_components, so a prefix matches whole names only. posix_place decides whose area a path lies
 * in, while content_read_denied decides whether its content may be read unasked. No state is kept
 * between calls; the surroundings come in through ReadEnv.
 */
#include "zarn-tools/policy/read/read_policy.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "zarn-tools/contract/user_home.hpp"
#include "zarn-tools/policy/places/path_guard.hpp"
#include "zarn-tools/policy/places/sensitive.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::tools::argv_policy {

namespace {

using Components = std::vector<std::string>;

// The size test must come first, because std::equal reads start.size() elements of `comps`. An
// empty `start` matches every path.
bool leads_with(const Components& comps, const Components& start) {
  return comps.size() >= start.size() && std::equal(start.begin(), start.end(), comps.begin());
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The desktop's mounts of network shares (and phones, archives): gvfs's
// folder in the user's runtime folder, and KDE's kio-fuse mounts beside it.
bool gvfs_mount(const Components& comps) {
  // mac_components writes /var/run/user/1000/gvfs with "private" in front, so there the run folder
  // is the third component, not the first.
  std::size_t at = 0;
  if (leads_with(comps, {"private", "var"})) at = 2;
  return comps.size() >= at + 4 && comps[at] == "run" && comps[at + 1] == "user" &&
         all_digits(comps[at + 2]) &&
         (comps[at + 3] == "gvfs" || comps[at + 3].starts_with("kio-fuse"));
}

// A process's view of the root (/proc/self/root, /proc/1/root) is the root:
// the path as seen from it.
Components through_proc_root(Components comps) {
  // Loops because views can be nested: /proc/self/root/proc/1/root/etc/hosts loses three
  // components twice and leaves etc, hosts. The result lacks the "private" prefix, so callers join
  // it and parse it again.
  while (comps.size() >= 3 && comps[0] == "proc" && comps[2] == "root" &&
         (all_digits(comps[1]) || comps[1] == "self" || comps[1] == "thread-self"))
    comps.erase(comps.begin(), comps.begin() + 3);
  return comps;
}

// Turns components back into a path; the empty list is the root and gives "/".
std::string joined(const Components& comps) {
  std::string out;
  for (const auto& c : comps) out += "/" + c;
  return out.empty() ? "/" : out;
}

std::optional<Components> parent(std::string_view text, std::string_view home) {
  auto comps = read_policy::mac_components(text, home);
  if (!comps || comps->empty()) return std::nullopt;
  comps->pop_back();
  return comps;
}

// The folders that hold homes here, as lower-case components: their usual
// names, where a link by one of those names leads, and the folders of the
// user's own home when it lies in one of them.
std::vector<Components> homes_folders(std::string_view home) {
  std::vector<Components> out;
  // Drops the root and duplicates. The root must stay out: as an empty list it would match every
  // path, and posix_place would then count everything outside the user's home as another user's.
  auto add = [&out](std::optional<Components> c) {
    if (c && !c->empty() && std::find(out.begin(), out.end(), *c) == out.end())
      out.push_back(std::move(*c));
  };
  for (std::string_view homes : {"/home", "/var/home", "/Users"}) {
    add(read_policy::mac_components(homes, home));
    if (auto resolved = user_home::canonical(homes))
      add(read_policy::mac_components(*resolved, home));
  }
  // Fixed here so that the home's parent is compared only with the usual folders and their link
  // targets. For a home /home/rosa the parent "home" is among them, so the parents of all its
  // forms are added; for /srv/app the parent "srv" is not, and /srv stays an ordinary folder.
  const std::size_t known = out.size();
  const auto forms = user_home::Home(home).forms();
  const bool in_homes = std::any_of(forms.begin(), forms.end(), [&](const std::string& form) {
    auto up = parent(form, home);
    return up && std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(known), *up) !=
                     out.begin() + static_cast<std::ptrdiff_t>(known);
  });
  if (in_homes)
    for (const auto& form : forms) add(parent(form, home));
  return out;
}

}  // namespace

bool posix_forbidden_tree(std::string_view path, InOwnHome own) {
  static constexpr std::string_view kTrees[] = {
      "/net",         "/network",         "/home", "/automount", "/private/var/automount",
      "/private/net", "/private/network", "/mnt",  "/dev"};
  for (auto tree : kTrees) {
    if (own == InOwnHome::Yes && tree == "/home") continue;
    // The character after the tree name must be a slash, so /dev/sda matches /dev but /devices
    // does not.
    if (path == tree ||
        (path.starts_with(tree) && path.size() > tree.size() && path[tree.size()] == '/'))
      return path != "/dev/null";
  }
  // Reached only when no tree matched the text itself: /proc/1/root/net/x becomes /net/x and is
  // judged again. The recursion ends because each round removes at least three components.
  if (auto comps = read_policy::mac_components(path, "")) {
    const Components seen = through_proc_root(*comps);
    if (seen != *comps) return posix_forbidden_tree(joined(seen), own);
    return gvfs_mount(*comps);
  }
  return false;
}

// The order decides the answer: views through /proc first, then the user's own home, the
// administrator's home, the folders of homes, and last the network trees. The own home must come
// before the folders of homes, since it usually lies in one and would otherwise count as another
// user's.
Place posix_place(std::string_view path, std::string_view home) {
  auto comps = read_policy::mac_components(path, home);
  // A path that cannot be parsed is not judged here; classify_file_read turns such a path away as
  // NotFullPath before it asks for the place.
  if (!comps) return Place::Local;
  if (const Components seen = through_proc_root(*comps); seen != *comps)
    return posix_place(joined(seen), home);
  std::string lower;
  for (const auto& c : *comps) lower += "/" + c;
  if (lower.empty()) lower = "/";
  if (auto rest = user_home::Home(home).below(path)) {
    // ~/.gvfs is where older desktops mount network shares.
    const std::string first = text_norm::to_lower(rest->substr(0, rest->find('/')));
    if (first == ".gvfs") return Place::Network;
    return posix_forbidden_tree(lower, InOwnHome::Yes) ? Place::Network : Place::Local;
  }
  // The administrator's home (/root here, /var/root on the Mac) is another
  // user's too: the user's own only when the app runs as that user.
  const Components own = read_policy::mac_components(home, home).value_or(Components{});
  // The second form is how mac_components writes /var/root.
  for (const Components& admin : {Components{"root"}, Components{"private", "var", "root"}})
    if (leads_with(*comps, admin) && own != admin) return Place::OtherUser;
  for (const auto& homes : homes_folders(home)) {
    if (!leads_with(*comps, homes)) continue;
    // Goes on to the next folder instead of returning, so /Users/Shared still passes the remaining
    // folders and the network trees. The exception holds for /Users only; /home/shared stays
    // another user's.
    if (comps->size() > homes.size() && homes == Components{"users"} &&
        (*comps)[homes.size()] == "shared")
      continue;
    return Place::OtherUser;
  }
  return posix_forbidden_tree(lower) ? Place::Network : Place::Local;
}

bool posix_forbidden_path(std::string_view path, std::string_view home) {
  return posix_place(path, home) != Place::Local;
}

}  // namespace zarn::tools::argv_policy

namespace zarn::tools::read_policy {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

constexpr std::string_view kWindowsDir = "C:\\Windows";

// C file functions stop at a NUL, so a path with one inside would be judged in full but opened
// only up to that point.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// "~" and "~/..." under `home`; nothing for "~user"; other paths unchanged.
std::optional<std::string> expand_home(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) {
    // Trailing slashes are cut so that the join gives exactly one: /home/rosa/ with ~/x gives
    // /home/rosa/x, and a home of / gives /x.
    std::string_view h = home;
    while (h.ends_with("/")) h.remove_suffix(1);
    return std::string(h) + "/" + std::string(path.substr(2));
  }
  if (path.starts_with("~")) return std::nullopt;
  return std::string(path);
}

std::string joined(const Components& comps) {
  std::string out;
  for (const auto& c : comps) out += "/" + c;
  return out.empty() ? "/" : out;
}

bool sensitive(std::string_view path) { return sensitive::is_sensitive_path(path).has_value(); }

bool starts_with(const Components& comps, const Components& root) {
  if (root.size() > comps.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (comps[i] != root[i]) return false;
  return true;
}

// Expects backslashes, so callers convert forward slashes first. "C:x" fails because without the
// backslash it is relative to the drive's current folder.
bool drive_path(std::string_view p) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return p.size() >= 3 && letter(p[0]) && p[1] == ':' && p[2] == '\\';
}

// Looked up where user_home puts absolute paths (the machine's own disk
// outside tests).
std::optional<std::string> resolve(std::string_view p) { return user_home::canonical(p); }

std::optional<ReadDenial> place_denial(std::string_view path, std::string_view home) {
  switch (argv_policy::posix_place(path, home)) {
    case argv_policy::Place::Local:
      return std::nullopt;
    case argv_policy::Place::Network:
      return ReadDenial::NetworkLocation;
    case argv_policy::Place::OtherUser:
      return ReadDenial::OtherUsersFiles;
  }
  return std::nullopt;
}

std::string without_verbatim_prefix(std::string text) {
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

// A path's folder and final name as a person reads them: trailing slashes
// and a final "." do not hide the name ("x/new/" names "new"); a final ".."
// or a bare root names nothing.
std::optional<std::pair<fs::path, fs::path>> parent_and_name(fs::path p) {
  while ((!p.has_filename() || p.filename() == ".") && p.has_relative_path()) p = p.parent_path();
  if (!p.has_filename() || p.filename() == ".." || !p.has_parent_path()) return std::nullopt;
  return std::pair{p.parent_path(), p.filename()};
}

// The path with links resolved as far as it exists; a missing tail is
// appended to the resolved ancestor.
std::string resolve_tolerant(const std::string& start) {
  // For /var/log/app/new.log with new.log missing, the first lookup fails, the name is set aside,
  // and /var/log/app resolves; the name is then put back behind the resolved folder. This lets a
  // file that does not exist yet be judged by where its folder really lies.
  fs::path current(start);
  std::vector<fs::path> missing;
  while (true) {
    if (auto c = resolve(current.native())) {
      fs::path out(*c);
      // Names were collected from the end of the path, so they are appended in reverse.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return text::from_utf8_lossy(out.native());
    }
    auto split = parent_and_name(current);
    // Nothing is left to climb to, as at the root or at a final "..", so the path is returned as
    // it came.
    if (!split) return start;
    missing.push_back(split->second);
    current = split->first;
  }
}

// The roots must be written as mac_components writes paths, in lower case and with "private"
// before var and etc, or they match nothing. Entries for single files work the same way, as a full
// match is also a prefix.
std::vector<Components> posix_roots(const ReadEnv& env) {
  std::vector<Components> roots = {
      {"private", "var", "log"},
      {"library", "logs"},
      {"private", "etc", "hosts"},
      {"private", "etc", "resolv.conf"},
      {"private", "var", "run", "resolv.conf"},
  };
  if (auto home = mac_components(env.home, env.home)) {
    home->push_back("library");
    home->push_back("logs");
    roots.push_back(std::move(*home));
  }
  // When the home is a link, resolved log paths lie under its target, so the target's log folder
  // must be a root too.
  if (env.resolve_links && !env.home.empty()) {
    if (auto c = resolve(env.home)) {
      if (auto home = mac_components(*c, env.home)) {
        home->push_back("library");
        home->push_back("logs");
        roots.push_back(std::move(*home));
      }
    }
  }
  return roots;
}

// The path must lie under a root twice, as written and with its links resolved. A link /var/log/x
// that leads to /etc/passwd passes the first test, but resolves to private, etc, passwd, matches
// no root and is denied.
std::optional<std::string_view> posix_content_denied(std::string_view path, const ReadEnv& env) {
  auto comps = mac_components(path, env.home);
  if (!comps) return kContentDenial;
  auto roots = posix_roots(env);
  bool under_root = false;
  for (const auto& r : roots) under_root = under_root || starts_with(*comps, r);
  // The recursion ends after one step, because the rewritten path starts with "~" and not with
  // "/".
  if (!under_root && path.starts_with("/")) {
    // The home's roots are written from HOME: the home under another of its
    // names (/home/rosa for /var/home/rosa) is judged as its "~/" form.
    if (auto rest = user_home::Home(env.home).below(path))
      return posix_content_denied(rest->empty() ? "~" : "~/" + *rest, env);
  }
  if (!under_root) return kContentDenial;
  std::string expanded = path.starts_with("~") ? joined(*comps) : std::string(path);
  // Both spellings are asked about, so a rule that fits only the "~" form or only the full form
  // still applies.
  if (sensitive(path) || sensitive(expanded)) return kContentDenial;
  if (!env.resolve_links) return std::nullopt;

  std::string start = expand_home(path, env.home).value_or(std::string(path));
  std::string resolved = resolve_tolerant(start);
  auto resolved_comps = mac_components(resolved, env.home);
  if (!resolved_comps) return kContentDenial;
  for (const auto& r : roots) {
    if (!starts_with(*resolved_comps, r)) continue;
    if (sensitive(resolved)) return kContentDenial;
    return std::nullopt;
  }
  return kContentDenial;
}

std::optional<std::string_view> windows_content_denied(std::string_view path, const ReadEnv& env) {
  auto comps = win_components(path);
  if (!comps) return kContentDenial;
  for (std::string_view dir : {std::string_view(env.windows_dir), kWindowsDir}) {
    while (dir.ends_with("\\")) dir.remove_suffix(1);
    // The backslash is needed for a drive root: "C:" alone is no drive path, while "C:\" is. For a
    // deeper folder it only adds an empty piece, which win_components skips.
    auto base = win_components(std::string(dir) + "\\");
    if (!base) continue;
    Components logs = *base, hosts = *base;
    logs.push_back("logs");
    for (const char* c : {"system32", "drivers", "etc", "hosts"}) hosts.push_back(c);
    for (const auto& root : {logs, hosts}) {
      if (!starts_with(*comps, root)) continue;
      // A sensitive file stays denied even inside a log folder.
      if (sensitive(path)) return kContentDenial;
      return std::nullopt;
    }
  }
  return kContentDenial;
}

}  // namespace

ReadEnv ReadEnv::from_process() {
  // A value that is not valid UTF-8 counts as unset, so a broken HOME falls back to USERPROFILE.
  auto var = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  auto home = var("HOME");
  if (!home) home = var("USERPROFILE");
  return ReadEnv{home.value_or(""), std::string(kWindowsDir), true};
}

std::string_view denial_text(ReadDenial denial) {
  // Has no default case, so compilers that check enum switches can report a new denial without a
  // text.
  switch (denial) {
    case ReadDenial::Sensitive:
      return "Zarn never reads that file: it holds passwords, keys, sign-in data or history. If "
             "it matters, ask the user to check it themselves.";
    case ReadDenial::NotRegularFile:
      return "That path is a folder or a special file, not a regular file, so it cannot be read "
             "as text. To look inside a folder, list it instead.";
    case ReadDenial::NetworkLocation:
      return "Zarn does not read files on network locations.";
    case ReadDenial::NotFound:
      return "That file was not found. Check the full path.";
    case ReadDenial::NotFullPath:
      return "Give the full path of the file (starting with / or a drive letter).";
    case ReadDenial::OtherUsersFiles:
      return "That file is in another user's home folder: Zarn does not read other people's "
             "files.";
  }
  return {};
}

// Works on the text alone, without the file system. /System/Volumes/Data/var/log/../tmp/X loses
// log to "..", then the three data-volume names, and gets "private" in front: private, var, tmp,
// x.
std::optional<std::vector<std::string>> mac_components(std::string_view path,
                                                       std::string_view home) {
  if (path.empty() || has_nul(path)) return std::nullopt;
  auto expanded = expand_home(path, home);
  if (!expanded || !expanded->starts_with("/")) return std::nullopt;
  Components comps;
  std::string_view rest = *expanded;
  while (!rest.empty()) {
    std::size_t cut = rest.find('/');
    std::string_view piece = rest.substr(0, cut);
    // At the root there is nothing to remove, so the ".." is dropped, as /.. is / itself.
    if (piece == "..") {
      if (!comps.empty()) comps.pop_back();
    } else if (!piece.empty() && piece != ".") {
      comps.push_back(text_norm::to_lower(piece));
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Counted first and removed at once: a path that repeats the prefix
  // would otherwise shift the list once per repetition.
  std::size_t drop = 0;
  while (comps.size() - drop >= 3 && comps[drop] == "system" && comps[drop + 1] == "volumes" &&
         comps[drop + 2] == "data")
    drop += 3;
  comps.erase(comps.begin(), comps.begin() + static_cast<std::ptrdiff_t>(drop));
  // Must follow the removal of the data-volume prefix, since only then does etc or var stand
  // first. A path that already starts with /private is left as it is.
  if (!comps.empty() && (comps[0] == "var" || comps[0] == "etc" || comps[0] == "tmp"))
    comps.insert(comps.begin(), "private");
  return comps;
}

std::optional<std::vector<std::string>> win_components(std::string_view path) {
  std::string_view trimmed = text_norm::trim(path);
  if (trimmed.empty()) return std::nullopt;
  std::string p(trimmed);
  for (char& c : p)
    if (c == '/') c = '\\';
  if (has_nul(p)) return std::nullopt;
  // Removed before the checks so that \\?\C:\x is judged as C:\x. What is not a drive path after
  // that gives nothing further down.
  if (p.starts_with("\\\\?\\")) p.erase(0, 4);
  if (path_guard::net_like(p) || path_guard::device_name(p) || path_guard::provider_prefix(p))
    return std::nullopt;
  if (!drive_path(p)) return std::nullopt;
  Components comps{text_norm::to_lower(p.substr(0, 2))};
  std::string_view rest = std::string_view(p).substr(3);
  while (true) {
    std::size_t cut = rest.find('\\');
    std::string_view piece = rest.substr(0, cut);
    if (piece == "..") {
      // Keeps the drive in place: C:\..\x gives c:, x.
      if (comps.size() >= 2) comps.pop_back();
    } else if (!piece.empty() && piece != ".") {
      // Windows drops trailing dots and spaces when it opens a name, so "logs." would be compared
      // as one name and opened as another.
      if (piece.ends_with(".") || piece.ends_with(" ")) return std::nullopt;
      // A colon after the drive names an alternate data stream of a file, not a file of its own.
      if (piece.find(':') != std::string_view::npos) return std::nullopt;
      comps.push_back(text_norm::to_lower(piece));
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return comps;
}

FileReadClass classify_file_read(std::string_view path, bool windows, const ReadEnv& env) {
  std::string_view request = text_norm::trim(path);
  if (request.empty() || has_nul(request)) return Denied{ReadDenial::NotFullPath};
  std::optional<std::string> resolved;
  if (!windows) {
    if (request.find("://") != std::string_view::npos) return Denied{ReadDenial::NetworkLocation};
    // For ~user nothing is expanded and the request stays as written; mac_components then rejects
    // it, which gives NotFullPath.
    std::string expanded = expand_home(request, env.home).value_or(std::string(request));
    if (!mac_components(expanded, env.home)) return Denied{ReadDenial::NotFullPath};
    // Comes before the sensitive test, so a key file in another user's home is reported as that
    // user's file. It also comes before resolve, so a path seen to lie on a network mount is
    // refused without being looked up.
    if (auto denial = place_denial(expanded, env.home)) return Denied{*denial};
    if (sensitive(request) || sensitive(expanded)) return Denied{ReadDenial::Sensitive};
    resolved = resolve(expanded);
  } else {
    std::string converted(request);
    for (char& c : converted)
      if (c == '/') c = '\\';
    // Tested before the drive letter, so \\server\share is reported as a network location and not
    // as an incomplete path.
    if (path_guard::net_like(converted) || path_guard::device_name(converted) ||
        path_guard::provider_prefix(converted))
      return Denied{ReadDenial::NetworkLocation};
    if (!drive_path(converted)) return Denied{ReadDenial::NotFullPath};
    if (sensitive(request) || sensitive(converted)) return Denied{ReadDenial::Sensitive};
    resolved = resolve(converted);
  }
  if (!resolved) return Denied{ReadDenial::NotFound};
  std::string text = without_verbatim_prefix(*resolved);
  // A link with a harmless name may lead to a sensitive file or out of the allowed places, so
  // these tests are repeated on the resolved path.
  if (sensitive(text)) return Denied{ReadDenial::Sensitive};
  if (windows) {
    // Looks at the unstripped result too: without its prefix, \\?\UNC\server\share reads
    // UNC\server\share and no longer starts with two backslashes.
    if (resolved->starts_with("\\\\?\\UNC\\") || path_guard::net_like(text))
      return Denied{ReadDenial::NetworkLocation};
  } else if (auto denial = place_denial(text, env.home)) {
    return Denied{*denial};
  }
  std::error_code ec;
  const fs::path on_disk = user_home::on_disk(text);
  auto status = fs::status(on_disk, ec);
  // The file may vanish between resolving and this query, so a failure here is also NotFound.
  if (ec) return Denied{ReadDenial::NotFound};
  if (!fs::is_regular_file(status)) return Denied{ReadDenial::NotRegularFile};
  auto size = fs::file_size(on_disk, ec);
  if (ec) return Denied{ReadDenial::NotFound};
  // The content test gets the request, because it judges the written path as well as the resolved
  // one; the count of names is taken on the resolved file. A log file with a second hard link
  // therefore needs approval. The count is not consulted on Windows.
  if (!content_read_denied(request, windows, env) && (windows || !other_names(text, env)))
    return Free{text};
  return NeedsApproval{text, size};
}

std::optional<std::string_view> content_read_denied(std::string_view path, bool windows,
                                                    const ReadEnv& env) {
  return windows ? windows_content_denied(path, env) : posix_content_denied(path, env);
}

bool content_read_allowed(std::string_view path, bool windows) {
  // The environment is read anew on each call, so a changed HOME takes effect at once.
  return !content_read_denied(path, windows, ReadEnv::from_process()).has_value();
}

std::optional<std::uint64_t> other_names(std::string_view path, const ReadEnv& env) {
  // A relative path or ~user is no file the content test lets through.
  const auto expanded = expand_home(path, env.home);
  if (!expanded || !expanded->starts_with("/") || has_nul(*expanded)) return std::nullopt;
  struct stat status {};
  // stat follows links, so the count belongs to the file the path leads to, not to the link.
  if (::stat(user_home::on_disk(*expanded).c_str(), &status) != 0) return std::nullopt;
  return other_names(status);
}

std::optional<std::uint64_t> other_names(const struct stat& status) {
  // The type is tested first because folders often have a link count above one without having
  // other names. A regular file with a count of 2 gives 2, one with a count of 1 gives nothing.
  if (!S_ISREG(status.st_mode) || status.st_nlink <= 1) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_nlink);
}

}  // namespace zarn::tools::read_policy
