/*
 * Builds the places of local data under the data root, and builds a per-account path only from an
 * id that is_account_id accepts.
 */
#include "app/account/account_paths.hpp"

#include <string>

namespace zarn::account {

bool is_account_id(std::string_view id) {
  // The one accepted spelling per id keeps an account from getting two folders: 32 digits without
  // hyphens fail here on length, and an uppercase "A" fails in the loop.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::filesystem::path> account_database(const std::filesystem::path& data_root,
                                                      std::string_view id) {
  if (!is_account_id(id)) return std::nullopt;
  return data_root / ("subscription-" + std::string(id) + ".db");
}

std::filesystem::path attachments_root(const std::filesystem::path& data_root) {
  return data_root / "attachments";
}

std::optional<std::filesystem::path> account_attachments(const std::filesystem::path& data_root,
                                                         std::string_view id) {
  if (!is_account_id(id)) return std::nullopt;
  return attachments_root(data_root) / std::string(id);
}

}  // namespace zarn::account
