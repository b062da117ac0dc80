// Which files the agent may read, and on what terms: at once, after the
// user approves, or never; and which contents may be read without asking.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::tools::read_policy {

// What the rules depend on; built fresh for each call.
struct ReadEnv {
  std::string home;         // HOME, else USERPROFILE, else empty
  std::string windows_dir;  // always "C:\Windows"
  bool resolve_links;       // the content test also resolves links

  static ReadEnv from_process();
};

enum class ReadDenial {
  Sensitive,
  NotRegularFile,
  NetworkLocation,
  NotFound,
  NotFullPath,
  OtherUsersFiles,  // in another user's home folder
};

// The fixed text the file-read tool returns for a denial.
std::string_view denial_text(ReadDenial denial);

struct Free {
  std::string path;  // resolved path to open
  bool operator==(const Free&) const = default;
};
struct NeedsApproval {
  std::string path;  // resolved path to open once approved
  std::uint64_t size;
  bool operator==(const NeedsApproval&) const = default;
};
struct Denied {
  ReadDenial reason;
  bool operator==(const Denied&) const = default;
};
using FileReadClass = std::variant<Free, NeedsApproval, Denied>;

// The class of one requested file. Queries the file system (resolving,
// metadata) but never opens or changes the file.
FileReadClass classify_file_read(std::string_view path, bool windows, const ReadEnv& env);

// Lower-cased components of an absolute POSIX path ("~" expanded with
// `home`), with the data-volume prefix removed and /var, /etc, /tmp under
// /private as on macOS; nothing for a relative path, ~user or a NUL.
std::optional<std::vector<std::string>> mac_components(std::string_view path,
                                                       std::string_view home);

// Lower-cased components of a drive path ("c:", then the folders); nothing
// for network, device or provider paths, streams and names ending in a dot
// or space.
std::optional<std::vector<std::string>> win_components(std::string_view path);

inline constexpr std::string_view kContentDenial =
    "outside the folders Zarn reads without asking (system and app logs, the hosts file)";

// Nothing when the content of `path` may be read without asking (system and
// app logs, the hosts and resolver files), else kContentDenial.
std::optional<std::string_view> content_read_denied(std::string_view path, bool windows,
                                                    const ReadEnv& env);

bool content_read_allowed(std::string_view path, bool windows);

// How many names a regular file has, when it has more than one (hard
// links). Any other of its names may be a credential store, and nothing
// lists them, so such a file is read only after the user is asked, in
// whatever folder this name lies: the read tool asks, and nothing reads it
// unasked. Nothing for a file with one name, for what is not a regular file
// and for a path that leads to no file. `path` is taken as the content test
// takes it ("~/" expanded with the home; links followed).
std::optional<std::uint64_t> other_names(std::string_view path, const ReadEnv& env);
// The same for a file already open, from its status (fstat), so that a
// reader judges what it opened.
std::optional<std::uint64_t> other_names(const struct stat& status);

}  // namespace zarn::tools::read_policy

namespace zarn::tools::argv_policy {

// Whether the path lies in the user's own home. /home is a network mount on
// macOS and the folder of local homes here: the user's own is no network
// location, other users' homes stay in the tree.
enum class InOwnHome : bool { No, Yes };

// Whether a lower-case absolute path without "." or ".." lies in a network
// or device tree (/net, /Network, /home, automounts, /mnt, /dev, the
// desktop's network mounts under /run/user/UID/gvfs) other than /dev/null;
// /home does not count for a path in the user's own home.
bool posix_forbidden_tree(std::string_view path, InOwnHome own = InOwnHome::No);

// Where an absolute path lies for the rules that keep out of what is not the
// user's: another user's home folder (under every name the folder of homes
// has here: /home, /var/home, /Users, where a link to one leads, and the
// folder that holds the user's own home), a network or device tree, or
// neither. The folder of homes itself counts as other users' (it lists
// them); /Users/Shared is everyone's, and the administrator's home (/root,
// /var/root) is another user's.
enum class Place : std::uint8_t { Local, Network, OtherUser };
// `path` as written (case kept, "~" already expanded); `home` is the
// user's home folder. Looks up links of the home and of the homes' folders.
Place posix_place(std::string_view path, std::string_view home);

// posix_place is not Local.
bool posix_forbidden_path(std::string_view path, std::string_view home);

}  // namespace zarn::tools::argv_policy
