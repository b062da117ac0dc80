// What the running instance does when the executable is started again: hand
// the application URLs among the new arguments on and bring the window up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace zarn::single_instance {

inline constexpr std::size_t kMaxUrlBytes = 2048;

// The arguments that are application URLs, in order: trimmed, at most 2048
// bytes, beginning with "{scheme}://" in any ASCII letter case; each kept as
// its trimmed text.
std::vector<std::string> select_urls(const std::vector<std::string>& args, std::string_view scheme);

// Runs on the single-instance listener thread: selected URLs to the deep-link
// plug-in, then the window "main" shown, unminimized and focused.
void on_second_launch(shell::App& app, std::vector<std::string> args);

}  // namespace zarn::single_instance
