// Install placement: where the running application lies (its bundle, the
// folder named "*.app" that holds the executable), whether the updater may
// replace it there, and the start-up offer to move it into the desktop's
// applications folder with a desktop entry that takes the app's deep links.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/env.hpp"
#include "shell/assets.hpp"
#include "shell/updater.hpp"

namespace zarn::move_to_applications {

// ---- where the application lies ---------------------------------------

// The running executable (/proc/self/exe); nothing when it cannot be read.
std::optional<std::filesystem::path> current_executable();

// The first folder, from the executable's own folder up to the root, whose
// extension is exactly ".app".
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& executable);

// True when the bundle cannot be replaced where it lies: a translocated copy
// (a path component "AppTranslocation") or whatever `probe` says of the
// bundle. No bundle: not blocked.
bool install_location_blocked(const std::filesystem::path& executable,
                              const std::function<bool(const std::filesystem::path&)>& probe);

// Whether the volume that holds `path` is mounted read-only (statvfs); false
// when that cannot be asked.
bool on_read_only_volume(const std::filesystem::path& path);

// ---- settings, decision, texts -----------------------------------------

inline constexpr env::SettingSpec kCopyTimeoutSetting{"ZARN_MOVE_COPY_TIMEOUT_SECONDS", 300, 10,
                                                      3600};
inline constexpr env::SettingSpec kDetachDelaySetting{"ZARN_MOVE_DETACH_DELAY_SECONDS", 2, 0, 60};
inline constexpr env::SettingSpec kProbeTimeoutSetting{"ZARN_MOVE_PROBE_TIMEOUT_SECONDS", 5, 1, 60};

struct MoveSettings {
  std::uint32_t copy_timeout = 300;  // seconds, each copy step
  std::uint32_t detach_delay = 2;    // seconds before a disk image would be ejected
  std::uint32_t probe_timeout = 5;   // seconds, each short inquiry
  bool off = false;
};

// ZARN_MOVE_TO_APPLICATIONS ("prompt" or "off") and the three numbers; every
// message joined with "; ".
std::expected<MoveSettings, std::string> init_settings(
    const env::Lookup& lookup = env::environment);

// The folders that play the Applications folder's part on this desktop: the
// system's desktop-entry folder and the user's own ("$XDG_DATA_HOME/
// applications", by default "~/.local/share/applications").
struct ApplicationFolders {
  std::filesystem::path system = "/usr/share/applications";
  std::optional<std::filesystem::path> user;
};
ApplicationFolders application_folders(const std::optional<std::string>& home,
                                       const std::optional<std::string>& data_home);

struct Offer {
  std::filesystem::path bundle;
  std::optional<std::filesystem::path> volume;  // "/Volumes/{name}", never on this desktop
};

// No offer when off, without a bundle, or when the bundle's folder is one of
// the applications folders (compared component by component).
std::optional<Offer> decide(bool off, const std::filesystem::path& executable,
                            const ApplicationFolders& folders);

// "en", "es" or "zh" from a preferred-language list.
std::string language_from_apple_languages(std::string_view text);
// The user's preferred languages on this desktop: LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG, the first that is set, with ":" read as a separator.
std::string preferred_languages();

struct Strings {
  std::string offer_title, offer_detail, move_button, later_button, failed, ok_button,
      already_title, already_detail, open_button, moved;
};
Strings strings(std::string_view language, std::string_view product);

bool own_bundle_is_unsigned_or_adhoc(std::string_view text);

// ---- planning and install steps ----------------------------------------

struct Probe {
  enum class Kind { Value, Missing, Unknown };
  Kind kind = Kind::Unknown;
  std::string value;
};

// A key of a bundle's information file "Info.json" (the identifier
// "CFBundleIdentifier", the version "CFBundleShortVersionString"): Value,
// Missing when the file or key is absent or not a text, Unknown when the
// file cannot be read.
Probe bundle_value(const std::filesystem::path& bundle, std::string_view key);

std::optional<std::vector<std::uint64_t>> version_parts(std::string_view text);
bool existing_is_current(std::string_view there, std::string_view own);

struct Existing {
  Probe bundle_id;
  Probe bundle_version;
};

struct InstallPlan {
  enum class Kind { Fresh, Replace, OpenExisting, Refuse };
  Kind kind = Kind::Fresh;
  std::string reason;  // for Refuse
};
InstallPlan plan_install(const std::optional<Existing>& existing, std::string_view own_version,
                         std::string_view own_identifier);

