/*
 * Exercises the offer to move the app into an applications folder, from finding its bundle and
 * reading the settings to placing the copy, writing the desktop entry and starting the copy. Tests
 * outside the Placement fixture call single functions with fixed inputs. The fixture runs offer()
 * on a real temporary folder, while its callbacks record the alerts, the trashing, the relaunch
 * and the exit. These records last for one test, so a test that calls offer() twice must reset
 * what it checks again. Real file operations run unless a test replaces them through env_.files.
 */
#include "app/updates/move_to_applications.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "app/startup/context.hpp"
#include "shell/app_icon.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::move_to_applications {
namespace {
namespace fs = std::filesystem;

// Turns a map into an environment: a name that is not in it reads as unset (nullopt), which is
// different from a variable set to an empty string.
env::Lookup lookup_of(std::map<std::string, std::string> values) {
  // The map is captured by value because the returned function outlives the parameter.
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The second argument stands in for the read-only check, so both of its answers can be forced
// without mounting a volume.
TEST(BundleLocation, FindsTheBundleAndBlocksOnlyWhatCannotBeReplaced) {
  auto never = [](const fs::path&) { return false; };
  auto always = [](const fs::path&) { return true; };
  EXPECT_EQ(find_bundle("/opt/Zarn.app/bin/zarn"), fs::path("/opt/Zarn.app"));
  // The bundle suffix is matched with its case, so ".APP" does not count.
  EXPECT_FALSE(find_bundle("/opt/Zarn.APP/zarn").has_value());
  // With no bundle in the path, even a read-only location does not count as blocked.
  EXPECT_FALSE(install_location_blocked("/usr/bin/zarn", always));
  // A translocated path is blocked by its name alone: the check passed in says the volume is
  // writable.
  EXPECT_TRUE(install_location_blocked("/private/var/AppTranslocation/X/d/Zarn.app/zarn", never));
  EXPECT_TRUE(install_location_blocked("/media/cd/Zarn.app/zarn", always));
  EXPECT_FALSE(install_location_blocked("/home/u/Downloads/Zarn.app/zarn", never));
  EXPECT_FALSE(on_read_only_volume(fs::temp_directory_path()));
  EXPECT_TRUE(on_read_only_volume("/proc/self") || !on_read_only_volume("/"));
}

// The word is trimmed and lower-cased before it is compared, and the error quotes that form: "
// Never " is reported as "never".
TEST(MoveSettings, ReadsTheWordAndTheNumbers) {
  auto off = init_settings(lookup_of({{"ZARN_MOVE_TO_APPLICATIONS", "  OFF "}}));
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->off);
  // No timeout is in the map, so this is the default.
  EXPECT_EQ(off->copy_timeout, 300u);
  EXPECT_FALSE(init_settings(lookup_of({{"ZARN_MOVE_TO_APPLICATIONS", "Prompt"}}))->off);
  EXPECT_EQ(init_settings(lookup_of({{"ZARN_MOVE_TO_APPLICATIONS", " Never "}})).error(),
            "ZARN_MOVE_TO_APPLICATIONS must be \"prompt\" or \"off\" (got \"never\")");
  // Both numbers are bad (5 is below 10, 0 is below 1), and one error must name both, joined by ";
  // ", so that a user can mend them in one go.
  EXPECT_EQ(init_settings(lookup_of({{"ZARN_MOVE_COPY_TIMEOUT_SECONDS", "5"},
                                     {"ZARN_MOVE_PROBE_TIMEOUT_SECONDS", "0"}}))
                .error(),
            "ZARN_MOVE_COPY_TIMEOUT_SECONDS must be a whole number from 10 to 3600 (got \"5\"); "
            "ZARN_MOVE_PROBE_TIMEOUT_SECONDS must be a whole number from 1 to 60 (got \"0\")");
}

TEST(Decide, OffersOutsideTheApplicationsFolders) {
  // Without a data folder the user's folder is built from the home; with "/data", as below, it
  // becomes "/data/applications" and the home plays no part.
  const auto folders = application_folders("/home/u", std::nullopt);
  EXPECT_EQ(folders.user, fs::path("/home/u/.local/share/applications"));
  EXPECT_EQ(application_folders("/home/u", "/data").user, fs::path("/data/applications"));
  EXPECT_FALSE(decide(false, "/home/u/.local/share/applications/Zarn.app/zarn", folders));
  EXPECT_FALSE(decide(false, "/usr/share/applications/Zarn.app/zarn", folders));
  // The same path gets an offer further down with false, so it is the first argument alone that
  // suppresses it here.
  EXPECT_FALSE(decide(true, "/home/u/Downloads/Zarn.app/zarn", folders));
  // An executable outside a bundle leaves nothing to move, so there is no offer.
  EXPECT_FALSE(decide(false, "/home/u/Downloads/zarn", folders));
  auto offer = decide(false, "/home/u/Downloads/Zarn.app/zarn", folders);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->bundle, fs::path("/home/u/Downloads/Zarn.app"));
  EXPECT_FALSE(offer->volume.has_value());
  // The volume is /Volumes plus one path component, with its space kept, and not the whole path
  // above the bundle.
  EXPECT_EQ(decide(false, "/Volumes/Zarn 2/Zarn.app/zarn", folders)->volume,
            fs::path("/Volumes/Zarn 2"));
  // The offer is still made here, but a path through AppTranslocation names no volume even though
  // it starts with /Volumes.
  EXPECT_FALSE(decide(false, "/Volumes/X/AppTranslocation/Zarn.app/zarn", folders)->volume);
}

