#include "app/knowledge/saved_copy.hpp"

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
        saved.recovery = [pre = std::move(*taken)] { return pre.recovery(); };
        return saved;
      }};
}

}  // namespace zarn::knowledge
