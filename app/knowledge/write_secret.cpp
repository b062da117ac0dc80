#include "app/knowledge/write_secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zarn-tools/policy/read_policy.hpp"
#include "zarn-tools/policy/tool_input_check.hpp"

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

// Why the secret may not go to `file_path`, beyond the shared policy: places
// whose files a read tool would later show to the model.
std::optional<std::string> readable_target(const std::string& file_path,
                                           const fs::path& knowledge_dir) {
  if (!file_path.starts_with('/')) {
    return fmt::format(
        "Blocked: `{}` is not a full path. write_secret needs the full path of the file "
        "(starting with /); nothing was written.",
        file_path);
  }
  std::error_code ec;
  std::optional<fs::path> knowledge;
  if (!knowledge_dir.empty()) {
    auto canon = fs::canonical(knowledge_dir, ec);
    knowledge = ec ? knowledge_dir.lexically_normal() : canon;
  }
  for (const auto& form : path_forms(file_path)) {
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

}  // namespace

AppendCalls system_append_calls() {
  return AppendCalls{
      [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
      [](int fd) { return ::fsync(fd); }, [](int fd) { return ::close(fd); },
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

Result<tools::ToolResult> WriteSecretTool::execute(const Value& input) const {
  if (auto blocked = tools::sensitive::tool_input_violation("write_secret", input)) {
    return refusal(std::move(*blocked), "blocked");
  }
  if (const std::string* path = string_field(input, "file_path")) {
    if (auto blocked = readable_target(*path, knowledge_dir_)) {
      return refusal(std::move(*blocked), "blocked");
    }
  }
  const std::string* secret = string_field(input, "__secret_value__");
  if (!secret) return fail("Secret not found. Was it collected via secure_input?");
  const std::string* file_path = string_field(input, "file_path");
  if (!file_path) return fail("missing file_path");
  const std::string* format = string_field(input, "format");
  if (!format) return fail("missing format");

  std::string line;
  for (std::size_t at = 0;;) {
    std::size_t hit = format->find(kPlaceholder, at);
    if (hit == std::string::npos) {
      line.append(*format, at);
      break;
    }
    line.append(*format, at, hit - at);
    line.append(*secret);
    at = hit + kPlaceholder.size();
  }
  line.push_back('\n');

  auto saved = copies_.capture_in(copies_.root(), *file_path);
  if (!saved) {
    return refusal(fmt::format("Not written: could not save a copy of {} first ({}).", *file_path,
                               saved.error().text()),
                   "error");
  }

  struct stat before {};
  const bool existed = ::stat(file_path->c_str(), &before) == 0;
  const std::uint64_t size_before = existed ? static_cast<std::uint64_t>(before.st_size) : 0;

  bool created = false;
  int fd = ::open(file_path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(file_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) return fail(fmt::format("Failed to open {}: {}", *file_path, std::strerror(errno)));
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
  if (write_error != 0 && created) rolled_back = calls_.unlink(file_path->c_str()) == 0;
  if (write_error != 0 && rolled_back) {
    return fail(fmt::format("Failed to write to {}: {}", *file_path, std::strerror(write_error)));
  }

  tools::ChangeRecord change{
      fmt::format("Appended a secret line to {} (value not logged)", *file_path),
      tools::ChangeTarget{tools::ChangeTarget::File{*file_path}},
      tools::ChangeAction::Written,
      Value{{"existed", existed}, {"size", size_before}},
      Value{{"appended_line_format", *format}},
      saved->recovery()};
  tools::ToolResult result;
  result.changes.push_back(std::move(change));
  if (write_error != 0) {
    // Part of the line may be in the file and could not be taken out: the
    // change is recorded all the same, so Restore puts the file back.
    result.output = fmt::format(
        "Failed to write to {}: {}. The file may now end with part of the line; Restore in "
        "the change log puts it back as it was.",
        *file_path, std::strerror(write_error));
    result.data = Value{{"error", result.output}};
    return result;
  }
  result.output = fmt::format("Secret written to {} (value redacted)", *file_path);
  result.data = Value{{"written_to", *file_path}};
  return result;
}

}  // namespace zarn::ui_tools