TEST(Dialog, LanguageAndTexts) {
  // The rows mix the parenthesised, quoted list with plain locale names. The region and encoding
  // are dropped, so "es_MX.UTF-8" gives "es", the first entry wins over a later "en", and a
  // language without texts, such as "pt-BR", gives "en".
  for (auto [list, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"(\n    \"es-419\",\n    en\n)", "es"},
           {"(\"zh-Hant-TW\")", "zh"},
           {"pt-BR", "en"},
           {"", "en"},
           {"zh_CN.UTF-8,en", "zh"},
           {"es_MX.UTF-8", "es"}}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(language_from_apple_languages(list), want);
  }
  EXPECT_EQ(strings("es", "Zarn").offer_title, "¿Mover Zarn a la carpeta Aplicaciones?");
  // There are no French texts, so the English ones are used.
  EXPECT_EQ(strings("fr", "Zarn").failed,
            "Zarn could not move itself. Drag Zarn into Applications in Finder.");
  EXPECT_EQ(strings("zh", "Zarn").open_button, "打开");
  EXPECT_TRUE(own_bundle_is_unsigned_or_adhoc("x: code object is not signed at all"));
  EXPECT_FALSE(own_bundle_is_unsigned_or_adhoc("Authority=Developer ID"));
  EXPECT_TRUE(is_disk_image_info("   Protocol:   Disk Image\n"));
  EXPECT_TRUE(is_disk_image_info("Device / Media Name: Apple Disk Image"));
  // The words must be the value of a known key: here the protocol is USB and "Disk Image" stands
  // alone on its line.
  EXPECT_FALSE(is_disk_image_info("Protocol: USB\nDisk Image"));
}

// Identity decides first: a copy with another or no identifier is refused even when its version is
// 9. Only for the same app do the versions choose between opening and replacing.
TEST(PlanInstall, AgainstTheCopyThere) {
  using K = InstallPlan::Kind;
  using P = Probe::Kind;
  const Probe ours{P::Value, "com.jorvanek.zarn"};
  // The reason is compared in each row, so leaving it empty also demands that a plan other than a
  // refusal gives none.
  struct Case {
    std::string name;
    std::optional<Existing> existing;
    K want;
    std::string reason = {};
  };
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, K::Fresh},
      {"same", Existing{ours, {P::Value, "2.5.42"}}, K::OpenExisting},
      {"fourth_number", Existing{ours, {P::Value, "2.5.42.1"}}, K::OpenExisting},
      {"newer_with_remark", Existing{ours, {P::Value, "2.6 beta"}}, K::OpenExisting},
      {"older", Existing{ours, {P::Value, "2.5"}}, K::Replace},
      {"letters", Existing{ours, {P::Value, "v3"}}, K::Replace},
      {"no_version", Existing{ours, {P::Missing, ""}}, K::Replace},
      {"version_unknown", Existing{ours, {P::Unknown, ""}}, K::Refuse,
       "the version of the copy there is unknown"},
      {"other_app", Existing{{P::Value, "com.other"}, {P::Value, "9"}}, K::Refuse,
       "the copy there is another app (com.other)"},
      {"no_identifier", Existing{{P::Missing, ""}, {P::Value, "9"}}, K::Refuse,
       "the copy there has no readable identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_install(c.existing, "2.5.42", "com.jorvanek.zarn");
    EXPECT_EQ(plan.kind, c.want);
    EXPECT_EQ(plan.reason, c.reason);
  }
}

