// Whether a path literal leaves the plain local file system: a network or
// remote location, a reserved DOS device name or a PowerShell provider path.
#pragma once

#include <string_view>

namespace zarn::tools::path_guard {

// "://", a share or device-namespace path (two slashes of either kind), the
// object-manager prefix, WebDAV forms (DavWWWRoot, @SSL, @port) and the
// file:, smb:, http:, https: and webdav schemes.
bool net_like(std::string_view literal);

// Any piece is CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 or LPT1-9
// (superscript 1-3 too), whatever its extension or trailing dots.
bool device_name(std::string_view literal);

// "::" anywhere, or a name of two or more characters before the first
// colon (HKLM:, Env:, file.txt:stream); a drive letter is not one.
bool provider_prefix(std::string_view literal);

// None of the three tests holds.
bool path_literal_ok(std::string_view literal);

// Whether an absolute POSIX path (home expanded, lower-cased) lies where a
// network share or a user-space file system is usually mounted (/mnt,
// /media, /Volumes, /net, gvfs, kio-fuse, ...), so that looking it up may
// wait on a server for as long as the server takes: such a path is judged
// by its text alone.
bool remote_mount(std::string_view path);

}  // namespace zarn::tools::path_guard
