// The one place where an item goes to the Trash: on this desktop the
// freedesktop Trash through GIO, answering where the item now lies.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::trash_tool {

struct Trashed {
  // The item's path inside the Trash; nothing when it could not be found.
  std::optional<std::string> path;
};

struct TrashError {
  enum class Kind { PermissionDenied, Unsupported, CannotRecycle, Other };
  Kind kind = Kind::Other;
  std::string text;  // the system's own description, for Other

  // "PermissionDenied", ... or Other("text") with backslash escapes.
  std::string debug_text() const;
};

// Stateless; may be called from several threads at once. `trash` blocks
// until the system has finished and changes nothing when it fails.
class TrashBackend {
 public:
  virtual ~TrashBackend() = default;
  virtual std::expected<Trashed, TrashError> trash(const std::filesystem::path& path) const = 0;
};

// GIO's g_file_trash. The Trash a path goes to is the one GIO picks: the
// home Trash (under the user data folder) for items on the home folder's
// file system, else the volume's own ".Trash-{uid}" (or ".Trash/{uid}").
// "Not supported" (no Trash on that volume) is CannotRecycle.
class NativeTrash final : public TrashBackend {
 public:
  std::expected<Trashed, TrashError> trash(const std::filesystem::path& path) const override;
};

std::shared_ptr<const TrashBackend> native_backend();

// The home Trash folder of this user, as GIO uses it ("{user data}/Trash").
std::filesystem::path home_trash_dir();

// The English sentence the model receives for a failed move.
std::string failure_message(const TrashError& error, std::string_view path);

}  // namespace zarn::trash_tool