// The app's icon as the web UI ships it (and the binary embeds it).
std::string app_logo() {
  // Read from the source tree, so comparing an installed icon with it also shows that the embedded
  // bytes match the file.
  return fixtures::read_file(fs::path(ZARN_SOURCE_DIR) / "web/public/zarn-icon.png");
}

// Where the icon of the entry lives under a data folder, by its side.
fs::path icon_path(const fs::path& data, int size) {
  // The one argument fills both places, so 128 gives "128x128".
  return data / "icons/hicolor" / fmt::format("{0}x{0}", size) / "apps/com.jorvanek.zarn.png";
}

// Root writes into a read-only folder anyway; this thread gives up that
// privilege while the guard lives, so a folder's mode counts for it too.
class WithoutOverride {
 public:
  // Only the effective set is reduced. The capability stays in the permitted set, which is what
  // lets the destructor raise it again without further privilege.
  WithoutOverride() {
    // If the current set cannot be read, dropped_ stays false and the destructor leaves the thread
    // alone.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the interface splits the 64 capability bits over two structs. CAP_DAC_OVERRIDE
    // is below 32, so its bit is in the first, but both have to be passed.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutOverride() {
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the privilege at its own end, while the original still counts on it being
  // gone.
  WithoutOverride(const WithoutOverride&) = delete;
  WithoutOverride& operator=(const WithoutOverride&) = delete;

 private:
  // A pid of 0 means the calling thread, so the guard must end on the thread that made it.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
};

// Files whose name shows a temporary write, under `folder`.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error code covers only opening the folder, so a missing folder gives an empty list; an
  // error while walking on throws. The default-constructed iterator marks the end.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != decltype(it)(); ++it)
    if (it->path().filename().string().find(".tmp") != std::string::npos)
      found.push_back(it->path());
  return found;
}

// A bundle of version `version` at `at`.
void make_bundle(const fs::path& at, const std::string& version) {
  // May be called on a bundle that exists: the files are truncated and rewritten, which lets a
  // test change the version in place.
  fs::create_directories(at / "resources");
  std::ofstream(at / "zarn") << "#!/bin/sh\n";
  // A file made by ofstream is not executable, so the mode has to be set.
  fs::permissions(at / "zarn", fs::perms::owner_all);
  // The pieces join into one JSON object; for 2.5.42 it ends in
  // "CFBundleShortVersionString":"2.5.42"}.
  std::ofstream(at / "Info.json") << R"({"CFBundleIdentifier":"com.jorvanek.zarn",)"
                                  << R"("CFBundleShortVersionString":")" << version << "\"}";
}

// Sets up a downloaded bundle of version 2.5.42 with no copy in the applications folder yet. Tests
// shape the case by calling make_bundle on apps(), setting answer_ or replacing callbacks, and
// then call offer().
class Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    make_bundle(dir_.path() / "Downloads/Zarn.app", "2.5.42");
    env_.executable = dir_.path() / "Downloads/Zarn.app/zarn";
    env_.home = dir_.path().string();
    // A system folder that does not exist, so even root is sent to the user's.
    env_.folders = {dir_.path() / "system-applications", dir_.path() / "data/applications"};
    env_.own_version = "2.5.42";
    env_.own_identifier = "com.jorvanek.zarn";
    env_.assets = &context::embedded_assets();
    // The return value is the index of the chosen button: 0 accepts the offer and 1 declines it.
    env_.alert = [this](const std::string& message, const std::string&,
                        const std::vector<std::string>&) {
      asked_.push_back(message);
      return answer_;
    };
    // Info.json is read before the bundle is deleted, so a test can tell which version went to the
    // trash.
    env_.trash = [this](const fs::path& p) -> StepResult {
      trashed_.push_back(fixtures::read_file(p / "Info.json"));
      fs::remove_all(p);
      return {};
    };
    env_.relaunch = [this](const fs::path& exe) -> StepResult {
      relaunched_ = exe;
      return {};
    };
    // Only a flag is set, so offer() returns and the test can inspect the disk.
    env_.exit = [this] { exited_ = true; };
  }
  fs::path apps() const { return dir_.path() / "data/applications"; }
  fs::path data() const { return dir_.path() / "data"; }

  // Order matters: the guards below take their paths from these folders, so the folders must be
  // built first. They are also destroyed last.
  fixtures::TempDir dir_, config_;
  fixtures::EnvGuard xdg_{"XDG_CONFIG_HOME", config_.path().c_str()};
  fixtures::EnvGuard data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
  Environment env_;
  std::size_t answer_ = 0;
  std::vector<std::string> asked_;
  std::vector<std::string> trashed_;
  std::optional<fs::path> relaunched_;
  bool exited_ = false;
};

