// The one-time move of the notes older versions kept in the journal's
// "artifacts" table into knowledge files. The journal decides whether it
// still has to run; this only moves.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "app/journal/db.hpp"
#include "app/knowledge/saved_copy.hpp"
#include "zarn-tools/base/error.hpp"

namespace zarn::knowledge {

// The category folder of a stored category ("device_fact" gives "devices").
std::string_view legacy_category_folder(std::string_view category);

// Writes each row, oldest first, as "{folder}/{slug of title}.md" holding
// "# {title}\n\n{content}". A row that cannot be moved (a category that is no
// plain folder name, a title too long for a file name, a write that fails) is
// skipped with a "[warn]" line on `diag`, so one bad row never stops a start.
// A note that differs from what this run would write is replaced only after
// a saved copy of it was taken. The caller holds the journal lock.
Result<void> migrate_artifacts_to_files(safety::journal::Db& db,
                                        const std::filesystem::path& knowledge_dir,
                                        std::ostream& diag, const SavedCopies& copies);

// The same with diagnostics to standard error and the quarantine's copies.
Result<void> migrate_artifacts_to_files(safety::journal::Db& db,
                                        const std::filesystem::path& knowledge_dir);

}  // namespace zarn::knowledge
