// Saved copies for the knowledge tests: a plain copy of an existing file in a
// folder of the test's own, with the recoveries the quarantine would give.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "app/knowledge/saved_copy.hpp"
#include "zarn-tools/base/uuid.hpp"

namespace zarn::knowledge::testing {

// Held by shared_ptr, so a test can keep its own reference and read the log after handing the
// copies to a tool.
struct CopyLog {
  std::atomic<int> captures{0};
  // The root passed to the latest capture. Unlike the counter it is not atomic, so read it once
  // captures have finished.
  std::filesystem::path last_root;
};

inline SavedCopies fake_copies(std::filesystem::path root, std::shared_ptr<CopyLog> log = nullptr) {
  namespace fs = std::filesystem;
  return SavedCopies{[root] { return root; },
                     [log](const fs::path& in, std::string_view text) -> Result<SavedCopy> {
                       // Counted before any check, so a refused or failed capture is counted too.
                       if (log) {
                         ++log->captures;
                         log->last_root = in;
                       }
                       if (text.empty()) return fail("Invalid path: ");
                       const fs::path path = fs::absolute(fs::path(text));
                       std::string id;
                       std::error_code ec;
                       // For a missing file or a folder `id` stays empty, and that alone later
                       // tells "nothing was copied" from "a copy exists".
                       if (fs::is_regular_file(path, ec)) {
                         id = uuid::new_v4();
                         fs::create_directories(in / id, ec);
                         // This call overwrites `ec`, but a folder that could not be created still
                         // shows up, since the copy then has no place to go.
                         fs::copy_file(path, in / id / "item", ec);
                         if (ec) return fail("Failed to save a copy before changing the file");
                       }
                       SavedCopy saved;
                       saved.copied = !id.empty();
                       // Captures by value, so it can outlive this call. Without a copy it does
                       // nothing, and a failed removal is still reported as success.
                       saved.discard = [in, id]() -> Result<void> {
                         std::error_code ignored;
                         if (!id.empty()) fs::remove_all(in / id, ignored);
                         return {};
                       };
                       // The fingerprint is taken when this is called, not at capture, so call it
                       // after the write for the plan to describe the new contents. If the file
                       // cannot be fingerprinted, the recovery is only a guided one.
                       saved.recovery = [path, id] {
                         auto print = tools::FileFingerprint::of(path);
                         if (!print) return tools::Recovery::guided();
                         if (id.empty()) {
                           return tools::Recovery::automatic(tools::RecoveryPlan{
                               tools::RecoveryPlan::RemoveCreated{path.string(), *print}});
                         }
                         return tools::Recovery::automatic(tools::RecoveryPlan{
                             tools::RecoveryPlan::RestoreFile{id, path.string(), *print}});
                       };
                       return saved;
                     }};
}

// Each capture is refused with `message`, for testing what a writer does when no copy can be
// saved. The root is only a name; nothing is created there.
inline SavedCopies failing_copies(std::string message) {
  return SavedCopies{[] { return std::filesystem::path("/nonexistent-quarantine"); },
                     [message](const std::filesystem::path&,
                               std::string_view) -> Result<SavedCopy> { return fail(message); }};
}

}  // namespace zarn::knowledge::testing
