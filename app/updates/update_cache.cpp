/*
 * Holds the two cache bounds in set-once cells, filled by `init_settings` at start-up or, failing
 * that, by the first getter call from the environment. The cells are function-local statics, so
 * they are built on first use.
 */
#include "app/updates/update_cache.hpp"

#include "zarn-tools/base/set_once.hpp"

namespace zarn::update_cache {
namespace {

SetOnce<std::uint32_t>& entries_cell() {
  static SetOnce<std::uint32_t> cell;
  return cell;
}
SetOnce<std::uint32_t>& files_cell() {
  static SetOnce<std::uint32_t> cell;
  return cell;
}

}  // namespace

std::expected<void, std::string> init_settings(const env::Lookup& lookup) {
  auto entries = env::read_setting(lookup, kMaxEntriesSetting);
  if (!entries) return std::unexpected(entries.error());
  // Stored before the files bound is read, so an invalid files bound still leaves this one set.
  entries_cell().set(*entries);
  auto files = env::read_setting(lookup, kMaxFilesSetting);
  if (!files) return std::unexpected(files.error());
  files_cell().set(*files);
  return {};
}

std::uint32_t max_entries() {
  return entries_cell().get_or_init([] { return env::read_or_default(kMaxEntriesSetting); });
}
std::uint32_t max_files() {
  return files_cell().get_or_init([] { return env::read_or_default(kMaxFilesSetting); });
}

}  // namespace zarn::update_cache
