// Opening a file that a tool found by listing one of its own folders (crash
// reports, launch agents): only what lies inside that folder, and only what
// the file-read tool's credential rules would let it show.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zarn-tools/contract/user_file.hpp"

namespace zarn::folder_file {

// Why a listed file is not read: the system's answer, a link that leads out
// of the folder, or the read tool's own sentence for a credential store,
// another user's file or a network location.
struct Refusal {
  enum class Why { System, LinkOut, NotShown };
  Why why = Why::System;  // NotShown: the read tool's credential rules
  std::string text;
};

// `relative` names the entry beneath `folder` (usually its bare name). A link
// is followed only while it stays inside the folder; the file is then
// judged where it really lies, so a folder that is itself a link into a
// credential store is refused too, and a folder that is a link elsewhere
// shows only what the read tool shows without asking. A file with other
// names is refused (other_names). Looks and opens; changes nothing.
std::expected<tools::user_file::UserFile, Refusal> open(const std::filesystem::path& folder,
                                                        const std::filesystem::path& relative);

// Why a file with more than one name (hard links) is not shown by a reader
// that found it in a folder: another of its names may be a credential
// store (a crash report hard-linked to ~/.pgpass), and nothing tells the
// other names, so the read tool's rules cannot be asked about them. Nothing
// for a file with one name.
std::optional<std::string> other_names(const struct stat& status);

// Where `folder` leads when its own name is a symbolic link (the folder it
// names when that cannot be resolved); nothing when it is no link.
std::optional<std::filesystem::path> folder_leads_elsewhere(const std::filesystem::path& folder);

// The read tool's refusal of a file at `real_path` (links resolved) for what
// it holds or where it lies; nothing when it may be shown.
std::optional<std::string> credential_refusal(const std::filesystem::path& real_path);

}  // namespace zarn::folder_file
