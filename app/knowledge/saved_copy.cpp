#include "app/knowledge/saved_copy.hpp"

namespace zarn::knowledge {

SavedCopies quarantine_copies() {
  // Until the quarantine is part of the build no copy can be kept, so every
  // write is refused rather than made without a way back.
  return SavedCopies{[] { return std::filesystem::temp_directory_path() / "zarn-quarantine"; },
                     [](const std::filesystem::path&, std::string_view) -> Result<SavedCopy> {
                       return fail("the quarantine is not available");
                     }};
}

}  // namespace zarn::knowledge
