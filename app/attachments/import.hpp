// The attachment commands of the window: import a dropped or pasted picture,
// show it, preview it and take it away again before the message is sent;
// `import_bytes` also stores the screen captures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/attachments/attachments.hpp"
#include "app/journal/journal.hpp"

namespace zarn::safety::journal {
class Db;
}

namespace zarn::commands::attachments {

// Longest accepted base64 text: four thirds of 20 MiB in whole groups.
inline constexpr std::size_t kMaxBase64Chars = 27962028;

// Under the attachment lock for its whole length; the journal lock only
// around its two queries. Blocking: call from a worker thread.
Coded<ImageAttachment> import_bytes(app::LocalData& state, std::string_view session_id,
                                    std::string_view bytes,
                                    const std::optional<std::string>& filename);

Coded<ImageAttachment> import_image_attachment(app::LocalData& state, std::string_view session_id,
                                               std::string_view data_base64,
                                               const std::optional<std::string>& filename);
Coded<ImageAttachment> get_image_attachment(app::LocalData& state, std::string_view id);
// "data:{mime};base64,{prepared}".
Coded<std::string> preview_image_attachment(app::LocalData& state, std::string_view id);
Coded<void> discard_image_attachment(app::LocalData& state, std::string_view id);

// Deletes a draft that no stored message references; the caller holds the
// journal lock.
Coded<void> discard_unlinked(::zarn::safety::journal::Db& db,
                             const std::filesystem::path& account_dir, std::string_view id);

// The journal's raw connection behind the shared handle; nothing when the
// handle holds something else (a test double of the settings seam).
::zarn::safety::journal::Db* journal_db(app::Journal& journal);

}  // namespace zarn::commands::attachments
