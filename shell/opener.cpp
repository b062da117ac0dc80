/*
 * Hands URLs and folders to xdg-open in a separate process. open_url asks url_allowed first, which
 * tries the scope's patterns with glob_match; reveal_item_in_dir checks the path instead and uses
 * no scope. Both end in spawn_xdg_open, whose success means that the process started, not that
 * anything was opened.
 */
#include "shell/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace zarn::shell {
namespace {

constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

Result<void> spawn_xdg_open(const std::string& target) {
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn does not search PATH, hence the full path. It returns the error number itself, so
  // rc and not errno goes to strerror.
  int rc = ::posix_spawn(&pid, kXdgOpen, nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) return fail(fmt::format("{}: {}", kXdgOpen, std::strerror(rc)));
  // Reap it in the background so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated. The exit status is dropped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and where its run starts, at first with an empty run. After a later
      // mismatch the run grows by one byte and matching resumes behind the star: for "a*c" on
      // "abcbc" the first 'c' leaves "bc" over, so the run grows until the last 'c' fits.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_allowed(const OpenerScope& scope, std::string_view url) {
  for (const auto& d : scope.deny) {
    if (glob_match(d, url)) return false;
  }
  for (const auto& a : scope.allow) {
    if (glob_match(a, url)) return true;
  }
  // A URL that no pattern names is refused, so an empty allow list opens nothing.
  return false;
}

Result<void> open_url(const OpenerScope& scope, std::string_view url) {
  if (!url_allowed(scope, url)) return fail(fmt::format("Not allowed to open url {}", url));
  return spawn_xdg_open(std::string(url));
}

Result<void> reveal_item_in_dir(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (!p.is_absolute()) return fail(fmt::format("not an absolute path: {}", path));
  std::error_code ec;
  // With ec given, exists returns false instead of throwing, so a path that cannot be examined is
  // reported as missing too.
  if (!std::filesystem::exists(p, ec)) return fail(fmt::format("no such item: {}", path));
  return spawn_xdg_open(p.parent_path().string());
}

}  // namespace zarn::shell
