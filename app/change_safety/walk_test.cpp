#include "app/change_safety/walk.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::trash_tool::walk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file system held in a map: folders list their children in insertion
// order; `delay` slows every look-up under one prefix; `gate` holds them.
class FakeFs final : public Fs {
 public:
  struct Node {
    bool dir = false;
    std::uint64_t len = 0;
    std::uint64_t allocated = 0;
    bool link = false;
    std::vector<fs::path> children;
  };
  std::map<fs::path, Node> nodes;
  std::string slow_prefix;
  std::chrono::milliseconds delay{0};
  std::shared_future<void> gate;

  void dir(const fs::path& p) { add(p, Node{true}); }
  void file(const fs::path& p, std::uint64_t len, std::uint64_t allocated = 0) {
    add(p, Node{false, len, allocated});
  }
  void link(const fs::path& p) { add(p, Node{false, 9, 0, true}); }

  Result<std::vector<fs::path>> list(const fs::path& p) const override {
    wait(p);
    auto it = nodes.find(p);
    if (it == nodes.end() || !it->second.dir) return fail("not a folder");
    return it->second.children;
  }
  Result<Meta> meta(const fs::path& p) const override {
    wait(p);
    auto it = nodes.find(p);
    if (it == nodes.end()) return fail("missing");
    return Meta{it->second.len, it->second.allocated, it->second.dir, it->second.link};
  }

 private:
  void add(const fs::path& p, Node n) {
    if (p.has_parent_path() && p != p.parent_path()) {
      if (!nodes.count(p.parent_path())) dir(p.parent_path());
      nodes[p.parent_path()].children.push_back(p);
    }
    nodes[p] = std::move(n);
  }
  void wait(const fs::path& p) const {
    if (slow_prefix.empty() || !p.string().starts_with(slow_prefix)) return;
    if (gate.valid()) gate.wait();
    std::this_thread::sleep_for(delay);
  }
};

WalkOptions options(std::uint64_t max_entries = 1000, bool allocated = false) {
  WalkOptions o;
  o.home = "/Users/ann";
  o.max_entries = max_entries;
  o.allocated_size = allocated;
  return o;
}

TEST(SizeWalker, MeasuresLogicalOrAllocatedBytesWithinTheEntryBudget) {
  EXPECT_TRUE(measure_all(real_fs(), {}, options(), 1s).empty());

  auto fake = std::make_shared<FakeFs>();
  for (int i = 0; i < 10; ++i) fake->file("/data/ten/f" + std::to_string(i), 1000, 4096);
  fake->link("/data/ten/link");
  for (int i = 0; i < 5; ++i) fake->file("/data/five/f" + std::to_string(i), 1);
  for (int i = 0; i < 4; ++i) fake->file("/data/four/f" + std::to_string(i), 1);
  auto sizes = measure_all(fake, {"/data/ten", "/data/ten", "/data/missing"}, options(), 5s);
  EXPECT_EQ(sizes, (std::vector<Size>{Size::exact(10009), Size::exact(10009), Size::exact(0)}));
  EXPECT_EQ(measure_all(fake, {"/data/ten"}, options(1000, true), 5s)[0], Size::exact(40960));
  // The folder itself is the first entry.
  EXPECT_EQ(measure_all(fake, {"/data/five", "/data/four"}, options(5), 5s),
            (std::vector<Size>{Size::too_many(), Size::exact(4)}));

  fixtures::TempDir tmp;
  for (int i = 0; i < 10; ++i) tmp.write("real/f" + std::to_string(i), std::string(1000, 'x'));
  EXPECT_EQ(measure_all(real_fs(), {tmp.path() / "real"}, options(), 5s)[0], Size::exact(10000));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "real/f0").c_str(), &st), 0);
  EXPECT_EQ(measure_all(real_fs(), {tmp.path() / "real/f0"}, options(1000, true), 5s)[0],
            Size::exact(static_cast<std::uint64_t>(st.st_blocks) * 512));
}

