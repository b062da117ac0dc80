/*
 * Offers at start-up to copy the running bundle into an applications folder, then starts the copy
 * and ends this process. offer_at_startup packs the process's facts and real actions into an
 * Environment, and offer drives the rest from it: decide says whether to ask, plan_install judges
 * what already lies at the destination, copy_into_place installs through CopySteps, and
 * register_desktop_entry and spawn_relaunch hand over to the copy. The question to the user comes
 * before the first write to disk. The exit comes last, because the relaunch script waits for this
 * process to end. Step failures travel as StepResult texts, which offer turns into warnings and
 * dialogs.
 */
#include "app/updates/move_to_applications.hpp"

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/config/identity.hpp"
#include "app/exec/proc.hpp"
#include "app/exec/shell_exec.hpp"
#include "shell/app_icon.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/text/text.hpp"

extern char** environ;

namespace zarn::move_to_applications {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProduct = context::kProductName;
constexpr std::string_view kScheme = context::kUrlScheme;

// Moves on by the length of `to` after a match, so inserted text is not searched again and a
// product name holding "{app}" could not loop. `from` must not be empty: an empty one matches at
// every position and the search would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Starts a program with its standard streams on /dev/null and the process's
// environment: its pid, or the error of the start. A detached one also
// leaves our other descriptors and signal handling behind and leads a
// session of its own, so that it outlives us.
enum class Spawn : std::uint8_t { Attached, Detached };
std::expected<pid_t, int> spawn_quiet(const char* path, std::vector<std::string>& args, Spawn how) {
  // argv points into the strings of `args`, which is why they come by mutable reference:
  // posix_spawn wants char*, and the strings must stay unchanged until it returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (how == Spawn::Detached) {
    // File actions run in the order they were added, so descriptors 0 to 2 are already on
    // /dev/null when everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // setflags replaces the whole flag set, so the signal flags and the new session have to go in
    // with one call.
    posix_spawnattr_setflags(&attr, shell_exec::reset_child_signals(&attr) | POSIX_SPAWN_SETSID);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number and does not report through errno, so `rc` itself is the
  // error handed on.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Runs a fixed program with the process's environment; its exit status, or
// -1 when it could not run.
int run_program(const char* path, std::vector<std::string> args) {
  auto started = spawn_quiet(path, args, Spawn::Attached);
  if (!started) return -1;
  const pid_t pid = *started;
  int status = 0;
  // A signal handled by this process can interrupt the wait, which then has to be taken up again,
  // or the child would be left unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and gives -1, the same answer as one that did
  // not start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One text of the dialog table: English, Spanish, Chinese.
struct Row {
  std::string_view en, es, zh;
};
// The order is a contract: strings() reads the rows by position and fills the fields of Strings
// with them in declaration order. A row moved or inserted here shifts the texts unless both places
// change together.
constexpr Row kTexts[] = {
    {"Move {app} to your Applications folder?", "¿Mover {app} a la carpeta Aplicaciones?",
     "把 {app} 移到“应用程序”文件夹吗？"},
    {"{app} is easier to find in Applications and can update itself there.",
     "En Aplicaciones, {app} es más fácil de encontrar y puede actualizarse solo.",
     "放到“应用程序”里更容易找到，也能自动更新。"},
    {"Move to Applications", "Mover a Aplicaciones", "移到“应用程序”"},
    {"Not now", "Ahora no", "暂不"},
    {"{app} could not move itself. Drag {app} into Applications in Finder.",
     "{app} no pudo moverse. Arrastra {app} a Aplicaciones en el Finder.",
     "{app} 没能自己移动。请在“访达”里把 {app} 拖到“应用程序”文件夹。"},
    {"OK", "Aceptar", "好"},
    {"{app} is already in your Applications folder", "{app} ya está en tu carpeta Aplicaciones",
     "{app} 已经在“应用程序”文件夹里了"},
    {"Open that copy instead?", "¿Abrir esa copia en su lugar?", "改为打开那一份吗？"},
    {"Open", "Abrir", "打开"},
    {"{app} is now in your Applications folder. Open it from there.",
     "{app} ya está en tu carpeta Aplicaciones. Ábrelo desde allí.",
     "{app} 已经在“应用程序”文件夹里了，请从那里打开。"},
};

// The install steps on real folders, driven by run_install. The new copy grows at temp_, then
// moves to target_; old_ remembers where put_in_place left the older copy, and trash_old and
// copy_into_place read it afterwards. Copying and trashing run under the time limit, the renames
// do not.
class CopySteps final : public InstallSteps {
 public:
  CopySteps(fs::path temp, fs::path aside, std::chrono::seconds limit, fs::path source,
            fs::path target, TrashFn trash, shell::updater::InstallFs files)
      : temp_(std::move(temp)),
        aside_(std::move(aside)),
        limit_(limit),
        source_(std::move(source)),
        target_(std::move(target)),
        trash_(std::move(trash)),
        files_(std::move(files)) {}

  StepResult copy() override {
    std::error_code ignored;
    // A leftover from an earlier process with the same pid may bear this name; the recursive copy
    // would run into its files and fail.
    fs::remove_all(temp_, ignored);
    // The job captures copies of the paths, not `this`: after a timeout it goes on in its own
    // thread while this object may already be gone.
    auto done = run_with_timeout(limit_, [source = source_, temp = temp_]() -> StepResult {
      std::error_code ec;
      fs::copy(source, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec) return std::unexpected("copy failed: " + ec.message());
      return {};
    });
    // Two layers of result: the outer one is empty on a timeout, the inner one tells how the copy
    // itself ended.
    if (!done) return std::unexpected("copy timed out");
    return *done;
  }
  // Bundles carry no download-quarantine mark on this desktop.
  StepResult strip_quarantine() override { return {}; }
  // Nor a code signature: the flow never asks for this step here.
  StepResult verify_signature() override { return {}; }
  // The older copy, wherever the swap left it.
  StepResult trash_old() override {
    // Empty after a plain rename or when the swap reported no older copy, so there is nothing to
    // trash and the step succeeds.
    if (!old_) return {};
    auto done = run_with_timeout(limit_, [trash = trash_, old = *old_]() -> StepResult {
      if (!trash) return std::unexpected("no Trash");
      return trash(old);
    });
    if (!done) return std::unexpected("trashing the older copy timed out");
    if (!*done) return std::unexpected("could not trash the older copy: " + done->error());
    return {};
  }
  // Without `replace` the target is expected to be absent, and a plain rename is enough: the
  // system refuses to rename a folder over one that has content, so an app that appeared there
  // meanwhile is not overwritten. With `replace` the updater's swap does the work and tells where
  // the older copy went.
  StepResult put_in_place(bool replace) override {
    if (!replace) {
      // A caller may supply its own rename, for instance one that fails; it has to set errno as
      // the system's does, because the error text is read from there.
      auto rename = files_.rename ? files_.rename : [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str());
      };
      if (rename(temp_, target_) != 0)
        return std::unexpected(std::string("rename failed: ") + std::strerror(errno));
      return {};
    }
    auto old = shell::updater::swap_into_place(temp_, target_, aside_, files_);
    if (!old) return std::unexpected("rename failed: " + old.error().text());
    // Set only after a successful swap, so a failed one leaves nothing for trash_old or
    // copy_into_place to act on.
    old_ = *old;
    return {};
  }
  const std::optional<fs::path>& old_copy() const { return old_; }
  void discard_temp() override {
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

 private:
  fs::path temp_, aside_;
  std::chrono::seconds limit_;
  fs::path source_, target_;
  TrashFn trash_;
  shell::updater::InstallFs files_;
  std::optional<fs::path> old_;
};

// A string_view need not end in a zero byte, so both lengths are passed as the precision of
// "%.*s".
void warn(std::string_view prefix, std::string_view message) {
  std::fprintf(stderr, "[warn] %.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace

std::optional<fs::path> current_executable() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink writes no terminating zero; the count it returns is the only mark of where the path
  // ends, and the string is built from it.
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// The search starts at the parent, so an executable itself named "x.app" is no bundle. With nested
// bundles the inner one wins: "/a/Out.app/In.app/bin/x" gives "/a/Out.app/In.app".
std::optional<fs::path> find_bundle(const fs::path& executable) {
  for (fs::path folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (folder.extension() == ".app") return folder;
    // The parent of "/" is "/" again, so without this stop an absolute path outside a bundle would
    // loop for ever. A relative path ends by becoming empty.
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

// The name is compared with whole path components, so a folder called "MyAppTranslocation" does
// not count. The probe is asked only when the path gives no answer, and an empty probe means not
// blocked.
bool install_location_blocked(const fs::path& executable,
                              const std::function<bool(const fs::path&)>& probe) {
  auto bundle = find_bundle(executable);
  if (!bundle) return false;
  for (const auto& part : *bundle)
    if (part == "AppTranslocation") return true;
  return probe ? probe(*bundle) : false;
}

bool on_read_only_volume(const fs::path& path) {
  const std::string& text = path.native();
  // c_str() would end at an embedded zero byte, and statvfs would answer for a different, shorter
  // path.
  if (text.find('\0') != std::string::npos) return false;
  struct statvfs info {};
  if (::statvfs(text.c_str(), &info) != 0) return false;
  return (info.f_flag & ST_RDONLY) != 0;
}

// Goes through all the settings before it answers, so that a user with several bad values sees
// them together; a single bad value is enough to return no settings.
std::expected<MoveSettings, std::string> init_settings(const env::Lookup& lookup) {
  MoveSettings s;
  std::vector<std::string> messages;
  if (auto raw = lookup("ZARN_MOVE_TO_APPLICATIONS")) {
    // Trimmed and lower-cased first, so " OFF " switches the offer off. An empty value counts as
    // unset and keeps the prompt.
    const std::string word = tools::text::ascii_lower(env::trim_unicode_space(*raw));
    if (word == "off") {
      s.off = true;
    } else if (!word.empty() && word != "prompt") {
      messages.push_back(fmt::format(
          "ZARN_MOVE_TO_APPLICATIONS must be \"prompt\" or \"off\" (got \"{}\")", word));
    }
  }
  // Pairs each setting with the field it fills, so the loop below stores and reports them alike;
  // another number needs only a row here.
  const std::pair<const env::SettingSpec*, std::uint32_t*> numbers[] = {
      {&kCopyTimeoutSetting, &s.copy_timeout},
      {&kDetachDelaySetting, &s.detach_delay},
      {&kProbeTimeoutSetting, &s.probe_timeout}};
  for (const auto& [setting, out] : numbers) {
    auto v = env::read_setting(lookup, *setting);
    if (v) {
      *out = *v;
    } else {
      messages.push_back(v.error());
    }
  }
  if (messages.empty()) return s;
  std::string joined;
  for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
  return std::unexpected(joined);
}

ApplicationFolders application_folders(const std::optional<std::string>& home,
                                       const std::optional<std::string>& data_home) {
  ApplicationFolders f;
  // A relative data folder is ignored, as the XDG base directory rules ask, and the home folder
  // decides. With home "/home/u", "/d" gives "/d/applications" but "d" gives
  // "/home/u/.local/share/applications". With neither usable, `user` stays empty and offer reports
  // a failure.
  if (data_home && !data_home->empty() && data_home->front() == '/') {
    f.user = fs::path(*data_home) / "applications";
  } else if (home && !home->empty()) {
    f.user = fs::path(*home) / ".local/share/applications";
  }
  return f;
}

std::optional<Offer> decide(bool off, const fs::path& executable,
                            const ApplicationFolders& folders) {
  if (off) return std::nullopt;
  auto bundle = find_bundle(executable);
  if (!bundle) return std::nullopt;
  // Only the folder directly around the bundle is compared: a bundle in a subfolder of an
  // applications folder still gets the offer.
  const fs::path holder = bundle->parent_path();
  if (holder == folders.system || (folders.user && holder == *folders.user)) return std::nullopt;
  Offer offer{*bundle, std::nullopt};
  bool translocated = false;
  for (const auto& part : *bundle) translocated = translocated || part == "AppTranslocation";
  if (!translocated) {
    // Each ++it runs only if the test before it held, so the iterator does not pass the end.
    // "/Volumes/Disk/X.app" has a component after "Disk" and gives the volume "/Volumes/Disk";
    // "/Volumes/X.app" ends at the name and gives none.
    auto it = bundle->begin();
    if (it != bundle->end() && *it == "/" && ++it != bundle->end() && *it == "Volumes" &&
        ++it != bundle->end()) {
      const fs::path name = *it;
      if (++it != bundle->end()) offer.volume = fs::path("/Volumes") / name;
    }
  }
  return offer;
}

// Takes only the first entry of the list, whether it is quoted and bracketed or a plain locale:
// `("zh-Hans-CN", "en")` gives "zh" and "es_MX.UTF-8" gives "es". With "fr,es" the answer is "en",
// since later entries are not tried.
std::string language_from_apple_languages(std::string_view text) {
  std::string piece;
  for (char c : text) {
    const bool sep = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
                     c == '"' || c == '(' || c == ')' || c == ',';
    if (sep) {
      // Separators before the first entry are skipped; the first one after it ends the scan.
      if (!piece.empty()) break;
      continue;
    }
    piece += c;
  }
  if (piece.empty()) return "en";
  std::string lang = tools::text::ascii_lower(piece);
  lang = lang.substr(0, lang.find_first_of("_-"));
  if (lang == "zh" || lang == "es") return lang;
  return "en";
}

std::string preferred_languages() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env::environment(name);
    // A variable that is set but empty is passed over. LANGUAGE may hold a list such as "es:en",
    // and language_from_apple_languages splits at commas but not at colons.
    if (v && !v->empty()) return replace_all(*v, ":", ",");
  }
  return {};
}

Strings strings(std::string_view language, std::string_view product) {
  // A language other than "zh" or "es" falls back to English, so a dialog text is not left blank
  // by an unexpected code.
  auto text = [&](const Row& row) {
    std::string_view t = language == "zh" ? row.zh : language == "es" ? row.es : row.en;
    return replace_all(std::string(t), "{app}", product);
  };
  return {text(kTexts[0]), text(kTexts[1]), text(kTexts[2]), text(kTexts[3]), text(kTexts[4]),
          text(kTexts[5]), text(kTexts[6]), text(kTexts[7]), text(kTexts[8]), text(kTexts[9])};
}

bool own_bundle_is_unsigned_or_adhoc(std::string_view text) {
  return text.find("not signed at all") != std::string_view::npos ||
         text.find("Signature=adhoc") != std::string_view::npos;
}

Probe bundle_value(const fs::path& bundle, std::string_view key) {
  const fs::path file = bundle / "Info.json";
  std::error_code ec;
  // An error here means the system could not tell whether the file exists, which is not the same
  // as absent. plan_install depends on the difference: a Missing version may be replaced, an
  // Unknown one may not.
  if (!fs::exists(file, ec)) return {ec ? Probe::Kind::Unknown : Probe::Kind::Missing, {}};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {Probe::Kind::Unknown, {}};
  std::stringstream s;
  s << in.rdbuf();
  auto doc = json::parse(s.str(), json::Duplicates::LastWins);
  // A file that was read but holds no JSON object counts as Missing, not Unknown. For the
  // identifier both lead to a refusal.
  if (!doc || !doc->is_object()) return {Probe::Kind::Missing, {}};
  auto it = doc->find(std::string(key));
  if (it == doc->end() || !it->is_string()) return {Probe::Kind::Missing, {}};
  std::string value(env::trim_unicode_space(it->get_ref<const std::string&>()));
  if (value.empty()) return {Probe::Kind::Missing, {}};
  return {Probe::Kind::Value, value};
}

// Reads the leading run of digits and dots as numbers: "2.10.1-beta" gives {2, 10, 1}. An empty
// piece spoils the whole, so "", "v1", "1." and "1..2" give nothing.
std::optional<std::vector<std::uint64_t>> version_parts(std::string_view text) {
  text = env::trim_unicode_space(text);
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  text = text.substr(0, n);
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : piece) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, the
      // digit 5 just reaches UINT64_MAX and passes, while 6 lowers the bound to
      // 1844674407370955160 and is turned down.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    parts.push_back(v);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool existing_is_current(std::string_view there, std::string_view own) {
  auto a = version_parts(there);
  auto b = version_parts(own);
  // A version that cannot be read is not current, which makes plan_install choose to replace that
  // copy.
  if (!a || !b) return false;
  // The shorter version is filled with zeros, so "1.2" equals "1.2.0"; the comparison then goes
  // number by number, which puts "1.10" above "1.9".
  const std::size_t n = std::max(a->size(), b->size());
  a->resize(n, 0);
  b->resize(n, 0);
  return *a >= *b;
}

// The identifier is judged before the version, so another app that happens to hold the name is
// neither opened nor replaced. An equal or newer copy is opened: "1.3" there against our "1.2"
// gives OpenExisting. An older one, or one without a version, is replaced.
InstallPlan plan_install(const std::optional<Existing>& existing, std::string_view own_version,
                         std::string_view own_identifier) {
  using K = InstallPlan::Kind;
  using P = Probe::Kind;
  if (!existing) return {K::Fresh, {}};
  if (existing->bundle_id.kind == P::Missing)
    return {K::Refuse, "the copy there has no readable identifier"};
  if (existing->bundle_id.kind == P::Unknown)
    return {K::Refuse, "the identifier of the copy there is unknown"};
  if (existing->bundle_id.value != own_identifier)
    return {K::Refuse, "the copy there is another app (" + existing->bundle_id.value + ")"};
  if (existing->bundle_version.kind == P::Unknown)
    return {K::Refuse, "the version of the copy there is unknown"};
  if (existing->bundle_version.kind == P::Value &&
      existing_is_current(existing->bundle_version.value, own_version))
    return {K::OpenExisting, {}};
  return {K::Replace, {}};
}

// The steps hang together through `r`: after a failure the remaining ones are skipped. The
// temporary copy is discarded only on failure, because after a successful exchange that name can
// hold the older copy, which is for trash_old to remove.
StepResult run_install(InstallSteps& steps, bool replace, bool verify) {
  StepResult r = steps.copy();
  if (r) r = steps.strip_quarantine();
  if (r && verify) r = steps.verify_signature();
  if (r) r = steps.put_in_place(replace);
  if (!r) {
    steps.discard_temp();
    return r;
  }
  if (replace) {
    // The new copy is in place: an older copy that stays is only untidy.
    if (auto trashed = steps.trash_old(); !trashed)
      warn("move to Applications: the older copy stays beside the new one: ", trashed.error());
  }
  return {};
}

std::optional<StepResult> run_with_timeout(std::chrono::seconds limit,
                                           std::function<StepResult()> job) {
  // Shared between caller and thread, so the promise outlives whichever finishes first; a late
  // set_value after a timeout then writes to memory that still exists.
  auto promise = std::make_shared<std::promise<StepResult>>();
  auto future = promise->get_future();
  // Detached because a join would wait for the job and defeat the limit. A timeout does not cancel
  // the job, so it must own what it uses and not refer to the caller's locals.
  proc::tracked_thread([promise, job = std::move(job)] { promise->set_value(job()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

bool is_disk_image_info(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = env::trim_unicode_space(
        text.substr(start, end == std::string_view::npos ? end : end - start));
    // Only these two labels count, so a volume that merely carries the words, as in "Volume Name:
    // Disk Image", does not make the answer true.
    const bool labelled = line.starts_with("Protocol:") ||
                          (line.size() >= 20 && line.starts_with("Device / Media Name:"));
    if (labelled && line.find("Disk Image") != std::string_view::npos) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

StepResult copy_into_place(const fs::path& source, const fs::path& destination,
                           std::chrono::seconds limit, bool replace, bool verify,
                           const TrashFn& trash, const shell::updater::InstallFs& files) {
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return std::unexpected("the destination has no folder");
  const std::string name = destination.filename().string();
  // A destination written with a trailing slash has an empty last component and ends here.
  if (name.empty()) return std::unexpected("the destination has no name");
  const std::string pid = std::to_string(::getpid());
  // Both working names lie in the destination's own folder, which keeps the renames on one file
  // system, and the leading dot hides them. For "/a/X.app" and pid 42 they are "/a/.X.app.tmp-42"
  // and "/a/.X.app.old-42".
  const fs::path aside = folder / ("." + name + ".old-" + pid);
  CopySteps steps(folder / ("." + name + ".tmp-" + pid), aside, limit, source, destination, trash,
                  files);
  auto done = run_install(steps, replace, verify);
  // An exchange leaves the older copy under the temporary name; when the
  // Trash did not take it, it gets the name of a set-aside copy.
  std::error_code ec;
  // The temporary name is not a place to keep anything, since copy() begins by deleting it. A
  // failure of this rename is ignored: the new copy is already in place and the result stands.
  if (done && steps.old_copy() && *steps.old_copy() != aside && fs::exists(*steps.old_copy(), ec))
    (void)::rename(steps.old_copy()->c_str(), aside.c_str());
  return done;
}

std::string desktop_entry(const fs::path& executable, std::string_view icon) {
  // Exec takes a quoted argument whose `"`, `` ` ``, `$` and `\` are escaped
  // with a backslash, written once more as a desktop-entry string; a "%" is
  // doubled.
  std::string quoted;
  // Two readers undo the escaping, first the string level, then the quoting of Exec. A "$" is
  // written as `\\$`, becomes `\$` and then "$"; one backslash needs four. A bare "%" would be
  // taken as a field code. Line breaks are not handled here: register_desktop_entry refuses such
  // paths first.
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  // "%u" is the place where the desktop puts the one link being opened; it stands outside the
  // quotes, as a field code inside them would not be expanded. The Icon line is left out
  // altogether when `icon` is empty.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={0}\n"
      "Comment=AI-Powered IT Support\n"
      "Exec=\"{1}\" %u\n"
      "{3}"
      "Terminal=false\n"
      "Categories=Utility;\n"
      "MimeType=x-scheme-handler/{2};\n"
      "StartupWMClass=com.jorvanek.zarn\n",
      kProduct, quoted, kScheme, icon.empty() ? std::string() : fmt::format("Icon={}\n", icon));
}

namespace {

// The side of a square PNG, from its header; nothing for anything else.
std::optional<std::uint32_t> square_png_size(std::string_view png) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // The signature, then the header chunk: length, "IHDR", width, height.
  if (png.size() < 24 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR")
    return std::nullopt;
  // PNG stores numbers with the highest byte first: 00 00 02 00 is 512. The cast to unsigned char
  // keeps bytes from 0x80 up from being sign-extended over the higher bits.
  auto number = [&](std::size_t at) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(png[at + i]);
    return n;
  };
  const std::uint32_t width = number(16), height = number(20);
  if (width == 0 || width != height) return std::nullopt;
  return width;
}

// Replaces `target` with `content` through a temporary file beside it, so a
// reader sees the old file or the new one, never a part.
StepResult write_atomically(const fs::path& target, std::string_view content) {
  // mkstemp overwrites the X's in this very string, so `tmp` holds the real name for the later
  // chmod, rename and unlink. The file starts out readable by its owner alone, hence the chmod to
  // 0644 before it takes the target's name.
  std::string tmp = target.string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  bool written = true;
  for (std::size_t done = 0; written && done < content.size();) {
    // write may take only part of the data, so the loop goes on from what was accepted; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // Kept now because close and chmod may change errno before the error text is made.
  const int saved = written ? 0 : errno;
  const bool closed = ::close(fd) == 0;
  ::chmod(tmp.c_str(), 0644);
  // A failed close counts too, since some file systems report a lost write only there. The rename
  // is tried only after a full write, so the old target survives a failure.
  if (!written || !closed || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const int error = saved != 0 ? saved : errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(error != 0 ? error : EIO)));
  }
  return {};
}

// The entry's name without ".desktop": the name the icon goes by too.
std::string desktop_id() {
  std::string_view id = kDesktopFile;
  id.remove_suffix(std::string_view(".desktop").size());
  return std::string(id);
}

// Installs the app's icon into the hicolor theme of `data_folder` (the
// folder that holds the applications folder), named as the entry is.
StepResult install_icon(const fs::path& data_folder, std::string_view png) {
  const auto size = square_png_size(png);
  if (!size) return std::unexpected("the app's icon is not a square PNG");
  const fs::path theme = data_folder / "icons" / "hicolor";
  // The theme sorts icons by size, so the folder comes from the image itself: a side of 512 gives
  // "512x512/apps". That is why an image without a readable square size is refused.
  const fs::path folder = theme / fmt::format("{0}x{0}", *size) / "apps";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  const fs::path target = folder / (desktop_id() + ".png");
  if (auto r = write_atomically(target, png); !r)
    return std::unexpected(fmt::format("cannot write {}: {}", target.string(), r.error()));
  // A theme cache older than the new file would hide it; without a cache the
  // desktop reads the folders themselves.
  if (fs::exists(theme / "icon-theme.cache", ec))
    (void)run_program("/usr/bin/gtk-update-icon-cache",
                      {"gtk-update-icon-cache", "-q", "-t", "-f", theme.string()});
  return {};
}

}  // namespace

// Writes the icon, then the entry, then tells the desktop about it. An icon failure or a failed
// cache update does not stop it, whereas a failed entry or handler registration is returned as the
// error.
StepResult register_desktop_entry(const fs::path& applications_folder, const fs::path& executable,
                                  std::string_view icon_png) {
  const std::string path = executable.string();
  // A line break would end the Exec line early and turn the rest of the path into lines of their
  // own.
  if (path.find_first_of("\n\r") != std::string::npos)
    return std::unexpected("the executable's path cannot stand in a desktop entry");
  std::error_code ec;
  fs::create_directories(applications_folder, ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create {}: {}", applications_folder.string(), ec.message()));
  // The icon goes first, so that an entry never names an icon that is not
  // there; without one the desktop shows its generic sign, and the entry
  // still starts the app and takes its links.
  std::string icon;
  if (!icon_png.empty()) {
    // Icons and applications are sister folders: for "/home/u/.local/share/applications" the icon
    // goes below "/home/u/.local/share".
    if (auto r = install_icon(applications_folder.parent_path(), icon_png); r)
      icon = desktop_id();
    else
      warn("move to Applications: the desktop entry has no icon: ", r.error());
  }
  const fs::path target = applications_folder / kDesktopFile;
  if (auto r = write_atomically(target, desktop_entry(executable, icon)); !r)
    return std::unexpected("cannot write the desktop entry " + target.string() + ": " + r.error());
  // The desktop's cache of handlers; missing on some systems, and harmless then.
  (void)run_program("/usr/bin/update-desktop-database",
                    {"update-desktop-database", applications_folder.string()});
  // Needs the entry on disk, as it refers to it by file name. A non-zero result includes -1 for a
  // program that could not start; the entry stays written in either case.
  if (run_program("/usr/bin/xdg-mime", {"xdg-mime", "default", std::string(kDesktopFile),
                                        "x-scheme-handler/" + std::string(kScheme)}) != 0)
    return std::unexpected("xdg-mime could not register the zarn links");
  return {};
}

StepResult spawn_relaunch(const fs::path& executable, pid_t waiting_for) {
  // "kill -0" sends no signal and only tests whether the process still exists, so the shell polls
  // five times a second until it is gone. The exec then turns the shell into the app, with no
  // extra process left behind.
  static constexpr std::string_view kScript =
      "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\"";
  // The "sh" after the script becomes $0, the pid $1 and the executable $2. Passing the path as a
  // parameter, not as script text, lets it hold spaces and quotes without escaping.
  std::vector<std::string> args = {
      "/bin/sh",          "-c", std::string(kScript), "sh", std::to_string(waiting_for),
      executable.string()};
  // Not the program runner's clean environment: this is the user's own app
  // starting again, and it needs what a start from the desktop has (the X
  // cookie in XAUTHORITY, the XDG folders, the language, ZARN_ settings).
  auto started = spawn_quiet("/bin/sh", args, Spawn::Detached);
  if (!started) return std::unexpected(shell_exec::os_error(started.error()).text());
  const pid_t pid = *started;
  // The script usually outlasts this process, so waiting here would block for good. The thread
  // reaps the child should it end earlier, which keeps it from staying a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::size_t gtk_alert(const std::string& message, const std::string& detail,
                      const std::vector<std::string>& buttons) {
  // The message goes through "%s" so that a percent sign in it is shown and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  if (!detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  // The button's position serves as its response number. GTK's own responses, such as a closed
  // window, are negative and so cannot be mistaken for a button.
  for (std::size_t i = 0; i < buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  // Runs its own main loop and returns only after an answer, so other events of the application
  // may be handled meanwhile.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the dialog must never count as agreeing to a move.
  if (response < 0 || static_cast<std::size_t>(response) >= buttons.size())
    return buttons.empty() ? 0 : buttons.size() - 1;
  return static_cast<std::size_t>(response);
}

// Judges first, asks second and writes last. It returns without a word when there is nothing to
// offer, shows the failure text when a move was refused or broke off, and leaves the bundle it ran
// from where it is, as the install only copies.
void offer(const MoveSettings& settings, const Environment& e) {
  if (!e.executable) return;
  const auto& folders = e.folders;
  auto found = decide(settings.off, *e.executable, folders);
  if (!found) return;
  const Strings s = strings(language_from_apple_languages(e.languages), kProduct);
  auto failed = [&] { e.alert(s.failed, "", {s.ok_button}); };
  if (!e.home || !folders.user) {
    failed();
    return;
  }
  // The system folder wins only when this user may write to it; a missing folder fails the test as
  // well and leads to the user's own.
  const fs::path folder =
      ::access(folders.system.c_str(), W_OK) == 0 ? folders.system : *folders.user;
  const fs::path destination = folder / (std::string(kProduct) + ".app");
  // The executable's place inside the bundle is the same in the copy: "/t/X.app/bin/x" in
  // "/t/X.app" gives "bin/x", which is later appended to the destination.
  const fs::path exe_inside = e.executable->lexically_relative(found->bundle);

  std::optional<Existing> existing;
  std::error_code ec;
  // The link itself is looked at, not what it points to, so a dangling link at the destination
  // counts as something there. Its identifier is then Missing and the plan refuses.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found && !ec) {
    existing = Existing{bundle_value(destination, "CFBundleIdentifier"),
                        bundle_value(destination, "CFBundleShortVersionString")};
  }
  const InstallPlan plan = plan_install(existing, e.own_version, e.own_identifier);
  using K = InstallPlan::Kind;
  if (plan.kind == K::Refuse) {
    warn("move to Applications refused: ", plan.reason);
    failed();
    return;
  }
  const bool open_existing = plan.kind == K::OpenExisting;
  // Both dialogs put the action first and the declining button last, because 0 is the answer that
  // goes on and gtk_alert reports a closed dialog as the last button.
  const std::size_t answer =
      open_existing ? e.alert(s.already_title, s.already_detail, {s.open_button, s.later_button})
                    : e.alert(s.offer_title, s.offer_detail, {s.move_button, s.later_button});
  if (answer != 0) return;

  // Shared by the two ways to a usable copy, one found and one just made. A failed registration
  // only warns, as the copy can run without it. A failed relaunch asks the user to open the copy
  // by hand and keeps this process running; exit is reached only when the script has started.
  auto open_copy = [&] {
    // An absent logo becomes an empty string, which register_desktop_entry takes as no icon.
    const std::string icon = shell::icon_png(e.assets, shell::kLogoAsset).value_or("");
    if (auto r = register_desktop_entry(folder == folders.system ? folders.system : *folders.user,
                                        destination / exe_inside, icon);
        !r) {
      warn("move to Applications: ", r.error());
    }
    if (auto r = e.relaunch(destination / exe_inside); !r) {
      warn("move to Applications: opening the copy failed: ", r.error());
      e.alert(s.moved, "", {s.ok_button});
      return;
    }
    e.exit();
  };
  if (open_existing) {
    open_copy();
    return;
  }
  // The user's applications folder may not exist yet, and the temporary copy is made inside it, so
  // it has to come before the copy.
  fs::create_directories(folder, ec);
  if (ec) {
    warn("move to Applications failed: ",
         fmt::format("cannot create {:?}: {}", folder.string(), ec.message()));
    failed();
    return;
  }
  // The limit applies to the copy and to the trashing separately, so together they can take up to
  // twice the setting. Verification is off, as a bundle has no signature here.
  auto copied =
      copy_into_place(found->bundle, destination, std::chrono::seconds(settings.copy_timeout),
                      plan.kind == K::Replace, false, e.trash, e.files);
  if (!copied) {
    warn("move to Applications failed: ", copied.error());
    failed();
    return;
  }
  open_copy();
}

void offer_at_startup(const MoveSettings& settings, TrashFn trash,
                      const shell::AssetTable* assets) {
  // GTK may be used only from the thread that runs the main loop. The caller must own the default
  // main context at this point; otherwise no offer is made and nothing is reported.
  if (!g_main_context_is_owner(g_main_context_default())) return;
  Environment e;
  e.executable = current_executable();
  e.home = env::environment("HOME");
  e.folders = application_folders(e.home, env::environment("XDG_DATA_HOME"));
  e.languages = preferred_languages();
  e.own_version = context::kVersion;
  e.own_identifier = context::kIdentifier;
  e.alert = gtk_alert;
  e.trash = std::move(trash);
  e.assets = assets;
  // The wrapper supplies the default pid, this process's own, since a std::function cannot carry a
  // default argument.
  e.relaunch = [](const fs::path& executable) { return spawn_relaunch(executable); };
  e.exit = [] {
    // _Exit runs no destructors or exit handlers and need not flush, so buffered output, such as a
    // warning sent to a file, has to be written out first.
    std::fflush(nullptr);
    std::_Exit(0);
  };
  offer(settings, e);
}

}  // namespace zarn::move_to_applications
