// Attachments belong to the signed-in account: the scope an operation takes
// before a wait and verifies after it, and the upkeep of the account's root
// (retention, drafts, quota, a deleted session's images, history lists).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/attachments/attachments.hpp"

namespace zarn::safety::journal {
class Db;
}

namespace zarn::commands::attachments {

inline constexpr std::size_t kSweepEntries = 1000;
inline constexpr std::int64_t kDraftAgeMs = 86400000;

// A plain value; taking it creates no folder.
struct AccountScope {
  std::filesystem::path root;  // data root / "attachments" / account id
  std::string account_id;
  std::uint64_t generation = 0;  // read before the account id was asked for

  static Coded<AccountScope> current(const std::filesystem::path& data_root);
  // Nothing when the same account is still signed in under the same
  // generation; "attachment_account_changed" or the account's code otherwise.
  Coded<void> verify() const;
};

// Both hold the in-use set's mutex for their walk and look at no more than
// 1000 entries; a folder without readable metadata is never deleted.
Coded<void> sweep_expired(const std::filesystem::path& root, std::int64_t retention_ms,
                          std::int64_t now_ms);
Coded<void> cleanup_drafts(const std::filesystem::path& root,
                           const std::set<std::string>& referenced);
Coded<void> check_referenced_quota(const std::filesystem::path& root,
                                   const std::set<std::string>& ids);
Coded<std::set<std::string>> collect_chat_images(const std::filesystem::path& root,
                                                 std::string_view session_id,
                                                 std::set<std::string> ids);
// Called with the journal lock held and under the attachment lock.
Coded<void> delete_session_images(safety::journal::Db& db, const std::filesystem::path& root,
                                  std::string_view session_id, std::set<std::string> ids);
// One descriptor per id, a placeholder for an image that is gone.
Coded<std::vector<ImageAttachment>> history_descriptors(const std::filesystem::path& data_root,
                                                        const std::vector<std::string>& ids);
ImageAttachment unavailable_placeholder(std::string_view id);
// The same for an account folder the caller has already scoped and verifies
// itself afterwards.
std::vector<ImageAttachment> descriptors_in(const std::filesystem::path& root,
                                            const std::vector<std::string>& ids);

std::int64_t unix_now_ms();

}  // namespace zarn::commands::attachments
