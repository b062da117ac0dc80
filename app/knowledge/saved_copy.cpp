/*
 * Adapts the quarantine's pre-write capture to the SavedCopies functions. A capture either passes
 * its error on or yields a SavedCopy whose recovery and discard own what they need, so they can be
 * called long after the capture returned.
 */
#include "app/knowledge/saved_copy.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/change_safety/pre_write.hpp"
#include "app/change_safety/quarantine.hpp"

namespace zarn::knowledge {

SavedCopies quarantine_copies() {
  return SavedCopies{
      [] { return safety::quarantine::root(); },
      [](const std::filesystem::path& root, std::string_view path) -> Result<SavedCopy> {
        auto taken = safety::quarantine::PreWrite::capture_in(root, path);
        if (!taken) return std::unexpected(std::move(taken.error()));
        SavedCopy saved;
        saved.copied = taken->entry().has_value();
        saved.source = taken->source();
        // The id is copied out before `taken` is moved into the recovery function below;
        // afterwards it could no longer be read from there.
        std::optional<std::string> id;
        if (taken->entry()) id = taken->entry()->id;
        saved.recovery = [pre = std::move(*taken)] { return pre.recovery(); };
        saved.discard = [root, id]() -> Result<void> {
          if (!id) return {};
          auto folder = safety::quarantine::entry_dir(root, *id);
          if (!folder) return std::unexpected(std::move(folder.error()));
          std::error_code ec;
          // A folder that is already gone is not an error for remove_all.
          std::filesystem::remove_all(*folder, ec);
          if (ec)
            return fail(fmt::format("Failed to remove the saved copy {}: {}", *id, ec.message()));
          return {};
        };
        return saved;
      }};
}

}  // namespace zarn::knowledge
