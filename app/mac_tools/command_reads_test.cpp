#include "app/mac_tools/command_reads.hpp"

#include <gtest/gtest.h>

namespace zarn::platform::macos::command_reads {
namespace {

struct Line {
  std::string_view line;
  bool reads;
};

// Written from the programs' manuals: scanners and metadata readers handed
// folders, and the forms of the same programs that change what they find.
constexpr Line kLines[] = {
    {"clamscan -r ~", true},
    {"exiftool -r ~", true},
    {"clamscan -ri ~/Downloads 2>/dev/null", true},
    {"exiftool -r ~/Pictures/*.jpg", true},
    {"clamscan -r ~ && exiftool -r ~/Desktop", true},
    // Infected files removed or moved away; metadata written back.
    {"clamscan -r --remove ~", false},
    {"clamscan -r --move=/tmp/quarantine ~", false},
    {"exiftool -all= -overwrite_original ~/a.jpg", false},
    {"exiftool -o ~/copy.jpg ~/a.jpg", false},
    // The report goes into a file.
    {"clamscan -r ~ > ~/scan.txt", false},
    {"clamscan -r -l ~/scan.log ~", false},
    // Programs that act on what they are handed, not read it.
    {"kill 4242", false},
    {"brew install wget", false},
    {"rm ~/old.txt", false},
    {"clamscan -r ~; rm -f ~/old.txt", false},
    // What the walk cannot see, or does not know.
    {"zarnscan -r ~", false},
    {"$SCANNER -r ~", false},
    {"clamscan -r $TARGET", false},
    {"find ~ -name '*.jpg' | xargs exiftool", false},
    {"clamscan -r *", false},
    {"", false},
};

TEST(OnlyReads, ReadersOfWhatTheyAreHandedAndNothingElse) {
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(only_reads(c.line), c.reads);
  }
}

}  // namespace
}  // namespace zarn::platform::macos::command_reads
