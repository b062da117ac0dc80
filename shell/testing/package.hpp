// Builds update packages for tests: a gzip tar in memory from a list of
// entries, with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zarn::shell::testing {

struct PackageEntry {
  std::string path;  // "Zarn.app/zarn"; a trailing "/" makes a folder
  std::string content;
  int mode = 0644;
  std::string symlink = {};  // makes a symbolic link to this target
};

inline std::string make_package(const std::vector<PackageEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    const bool folder = !e.path.empty() && e.path.back() == '/';
    archive_entry_set_pathname(entry, e.path.c_str());
    if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
      archive_entry_set_perm(entry, folder ? 0755 : e.mode);
      archive_entry_set_size(entry, folder ? 0 : static_cast<la_int64_t>(e.content.size()));
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error("archive header");
    if (!folder && e.symlink.empty() && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A bundle "Zarn.app" with an executable and one resource file.
inline std::string bundle_package(const std::string& version) {
  return make_package({{"Zarn.app/", ""},
                       {"Zarn.app/zarn", "#!/bin/sh\necho " + version + "\n", 0755},
                       {"Zarn.app/resources/", ""},
                       {"Zarn.app/resources/VERSION", version}});
}

}  // namespace zarn::shell::testing
