// Where an account's local data lives under the data root: its journal
// database and its attachments folder. The id is checked against a strict
// character set before it becomes part of any path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zarn::account {

// Exactly the lowercase hyphenated UUID form: 36 characters, "0"-"9", "a"-"f"
// and "-" at positions 8, 13, 18 and 23. Nothing else can name a file.
bool is_account_id(std::string_view id);

// data root / "subscription-{id}.db"; none when the id is not an account id.
std::optional<std::filesystem::path> account_database(const std::filesystem::path& data_root,
                                                      std::string_view id);
// data root / "attachments": every account's attachment folders.
std::filesystem::path attachments_root(const std::filesystem::path& data_root);
// data root / "attachments" / {id}; none when the id is not an account id.
std::optional<std::filesystem::path> account_attachments(const std::filesystem::path& data_root,
                                                         std::string_view id);

}  // namespace zarn::account