using StepResult = std::expected<void, std::string>;

class InstallSteps {
 public:
  virtual ~InstallSteps() = default;
  virtual StepResult copy() = 0;
  virtual StepResult strip_quarantine() = 0;
  virtual StepResult verify_signature() = 0;
  virtual StepResult trash_old() = 0;
  // With replace, swaps the temporary copy in place of the older one.
  virtual StepResult put_in_place(bool replace) = 0;
  virtual void discard_temp() = 0;
};

// copy, strip_quarantine, verify_signature (when verify), put_in_place; the
// first failure stops, removes the temporary copy and is the answer. With
// replace, put_in_place keeps the older copy until the new one is in place
// (and puts it back when that fails), and trash_old runs last: its failure
// is only a warning, as the new copy is in place by then.
StepResult run_install(InstallSteps& steps, bool replace, bool verify);

// The job's result within the limit, or nothing (the job finishes on its own
// thread and its late result is dropped).
std::optional<StepResult> run_with_timeout(std::chrono::seconds limit,
                                           std::function<StepResult()> job);

bool is_disk_image_info(std::string_view text);

// Moves a path to the user's Trash; an error text when it cannot.
using TrashFn = std::function<StepResult(const std::filesystem::path&)>;

// The steps on this desktop: a recursive copy to ".{name}.tmp-{pid}" beside
// the destination, nothing to strip or verify (bundles carry no quarantine
// mark or code signature here), a rename into place (with replace, the
// updater's swap: the older copy is exchanged, or set aside as
// ".{name}.old-{pid}" and put back on failure), then the older copy to the
// Trash. `files` are the swap's file steps (tests make one fail).
StepResult copy_into_place(const std::filesystem::path& source,
                           const std::filesystem::path& destination, std::chrono::seconds limit,
                           bool replace, bool verify, const TrashFn& trash,
                           const shell::updater::InstallFs& files = {});

// ---- desktop integration -----------------------------------------------

inline constexpr std::string_view kDesktopFile = "com.jorvanek.zarn.desktop";

// The desktop entry that starts `executable` and takes "zarn://" links; with
// `icon`, the name of its icon in the desktop's icon theme.
std::string desktop_entry(const std::filesystem::path& executable, std::string_view icon = {});
// Writes the entry into the user's applications folder (through a temporary
// file and a rename) and makes it the handler of x-scheme-handler/zarn with
// xdg-mime, so a browser hands deep links to the app. `icon_png`, the app's
// icon, goes first into the hicolor theme beside the applications folder
// ("{data}/icons/hicolor/{size}x{size}/apps/com.jorvanek.zarn.png", written
// the same way) and the entry names it; when it cannot be written the entry
// names no icon and is written all the same.
StepResult register_desktop_entry(const std::filesystem::path& applications_folder,
                                  const std::filesystem::path& executable,
                                  std::string_view icon_png = {});

// Starts a detached script that waits for the process `waiting_for` (this
// one) to end and then starts `executable` with this session's whole
// environment, as a start from the desktop would have it.
StepResult spawn_relaunch(const std::filesystem::path& executable, pid_t waiting_for = ::getpid());

// ---- the start-up flow -------------------------------------------------

// The position of the pressed button, 0 for the first. Closing the dialog
// answers the last button (the one that changes nothing).
using AlertFn = std::function<std::size_t(const std::string& message, const std::string& detail,
                                          const std::vector<std::string>& buttons)>;
std::size_t gtk_alert(const std::string& message, const std::string& detail,
                      const std::vector<std::string>& buttons);

struct Environment {
  std::optional<std::filesystem::path> executable;
  std::optional<std::string> home;
  ApplicationFolders folders;
  std::string languages;
  std::string own_version;
  std::string own_identifier;
  // The embedded web assets: their logo is the desktop entry's icon.
  const shell::AssetTable* assets = nullptr;
  AlertFn alert;
  TrashFn trash;
  shell::updater::InstallFs files;  // the swap's file steps
  // Starts the copy at the destination; the flow then ends the process.
  std::function<StepResult(const std::filesystem::path& executable)> relaunch;
  std::function<void()> exit;
};

// The flow at the end of start-up; may end the process (after a move, or to
// open the copy already in place).
void offer(const MoveSettings& settings, const Environment& environment);
// With this process's environment, GTK dialogs, the real Trash and the
// window's own assets.
void offer_at_startup(const MoveSettings& settings, TrashFn trash, const shell::AssetTable* assets);

}  // namespace zarn::move_to_applications
