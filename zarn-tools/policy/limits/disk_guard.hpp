// Tells a disk from every other path: by its name on Linux and macOS, and by
// its type where the path is here.
#pragma once

#include <functional>
#include <string_view>

#include "zarn-tools/policy/line/command_walk.hpp"

namespace zarn::tools::disk_guard {

// Whether `path` names a disk: a block device by its name on Linux or macOS
// (/dev/sda, /dev/nvme0n1, /dev/mmcblk0, /dev/mapper/x, /dev/disk/by-id/...,
// /dev/disk2, /dev/rdisk2), or, where the path exists here, by its type once
// links are followed. Character devices that are not disks (printers, serial
// lines, terminals, sound) and files are not disks; a name under /dev that
// is neither known nor present counts as a disk. `path` is absolute, starts
// with "~/" or "$HOME/", or is relative to `cwd` (a folder of the line, or
// empty when relative paths cannot be placed).
bool is_disk(std::string_view path, std::string_view cwd, std::string_view home);

// Whether a word names a disk anywhere in it: the word itself, an option's
// value (of=, --output=, -o/dev/x), or a device path inside it
// (FILE:/dev/sda, ${D:-/dev/sda}). With `cwd_unknown`, a relative name that
// would be a disk under /dev counts too.
bool names_disk(std::string_view word, std::string_view cwd, bool cwd_unknown,
                std::string_view home);

}  // namespace zarn::tools::disk_guard
