#include "zarn-tools/policy/catalogue/catalogue.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zarn::tools::catalogue {
namespace {

// The roles of a line's words after the program, one letter each:
// r read, w write, e erase, d delete, m move, c chore, n name, x run,
// l line, p pass, . none.
std::string roles_of(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  const Entry* entry = find(words.front());
  if (entry == nullptr) return "unknown";
  std::vector<std::string> args(words.begin() + 1, words.end());
  std::string out;
  for (const auto& p : read(*entry, args).words) out += ".rwedmcnxlp"[static_cast<int>(p.role)];
  return out;
}

TEST(Catalogue, EveryEntryReads) {
  const auto problems = catalogue::problems();
  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_NE(find("wipefs"), nullptr);
  EXPECT_NE(find("mkfs.ext4"), nullptr);
  EXPECT_EQ(find("frobnicate"), nullptr);
}

struct RoleCase {
  std::string_view line, roles;
};

// Options are read from the entry: a value's letters are not options, a
// long option may be shortened, and a value that looks like a verb is a value.
constexpr RoleCase kRoleCases[] = {
    {"wipefs -a -tntfs /dev/sda", ".ne"},
    {"wipefs --a /dev/sda", ".e"},
    {"wipefs -n -a /dev/sda", "..r"},
    {"wipefs /dev/sda", "r"},
    {"cryptsetup -d open luksFormat /dev/sdb", ".rne"},
    {"cryptsetup open /dev/sdb secret", "nrn"},
    {"mv ~/*.pdf ~/Documents/", "mw"},
    {"mv -t ~/Documents a b", ".wmm"},
    {"cp -a /dev/sda /tmp/d", ".rw"},
    {"rsync -a --delete src/ dst/", "..rd"},
    {"rsync --remove-source-files a b dst", ".mmw"},
    {"parted -s /dev/sdb unit MiB print free", ".rnnnn"},
    {"parted -s /dev/sdb mklabel gpt", ".enn"},
    {"dd if=/dev/sda of=/tmp/x.img bs=1M", "rwn"},
    {"dd if=/dev/zero OF=/dev/sda", "rp"},
    {"ddrescue /dev/sdb rescue.img rescue.map", "rww"},
    {"find ~ -name x -delete", "r.n."},
    {"btrfs filesystem usage /", "nnr"},
    {"zfs destroy tank/home", "ne"},
    {"diskutil apfs deleteVolume disk3s2", "nne"},
    {"locate shred", "n"},
    {"git submodule foreach rm -rf x", "nnx.."},
    {"ip netns exec blue rm -rf /", "nnnx.."},
    {"smartctl -s on /dev/sda", ".nr"},
    {"e2label /dev/sdb1 BACKUP", "cc"},
    {"frob", "unknown"},
};

TEST(Catalogue, ReadsEachWordsRole) {
  for (const auto& c : kRoleCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(roles_of(c.line), c.roles);
  }
}

}  // namespace
}  // namespace zarn::tools::catalogue
