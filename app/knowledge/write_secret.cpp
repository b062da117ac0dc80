#include "app/knowledge/write_secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/change_safety/pre_write.hpp"
#include "app/tools/tool_paths.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/policy/read/read_policy.hpp"
#include "zarn-tools/policy/tool_input/tool_input_check.hpp"

namespace zarn::ui_tools {
namespace {
namespace fs = std::filesystem;
using json::Value;

constexpr std::string_view kPlaceholder = "{{value}}";

tools::ToolResult refusal(std::string text, std::string_view key) {
  Value data = Value::object();
  data[std::string(key)] = text;
  return tools::ToolResult{std::move(text), {}, std::move(data)};
}

const std::string* string_field(const Value& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The path as given (without "." parts) and as the system will reach it
// (links resolved, or the resolved folder and the name for a new file).
std::vector<fs::path> path_forms(const fs::path& path) {
  std::vector<fs::path> forms{path.lexically_normal()};
  std::error_code ec;
  auto canon = fs::canonical(path, ec);
  if (!ec) {
    forms.push_back(canon);
  } else if (auto parent = fs::canonical(path.parent_path(), ec); !ec) {
    forms.push_back(parent / path.filename());
  }
  return forms;
}

bool within(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

// The path the call writes: "~" is the home folder, as every other tool
// takes it; any other path as given.
std::string target_path(const std::string& file_path) { return tool_paths::expand(file_path); }

// Why the secret may not go to `target` (`file_path` expanded), beyond the
// shared policy: places whose files a read tool would later show to the
// model. The texts name the path as the call gave it.
std::optional<std::string> readable_target(const std::string& file_path, const std::string& target,
                                           const fs::path& knowledge_dir) {
  if (!target.starts_with('/')) {
    return fmt::format(
        "Blocked: `{}` is not a full path. write_secret needs the full path of the file "
        "(starting with / or ~/); nothing was written.",
        file_path);
  }
  std::error_code ec;
  std::optional<fs::path> knowledge;
  if (!knowledge_dir.empty()) {
    auto canon = fs::canonical(knowledge_dir, ec);
    knowledge = ec ? knowledge_dir.lexically_normal() : canon;
  }
  for (const auto& form : path_forms(target)) {
    if (knowledge && within(form, *knowledge)) {
      return fmt::format(
          "Blocked: `{}` is in Zarn's knowledge folder, which is read back to the assistant. "
          "write_secret never writes there.",
          file_path);
    }
    if (tools::read_policy::content_read_allowed(form.string(), false)) {
      return fmt::format(
          "Blocked: `{}` is in a log folder that Zarn reads without asking. write_secret never "
          "writes there.",
          file_path);
    }
  }
  return std::nullopt;
}

std::string save_failed(const std::string& target, std::string_view why) {
  return fmt::format("Not written: could not save a copy of {} first ({}).", target, why);
}

// Judged by this process's own rights, as its open will be.
bool allowed(const char* path, int mode) {
  return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0;
}

std::unexpected<Error> open_failed(const std::string& target, std::string_view why) {
  return fail(fmt::format("Failed to open {}: {}", target, why));
}

std::unexpected<Error> not_a_file(const std::string& target, mode_t mode) {
  if (S_ISDIR(mode)) return open_failed(target, std::strerror(EISDIR));
  return open_failed(target,
                     fmt::format("not a regular file (it is {})", tools::user_file::kind_of(mode)));
}

// The error the open would meet at `target` (expanded), known before anyone
// is asked: only a regular file is appended to (a pipe would hold the call
// until a reader came, a device may act on what is written), and a new file
// needs a folder that takes it. The open meets the entry again later, as it
// may have changed meanwhile.
std::optional<std::unexpected<Error>> target_unusable(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return not_a_file(target, st.st_mode);
    if (!allowed(target.c_str(), W_OK)) return open_failed(target, std::strerror(errno));
    return std::nullopt;
  }
  if (errno != ENOENT) return open_failed(target, std::strerror(errno));
  // A link that leads nowhere: the exclusive create of a new file refuses it.
  if (::lstat(target.c_str(), &st) == 0) return open_failed(target, std::strerror(EEXIST));
  const fs::path folder = fs::path(target).parent_path();
  if (::stat(folder.c_str(), &st) != 0) return open_failed(target, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return open_failed(target, std::strerror(ENOTDIR));
  if (!allowed(folder.c_str(), W_OK | X_OK)) return open_failed(target, std::strerror(errno));
  return std::nullopt;
}

// Where the target really lies: the file with every link resolved, or, for
// a new file, its folder resolved and the name. The path itself when it
// cannot be resolved (the open then reports why).
fs::path where_it_lies(const std::string& target, bool existed) {
  std::error_code ec;
  if (existed) {
    auto canon = fs::canonical(target, ec);
    if (!ec) return canon;
  } else {
    const fs::path path(target);
    auto folder = fs::canonical(path.parent_path(), ec);
    if (!ec) return folder / path.filename();
  }
  return fs::path(target);
}

// Why the descriptor is no file to append to, judged on the open file
// whichever way it was opened: not a regular file, a file of the kernel's
// own, or not the file the checks saw.
std::optional<std::string> judged_open(int fd,
                                       const std::optional<tools::user_file::FileId>& seen) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return std::string(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode))
    return fmt::format("not a regular file (it is {})", tools::user_file::kind_of(st.st_mode));
  struct statfs on {};
  if (::fstatfs(fd, &on) == 0)
    if (auto name = tools::user_file::kernel_file_system(static_cast<long>(on.f_type)))
      return tools::user_file::OpenFailure{0, {}, *name}.text();
  if (seen && tools::user_file::FileId::of(st) != *seen)
    return std::string("it was replaced after it was checked");
  return std::nullopt;
}

// The line written: the format with every placeholder replaced by the
// secret, and a line feed.
std::string secret_line(const std::string& format, const std::string& secret) {
  std::string line;
  for (std::size_t at = 0;;) {
    std::size_t hit = format.find(kPlaceholder, at);
    if (hit == std::string::npos) {
      line.append(format, at);
      break;
    }
    line.append(format, at, hit - at);
    line.append(secret);
    at = hit + kPlaceholder.size();
  }
  line.push_back('\n');
  return line;
}

}  // namespace

AppendCalls system_append_calls() {
  return AppendCalls{
      nullptr,  // the writer's own open: once, no link followed, judged
      [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](int fd, off_t length) { return ::ftruncate(fd, length); },
      [](const char* path) { return ::unlink(path); }};
}

WriteSecretTool::WriteSecretTool(fs::path knowledge_dir, knowledge::SavedCopies copies,
                                 AppendCalls calls)
    : knowledge_dir_(std::move(knowledge_dir)),
      copies_(std::move(copies)),
      calls_(std::move(calls)) {}

std::string_view WriteSecretTool::description() const {
  return "Write a previously collected secure_input value to a file. The secret value is "
         "substituted by the runtime — you never see it.";
}

Value WriteSecretTool::input_schema() const {
  auto str = [](std::string_view description) {
    return Value{{"type", "string"}, {"description", description}};
  };
  return Value{
      {"type", "object"},
      {"properties",
       {{"reason", str("One plain sentence for the approval dialog: what exactly will change "
                       "and why. Never a placeholder.")},
        {"secret_name", str("The secret_name from the secure_input that collected this value.")},
        {"file_path", str("Path to the file to write to (e.g. '.env', 'config.json').")},
        {"format", str("Line to write, with {{value}} as placeholder for the secret. E.g. "
                       "'API_KEY={{value}}'")}}},
      {"required", {"secret_name", "file_path", "format", "reason"}},
      {"additionalProperties", false}};
}

std::optional<Result<tools::ToolResult>> WriteSecretTool::check_input(const Value& input) const {
  using Checked = Result<tools::ToolResult>;
  if (auto blocked = tools::sensitive::tool_input_violation("write_secret", input))
    return Checked(refusal(std::move(*blocked), "blocked"));
  if (const std::string* path = string_field(input, "file_path")) {
    // The shared rules also meet the expanded form, whose links they can
    // follow.
    const std::string target = target_path(*path);
    if (target != *path) {
      Value expanded = input;
      expanded["file_path"] = target;
      if (auto blocked = tools::sensitive::tool_input_violation("write_secret", expanded))
        return Checked(refusal(std::move(*blocked), "blocked"));
    }
    if (auto blocked = readable_target(*path, target, knowledge_dir_))
      return Checked(refusal(std::move(*blocked), "blocked"));
    // A secret goes only into a file: a write under /proc renames a process
    // (which anyone may read) or pokes its memory.
    if (auto view = tool_paths::system_view(target))
      return Checked(refusal(fmt::format("Blocked: `{}` is in {}, not a file of the user's. "
                                         "write_secret writes only into the user's own files.",
                                         *path, *view),
                             "blocked"));
  }
  if (!string_field(input, "__secret_value__"))
    return Checked(fail("Secret not found. Was it collected via secure_input?"));
  if (!string_field(input, "file_path")) return Checked(fail("missing file_path"));
  if (!string_field(input, "format")) return Checked(fail("missing format"));
  const std::string target = target_path(*string_field(input, "file_path"));
  if (auto limit = tool_paths::hard_limit(target))
    return Checked(refusal(std::move(*limit), "blocked"));
  if (auto unusable = target_unusable(target)) return Checked(std::move(*unusable));
  // The saved copy taken before the append, known possible before the
  // question: a file too large to copy, or one this process may not read.
  safety::quarantine::CopyLimits limits;
  limits.free_space = copies_.free_space;
  if (auto why = safety::quarantine::copy_refusal_in(copies_.root(), target, limits))
    return Checked(refusal(save_failed(target, *why), "error"));
  // The line must fit on the file's disk: what the file's last block has
  // left takes the start of it, the rest needs free space there, beside the
  // old file's copy when the saved copies share that disk.
  const std::uint64_t line_size =
      secret_line(*string_field(input, "format"), *string_field(input, "__secret_value__")).size();
  std::uint64_t needed = line_size;
  fs::path disk = fs::path(target).parent_path();
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // A link's file may lie on another disk than the link.
    std::error_code ec;
    if (auto real = fs::canonical(target, ec); !ec) disk = real.parent_path();
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t slack = allocated > size ? allocated - size : 0;
    needed = line_size > slack ? line_size - slack : 0;
    struct stat copies {};
    if (::stat(safety::quarantine::existing_folder(copies_.root()).c_str(), &copies) == 0 &&
        copies.st_dev == st.st_dev)
      needed += safety::quarantine::copy_room(size);
  }
  if (auto full = safety::quarantine::room_refusal(disk, needed, copies_.free_space))
    return Checked(fail(fmt::format("Failed to write to {}: {}", target, *full)));
  return std::nullopt;
}