TEST(SizeWalker, ASlowPathIsUnknownByTheDeadlineWhileFastOnesAnswer) {
  auto fake = std::make_shared<FakeFs>();
  fake->file("/fast/a", 7);
  fake->file("/slow/a", 7);
  fake->slow_prefix = "/slow";
  fake->delay = 400ms;
  const auto start = std::chrono::steady_clock::now();
  auto sizes = measure_all(fake, {"/slow", "/fast"}, options(), 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_EQ(sizes, (std::vector<Size>{Size::unknown(), Size::exact(7)}));

  auto listed = list_within(fake, "/slow", 50ms);
  EXPECT_FALSE(listed);
  auto fast = list_within(fake, "/fast", 1s);
  ASSERT_TRUE(fast && *fast);
  EXPECT_EQ(**fast, (std::vector<fs::path>{"/fast/a"}));
}

TEST(SizeWalker, StaysOutOfTheHomesPrivacyFolders) {
  auto fake = std::make_shared<FakeFs>();
  fake->file("/Users/ann/notes.txt", 1);
  fake->file("/Users/ann/Documents/a.pdf", 10);
  fake->file("/Users/ann/Desktop/b.png", 100);
  fake->file("/Users/ann/Library/Mail/V10/m", 1000);
  fake->file("/Users/ann/Library/Caches/c", 10000);
  fake->file("/Users/ann/Library/Containers/app/x", 100000);
  fake->file("/Users/ann/Documents/Library/Containers/y", 1000000);
  WalkOptions o = options();
  o.skip_protected = true;

  EXPECT_EQ(measure_all(fake, {"/Users/ann/Documents"}, o, 5s)[0], Size::unknown());
  EXPECT_EQ(measure_all(fake, {"/Users/ann"}, o, 5s)[0], Size::exact(10001));
  o.protected_root_ok = true;
  EXPECT_EQ(measure_all(fake, {"/Users/ann/Documents"}, o, 5s)[0], Size::exact(1000010));
  EXPECT_EQ(measure_all(fake, {"/Users/ann/Library/Containers"}, o, 5s)[0], Size::unknown());

  EXPECT_TRUE(
      protected_location("/System/Volumes/Data/Users/ann/Desktop", "/Users/ann", true, false));
  EXPECT_TRUE(protected_location("/users/ANN/desktop/x", "/Users/ann", true, false));
  EXPECT_FALSE(protected_location("/users/ANN/desktop/x", "/Users/ann", true, true));
  EXPECT_TRUE(
      protected_location("/Users/ann/Library/Group Containers/g", "/Users/ann/", true, true));
  EXPECT_FALSE(protected_location("/Users/ann/Desktop", "/Users/ann", false, false));
  EXPECT_FALSE(protected_location("/Users/annex/Desktop", "/Users/ann", true, false));
  EXPECT_EQ(
      rel_components("/System/Volumes/Data/System/Volumes/Data/Users/Ann/./A", "/users/ann//"),
      (std::vector<std::string>{"a"}));
  EXPECT_FALSE(rel_components("/Users/annex", "/Users/ann"));
}

TEST(SizeWalker, SkipEntryLeavesOutLinksAppleAndSandboxedCaches) {
  FakeFs fake;
  fake.file("/Users/ann/Library/Caches/com.apple.Safari", 1);
  fake.file("/Users/ann/Library/Caches/some.app", 1);
  fake.file("/Users/ann/Library/Caches/other.app", 1);
  fake.link("/Users/ann/Library/Caches/linked");
  fake.dir("/Users/ann/Library/Containers/some.app");
  const fs::path caches = "/Users/ann/Library/Caches";
  auto skip = [&](const char* name, bool thorough) {
    return skip_entry(fake, caches, caches / name, "/Users/ann", thorough);
  };
  EXPECT_TRUE(skip("com.apple.Safari", true));
  EXPECT_TRUE(skip("some.app", true));
  EXPECT_FALSE(skip("other.app", true));
  EXPECT_TRUE(skip("linked", true));
  EXPECT_TRUE(skip("linked", false));
  EXPECT_FALSE(skip("com.apple.Safari", false));
  EXPECT_TRUE(skip_entry(fake, "/Users/ann", "/Users/ann/Desktop", "/Users/ann", true));
}

TEST(SizeWalker, ChildrenSizesInKbLargestFirst) {
  fixtures::TempDir tmp;
  tmp.write("big/a", std::string(20000, 'a'));
  tmp.write("small", "x");
  tmp.write("empty", "");
  auto [rows, left_out] = children_sizes_kb(tmp.path());
  EXPECT_EQ(left_out, 0u);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].path, tmp.path() / "big");
  EXPECT_EQ(rows[2].path, tmp.path() / "empty");
  EXPECT_EQ(rows[2].kb, 0u);
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "small").c_str(), &st), 0);
  const std::uint64_t bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
  EXPECT_EQ(rows[1].kb, (bytes + 1023) / 1024);
  EXPECT_EQ(total_kb(tmp.path() / "small"), rows[1].kb);
  EXPECT_EQ(total_kb_all({tmp.path() / "big", tmp.path() / "no-such-folder", tmp.path() / "small"}),
            (std::vector<std::optional<std::uint64_t>>{rows[0].kb, 0u, rows[1].kb}));

  auto [none, one] = children_sizes_kb(tmp.path() / "no-such-folder");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(one, 1u);
}

TEST(SizeWalker, ThePoolNeverGrowsPastItsCap) {
  auto fake = std::make_shared<FakeFs>();
  std::vector<fs::path> paths;
  for (int i = 0; i < 40; ++i) {
    fake->file("/held/p" + std::to_string(i) + "/f", 1);
    paths.push_back("/held/p" + std::to_string(i));
  }
  std::promise<void> open;
  fake->gate = open.get_future().share();
  fake->slow_prefix = "/held";
  auto sizes = measure_all(fake, paths, options(), 200ms);
  EXPECT_LE(Pool::get().started(), Pool::get().cap());
  EXPECT_EQ(Pool::get().cap(), 24u);
  for (const auto& s : sizes) EXPECT_EQ(s, Size::unknown());
  open.set_value();  // the held jobs end; the queued ones start late and stop
}

}  // namespace
}  // namespace zarn::trash_tool::walk
