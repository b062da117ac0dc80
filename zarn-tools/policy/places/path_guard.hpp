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

}  // namespace zarn::tools::path_guard