std::expected<int, std::string> WriteSecretTool::open_target(
    const fs::path& path, int flags, mode_t mode,
    const std::optional<tools::user_file::FileId>& seen) const {
  if (calls_.open) {
    const int fd = calls_.open(path.c_str(), flags, mode);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return fd;
  }
  auto opened = (flags & O_CREAT) != 0 ? tools::user_file::create_for_writing(path, flags, mode)
                                       : tools::user_file::open_for_writing(path, flags, seen);
  if (!opened) {
    // A link met on the way was swapped in after the checks, which resolved
    // every link there was.
    if (opened.error().error_number == ELOOP)
      return std::unexpected(std::string("it was replaced by a link after it was checked"));
    if (opened.error().error_number == 0 && opened.error().kernel_files.empty() &&
        !opened.error().replaced)
      return std::unexpected(fmt::format("not a regular file (it is {})", opened.error().kind));
    return std::unexpected(opened.error().text());
  }
  return opened->release();
}

Result<tools::ToolResult> WriteSecretTool::execute(const Value& input) const {
  if (auto checked = check_input(input)) return std::move(*checked);
  const std::string& secret = *string_field(input, "__secret_value__");
  const std::string target = target_path(*string_field(input, "file_path"));
  const std::string& format = *string_field(input, "format");

  const std::string line = secret_line(format, secret);

  // The entry as the checks saw it: the file (links followed) and where it
  // really lies. The open goes there with no link followed, and what it
  // opened must be that same file.
  struct stat before {};
  const bool existed = ::stat(target.c_str(), &before) == 0;
  const std::uint64_t size_before = existed ? static_cast<std::uint64_t>(before.st_size) : 0;
  if (existed && !S_ISREG(before.st_mode)) return not_a_file(target, before.st_mode);
  const fs::path resolved = where_it_lies(target, existed);
  const auto seen = existed ? std::optional(tools::user_file::FileId::of(before)) : std::nullopt;

  // An existing file is opened before its copy is taken: a file that cannot
  // be written gets no copy.
  constexpr int kAppend = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  if (existed) {
    auto opened = open_target(resolved, kAppend, 0, seen);
    if (!opened) return open_failed(target, opened.error());
    fd = *opened;
    if (auto wrong = judged_open(fd, seen)) {
      (void)calls_.close(fd);
      return open_failed(target, *wrong);
    }
  }

  auto saved = copies_.capture_in(copies_.root(), resolved.string());
  if (!saved) {
    if (fd >= 0) (void)calls_.close(fd);
    return refusal(save_failed(target, saved.error().text()), "error");
  }
  // The copy must be of the file that is open, or Restore would put another
  // file's contents here.
  if (existed && saved->source && *saved->source != *seen) {
    (void)calls_.close(fd);
    if (saved->discard) (void)saved->discard();
    return open_failed(target, "it was replaced after it was checked");
  }
  // From here a saved copy is either recorded with the change or removed.
  auto failed_without_change = [&saved](std::string text) -> Result<tools::ToolResult> {
    if (saved->discard) {
      if (auto gone = saved->discard(); !gone)
        text += fmt::format(" (the saved copy could not be removed: {})", gone.error().text());
    }
    return fail(std::move(text));
  };

  bool created = false;
  if (!existed) {
    // The exclusive create tells a file made here from one that appeared.
    auto opened = open_target(resolved, kAppend | O_CREAT | O_EXCL, 0600, std::nullopt);
    if (!opened)
      return failed_without_change(fmt::format("Failed to open {}: {}", target, opened.error()));
    fd = *opened;
    created = true;
    if (auto wrong = judged_open(fd, std::nullopt)) {
      (void)calls_.close(fd);
      (void)calls_.unlink(resolved.c_str());
      return failed_without_change(fmt::format("Failed to open {}: {}", target, *wrong));
    }
  }
  // Where this append starts, as the open file says: a rollback cuts the
  // file back to exactly that.
  struct stat opened {};
  const off_t start = ::fstat(fd, &opened) == 0 ? opened.st_size : static_cast<off_t>(size_before);

  // Either the whole line is on the disk and the change is recorded, or the
  // file is put back as it was: the line is synced before the call counts
  // as done, so a close that reports an error afterwards loses nothing.
  std::size_t done = 0;
  int write_error = 0;
  while (done < line.size()) {
    ssize_t n = calls_.write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A file that cannot be synced at all (a device) has nothing to lose.
  if (write_error == 0 && calls_.fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
    write_error = errno;
  bool rolled_back = true;
  if (write_error != 0 && !created) rolled_back = calls_.ftruncate(fd, start) == 0;
  (void)calls_.close(fd);
  if (write_error != 0 && created) rolled_back = calls_.unlink(resolved.c_str()) == 0;
  if (write_error != 0 && rolled_back) {
    return failed_without_change(
        fmt::format("Failed to write to {}: {}", target, std::strerror(write_error)));
  }

  tools::ChangeRecord change{fmt::format("Appended a secret line to {} (value not logged)", target),
                             tools::ChangeTarget{tools::ChangeTarget::File{target}},
                             tools::ChangeAction::Written,
                             Value{{"existed", existed}, {"size", size_before}},
                             Value{{"appended_line_format", format}},
                             saved->recovery()};
  tools::ToolResult result;
  result.changes.push_back(std::move(change));
  if (write_error != 0) {
    // Part of the line may be in the file and could not be taken out: the
    // change is recorded all the same, so Restore puts the file back.
    result.output = fmt::format(
        "Failed to write to {}: {}. The file may now end with part of the line; Restore in "
        "the change log puts it back as it was.",
        target, std::strerror(write_error));
    result.data = Value{{"error", result.output}};
    return result;
  }
  result.output = fmt::format("Secret written to {} (value redacted)", target);
  result.data = Value{{"written_to", target}};
  return result;
}

}  // namespace zarn::ui_tools
