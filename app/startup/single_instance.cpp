/*
 * Handles a second start of the program: select_urls picks the deep links out of its arguments,
 * the deep-link plug-in receives them, and the main window is then brought forward, even when no
 * link was found.
 */
#include "app/startup/single_instance.hpp"

#include "app/config/env.hpp"
#include "app/startup/context.hpp"
#include "shell/plugins.hpp"

namespace zarn::single_instance {
namespace {

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> select_urls(const std::vector<std::string>& args,
                                     std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://";
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    std::string_view trimmed = env::trim_unicode_space(arg);
    // Measured in bytes after trimming; an overlong argument is dropped whole, and the rest are
    // still examined.
    if (trimmed.size() > kMaxUrlBytes) continue;
    if (starts_with_ignoring_ascii_case(trimmed, prefix)) urls.emplace_back(trimmed);
  }
  return urls;
}

void on_second_launch(shell::App& app, std::vector<std::string> args) {
  auto urls = select_urls(args, context::kUrlScheme);
  if (auto* deep_links = app.plugin<shell::DeepLinkPlugin>()) {
    deep_links->handle_cli_arguments(app, urls);
  }
  // Looked up apart from the plug-in, so the window still comes forward when there is no plug-in.
  if (auto window = app.window(context::kMainWindow)) {
    window->show();
    window->unminimize();
    window->set_focus();
  }
}

}  // namespace zarn::single_instance
