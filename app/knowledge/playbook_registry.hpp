// Playbooks: step-by-step Markdown protocols with a frontmatter block. The
// registry seeds the user's playbooks folder from the ones that ship with the
// application, keeps the catalogue of this platform's playbooks, and finds a
// playbook's text by name for the activation tool.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-tools/base/error.hpp"

namespace zarn::playbooks {

// Where a playbook comes from. Where two of one name compete, the greater
// wins: a shipped playbook over the user's own copy.
enum class PlaybookSource { Local, Bundled };

std::string_view to_string(PlaybookSource source);  // "local", "bundled"

struct PlaybookMeta {
  std::string name;
  std::string description;
  std::string platform;  // "all" when the block names none
  std::optional<std::string> last_reviewed;
  std::optional<std::string> author;
  std::optional<std::string> emoji;
  PlaybookSource source = PlaybookSource::Bundled;
  std::string content_hash;  // of the whole file text
};

// The frontmatter of a playbook; nothing without a block, without "name" or
// "description", or for the retired "fleet" source.
std::optional<PlaybookMeta> parse_frontmatter(std::string_view text);

// SHA-256 of the text as 64 lower-case hex digits.
std::string content_hash(std::string_view text);

// Whether any line of the block says "source: fleet".
bool declares_fleet_source(std::string_view text);

// The source of the playbook file at `path`; nothing when it cannot be read
// as UTF-8 or has no usable frontmatter.
std::optional<PlaybookSource> existing_file_source(const std::filesystem::path& path);

// Deletes every ".md" file below `folder` that declares the fleet source, each
// with a line on `diag`. Links to folders are not followed, so it always ends.
void purge_fleet_playbooks(const std::filesystem::path& folder, std::ostream& diag);

// The catalogue of `folder`: one entry per name for this platform ("all" or
// "macos"), sorted by name; a shipped playbook shadows a local one of its
// name, with a line on `diag`.
std::vector<PlaybookMeta> scan_metas(const std::filesystem::path& folder, std::ostream& diag);

struct PlaybookRegistry {
  std::filesystem::path playbooks_dir;
  std::vector<PlaybookMeta> metas;

  // Start-up work: the playbooks folder in the knowledge folder, the fleet
  // purge, the shipped playbooks copied in (a user's "local" copy is never
  // touched; one for another platform is removed), then the catalogue. Only
  // a playbooks folder that cannot be made fails; a shipped file that cannot
  // be copied is reported on `diag` and skipped.
  static Result<PlaybookRegistry> init(const std::filesystem::path& knowledge_dir,
                                       const std::filesystem::path& resource_dir,
                                       std::ostream& diag);

  // The text of the playbook `name` ("wifi" or the module "setup-x/add-y"),
  // searched in the folder at every call; the not-found texts otherwise.
  Result<std::string> read_playbook(std::string_view name, std::ostream& diag) const;
};

// The one registry, shared by the application state and activate_playbook.
// Only read after start-up.
struct SharedRegistry {
  mutable std::shared_mutex mutex;
  PlaybookRegistry registry;
};

}  // namespace zarn::playbooks
