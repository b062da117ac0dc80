// The settings page opener: shows the user one page of the system Settings
// app, chosen by a short key, so they can look or change it by hand.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app/exec/proc.hpp"
#include "zarn-tools/contract/tool.hpp"

namespace zarn::settings_pages {

// One page: its key, its macOS address (absent where macOS has no such
// page) and the Windows address the table also carries.
struct Page {
  std::string_view key;
  std::optional<std::string_view> macos;
  std::string_view windows;
};

// The 28 pages in their fixed order.
std::span<const Page> pages();

// Whether this system opens "x-apple.systempreferences:" addresses. Only
// macOS has that Settings app; elsewhere `open` (xdg-open on Linux) starts,
// finds no handler and fails after the start was reported.
bool system_opens_settings_pages();

// Starts a program without waiting for it; the seam tests answer through.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> launch(const proc::Cmd& cmd) = 0;
  // Whether a started "open" of a Settings page address shows the page.
  virtual bool opens_settings_pages() const { return system_opens_settings_pages(); }
};
// Starts `cmd` for real, in the application's process group. Process-wide.
Opener& system_opener();

// Changes nothing. `opener` must outlive the tool. Where the opener cannot
// show Settings pages, every page is answered as one that cannot be opened
// here, and nothing starts.
class OpenSettingsPage final : public tools::Tool {
 public:
  explicit OpenSettingsPage(Opener& opener = system_opener()) : opener_(opener) {}
  std::string_view name() const override { return "open_settings_page"; }
  std::string_view description() const override;
  json::Value input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  tools::RecoveryKind recovery_kind_for_input(const json::Value&) const override {
    return tools::RecoveryKind::ReadOnly;
  }
  Result<tools::ToolResult> execute(const json::Value& input) const override;

 private:
  Opener& opener_;
};

}  // namespace zarn::settings_pages
