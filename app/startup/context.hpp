// The application context the window shell is built from: the identity, the
// window, the page's security policy, the window's permissions and the
// embedded web assets.
#pragma once

#include <string_view>

#include "app/config/identity.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"

namespace zarn::context {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob: asset: http://asset.localhost; font-src 'self' data:; connect-src 'self' ipc: "
    "http://ipc.localhost; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src "
    "'none'";

// Generated at build time from the web UI's output folder.
const shell::AssetTable& embedded_assets();

// The whole context, fresh. Cannot fail; run() builds it on a thread with an
// 8 MiB stack.
shell::Context generate();

}  // namespace zarn::context