TEST_F(Placement, MovesIntoTheUserApplicationsFolderAndTakesTheZarnLinks) {
  offer(MoveSettings{}, env_);
  ASSERT_EQ(asked_, std::vector<std::string>{"Move Zarn to your Applications folder?"});
  EXPECT_TRUE(fs::exists(apps() / "Zarn.app/zarn"));
  EXPECT_EQ(relaunched_, apps() / "Zarn.app/zarn");
  EXPECT_TRUE(exited_);
  // Nothing was there to replace, and the downloaded bundle is not trashed either.
  EXPECT_TRUE(trashed_.empty());
  const std::string entry = fixtures::read_file(apps() / kDesktopFile);
  // The path is quoted because it may hold spaces, and %u is where the launcher puts the opened
  // link.
  EXPECT_NE(entry.find("Exec=\"" + (apps() / "Zarn.app/zarn").string() + "\" %u"),
            std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/zarn;"), std::string::npos);
  // The desktop now hands zarn:// links to the entry.
  EXPECT_NE(fixtures::read_file(config_.path() / "mimeapps.list")
                .find("x-scheme-handler/zarn=" + std::string(kDesktopFile)),
            std::string::npos);
  // Launchers show the app's own logo: the entry names it, and the theme
  // holds the very bytes the window shows, at the size its header gives.
  EXPECT_NE(entry.find("\nIcon=com.jorvanek.zarn\n"), std::string::npos) << entry;
  ASSERT_TRUE(fs::exists(icon_path(data(), 128)));
  EXPECT_EQ(fixtures::read_file(icon_path(data(), 128)), app_logo());
  // The whole mode must be 0644, so an icon readable by its owner alone (0600) would fail.
  EXPECT_EQ(fs::status(icon_path(data(), 128)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // No temporary copy or file stays behind (the desktop's own cache may).
  EXPECT_EQ(leftovers(data()), std::vector<std::string>{});
}

// An icon that cannot be written is no failure of the move: the entry is
// written without one, still starts the copy and still takes the links.
TEST_F(Placement, AnIconsFolderThatCannotBeWrittenLeavesAWorkingEntryWithoutIcon) {
  // Mode 0500: the folder can be listed and entered, but nothing can be created in it.
  fs::create_directories(data() / "icons");
  fs::permissions(data() / "icons", fs::perms::owner_read | fs::perms::owner_exec);
  {
    // Lives only around offer(), so the checks and the cleanup run with the usual privileges.
    WithoutOverride as_a_user;
    offer(MoveSettings{}, env_);
  }
  // Write access comes back so that the temporary folder can be removed whatever was left inside.
  fs::permissions(data() / "icons", fs::perms::owner_all);
  EXPECT_TRUE(exited_);
  EXPECT_EQ(relaunched_, apps() / "Zarn.app/zarn");
  const std::string entry = fixtures::read_file(apps() / kDesktopFile);
  EXPECT_NE(entry.find("Exec=\"" + (apps() / "Zarn.app/zarn").string() + "\" %u"),
            std::string::npos);
  EXPECT_EQ(entry.find("Icon="), std::string::npos) << entry;
  EXPECT_NE(fixtures::read_file(config_.path() / "mimeapps.list")
                .find("x-scheme-handler/zarn=" + std::string(kDesktopFile)),
            std::string::npos);
  // Not even a size folder or a temporary file may have been started.
  EXPECT_TRUE(fs::is_empty(data() / "icons"));
}

// The icon's folder is the size its PNG header gives; bytes that are not a
// square PNG give an entry without icon, never a file in a wrong place.
TEST(DesktopEntry, TheIconGoesWhereItsHeaderSays) {
  const std::string logo = app_logo();
  const std::string small =
      fixtures::read_file(fs::path(ZARN_SOURCE_DIR) / "web/public/icon-32.png");
  std::string wide = small;
  // A PNG has 8 signature bytes, then 4 for the chunk length and 4 for its type, so the width is
  // in bytes 16 to 19 and the height in 20 to 23, high byte first. Byte 23 is the low byte of the
  // height.
  wide[23] = 16;  // the header's height: 32 x 16
  struct Case {
    std::string name;
    std::string png;
    std::optional<int> size;
  };
  // The cut header ends after byte 19, with the width but no height. The "not_png" row has 46
  // bytes, enough to hold both numbers, so its length cannot be what rejects it.
  const std::vector<Case> cases = {
      {"logo", logo, 128},
      {"window_icon", small, 32},
      {"not_square", wide, std::nullopt},
      {"cut_header", logo.substr(0, 20), std::nullopt},
      {"not_png", "GIF89a" + std::string(40, '\0'), std::nullopt},
      {"none", "", std::nullopt},
  };
  fixtures::TempDir config;
  fixtures::EnvGuard xdg{"XDG_CONFIG_HOME", config.path().c_str()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, so an icon written for an earlier row cannot satisfy or spoil a
    // later one.
    fixtures::TempDir home;
    const fs::path data = home.path() / ".local/share";
    // Success is required in each row, including those whose icon is rejected.
    ASSERT_TRUE(register_desktop_entry(data / "applications", "/opt/Zarn.app/zarn", c.png));
    const std::string entry = fixtures::read_file(data / "applications" / kDesktopFile);
    EXPECT_NE(entry.find("Exec=\"/opt/Zarn.app/zarn\" %u"), std::string::npos);
    if (c.size) {
      EXPECT_NE(entry.find("\nIcon=com.jorvanek.zarn\n"), std::string::npos) << entry;
      EXPECT_EQ(fixtures::read_file(icon_path(data, *c.size)), c.png);
    } else {
      EXPECT_EQ(entry.find("Icon="), std::string::npos) << entry;
      EXPECT_FALSE(fs::exists(data / "icons"));
    }
  }
}

TEST_F(Placement, ReplacesAnOlderCopyAfterTrashingItAndOpensANewerOne) {
  // 2.5.0 is older than the 2.5.42 that is running, so this copy is to be replaced.
  make_bundle(apps() / "Zarn.app", "2.5.0");
  offer(MoveSettings{}, env_);
  ASSERT_EQ(trashed_.size(), 1u);
  EXPECT_NE(trashed_[0].find("2.5.0"), std::string::npos);
  EXPECT_NE(fixtures::read_file(apps() / "Zarn.app/Info.json").find("2.5.42"), std::string::npos);

  // Now the copy there is current: the offer is to open it, and nothing is copied.
  exited_ = false;
  asked_.clear();
  make_bundle(apps() / "Zarn.app", "2.6.0");
  // Spoils the icon from the first move, so a match below proves that it was written again.
  std::ofstream(icon_path(data(), 128)) << "an icon of some other build";
  offer(MoveSettings{}, env_);
  EXPECT_EQ(asked_, std::vector<std::string>{"Zarn is already in your Applications folder"});
  // The entry is written again, and its icon with it.
  EXPECT_EQ(fixtures::read_file(icon_path(data(), 128)), app_logo());
  EXPECT_NE(fixtures::read_file(apps() / kDesktopFile).find("\nIcon=com.jorvanek.zarn\n"),
            std::string::npos);
  // Still 2.6.0, so the running 2.5.42 was not copied over it.
  EXPECT_NE(fixtures::read_file(apps() / "Zarn.app/Info.json").find("2.6.0"), std::string::npos);
  EXPECT_TRUE(exited_);
}

TEST_F(Placement, DecliningOrRefusingChangesNothing) {
  answer_ = 1;
  offer(MoveSettings{}, env_);
  // Declining must not even create the applications folder.
  EXPECT_FALSE(fs::exists(apps()));
  EXPECT_FALSE(exited_);

  answer_ = 0;
  fs::create_directories(apps() / "Zarn.app");
  std::ofstream(apps() / "Zarn.app/Info.json") << R"({"CFBundleIdentifier":"com.other"})";
  asked_.clear();
  offer(MoveSettings{}, env_);
  // The whole list is compared: a refused plan shows the failure at once, without asking first.
  EXPECT_EQ(asked_, std::vector<std::string>{
                        "Zarn could not move itself. Drag Zarn into Applications in Finder."});
  EXPECT_NE(fixtures::read_file(apps() / "Zarn.app/Info.json").find("com.other"),
            std::string::npos);
  EXPECT_FALSE(exited_);
}

// A replacement keeps the older copy until the new one is in place: a swap
// that fails puts it back, and the Trash comes last, so a Trash that refuses
// leaves both copies instead of none.
TEST_F(Placement, AReplacementNeverLeavesTheDestinationEmpty) {
  make_bundle(apps() / "Zarn.app", "1.0.0");
  int renames = 0;
  env_.files.exchange = [](const fs::path&, const fs::path&) {
    errno = EINVAL;  // no atomic exchange here: the set-aside order runs
    return -1;
  };
  env_.files.rename = [&](const fs::path& from, const fs::path& to) {
    // The first rename sets the old copy aside and the second, which should bring the new one in,
    // fails. Later calls go through, so the old copy can be put back.
    if (++renames == 2) {
      errno = EIO;
      return -1;
    }
    return ::rename(from.c_str(), to.c_str());
  };
  offer(MoveSettings{}, env_);
  // The last alert, because the offer itself was shown before it.
  EXPECT_EQ(asked_.back(), "Zarn could not move itself. Drag Zarn into Applications in Finder.");
  EXPECT_TRUE(trashed_.empty());
  EXPECT_FALSE(exited_);
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(apps())) there.push_back(e.path().filename());
  // Neither the set-aside copy nor a half-made new one may remain beside the bundle.
  EXPECT_EQ(there, std::vector<std::string>{"Zarn.app"});
  EXPECT_NE(fixtures::read_file(apps() / "Zarn.app/Info.json").find("1.0.0"), std::string::npos);

  // Drops the replaced operations, so the second run uses the default ones.
  env_.files = {};
  env_.trash = [](const fs::path&) -> StepResult { return std::unexpected("Trash is full"); };
  offer(MoveSettings{}, env_);
  EXPECT_TRUE(exited_);
  EXPECT_EQ(relaunched_, apps() / "Zarn.app/zarn");
  EXPECT_NE(fixtures::read_file(apps() / "Zarn.app/Info.json").find("2.5.42"), std::string::npos);
  // The set-aside name carries the process id: for process 4321 it is ".Zarn.app.old-4321".
  const fs::path kept = apps() / (".Zarn.app.old-" + std::to_string(::getpid()));
  EXPECT_NE(fixtures::read_file(kept / "Info.json").find("1.0.0"), std::string::npos);
}

// The copy started after a move gets this session's environment whole: the
// X cookie, the data and settings folders, the language and ZARN_ settings.
TEST(Relaunch, StartsTheCopyWithTheSessionsEnvironment) {
  fixtures::TempDir dir;
  const fs::path fifo = dir.path() / "env";
  // A FIFO makes the test wait for the script without polling: opening it for reading blocks until
  // the script opens it for writing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path exe = dir.script("Zarn.app/zarn", "env > '" + fifo.string() + "'");
  const std::map<std::string, std::string> session = {
      {"XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth.X1"},
      {"XDG_DATA_HOME", "/home/u/data"},
      {"XDG_CONFIG_HOME", "/home/u/settings"},
      {"LANGUAGE", "es_MX:es"},
      {"LC_MESSAGES", "es_MX.UTF-8"},
      {"ZARN_MOVE_TO_APPLICATIONS", "off"},
      {"ZARN_SERVICE_URL", "https://example.test"}};
  fixtures::EnvGuard guard;
  for (const auto& [name, value] : session) guard.set(name.c_str(), value.c_str());

  // The script waits for a process that has already ended.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  // Reaping matters: an ended child that was not waited for keeps its pid and can still look alive
  // to a check by pid.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  ASSERT_TRUE(spawn_relaunch(exe, gone).has_value());

  const int fd = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Starts with a newline so that the first variable, too, can match "\nNAME=value\n". The
  // newlines in the pattern keep a longer name or value from matching.
  std::string seen = "\n";
  char buffer[4096];
  // Reads until the script closes its end, since the output may arrive in several pieces.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
  ::close(fd);
  for (const auto& [name, value] : session)
    EXPECT_NE(seen.find("\n" + name + "=" + value + "\n"), std::string::npos) << name;
}

}  // namespace
}  // namespace zarn::move_to_applications
