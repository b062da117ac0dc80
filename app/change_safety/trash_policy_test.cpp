#include "app/change_safety/trash_policy.hpp"

#include <gtest/gtest.h>

namespace zarn::trash_tool::policy {
namespace {

struct Case {
  std::string_view path;
  std::string_view code;  // "" when the path passes
};

constexpr std::string_view kHome = "/Users/ann";
const std::vector<std::string> kAppData = {
    "/Users/ann/Library/Application Support/com.jorvanek.zarn",
    "/Users/ann/Library/Application Support/com.jorvanek.zarn/subscription-cloud"};
const DesktopPlaces kDesktop{{"/Users/ann/.local/share/Trash"},
                             {"/Users/ann/Dokumente", "/Users/ann/Bilder"},
                             {"/media/ann", "/run/media/ann"}};

constexpr Case kCases[] = {
    {"", "invalid_path"},
    {"   ", "invalid_path"},
    {"/Users/ann/Downloads/../Desktop", "dot_dot"},
    {"/Users/ann/Downloads/..", "dot_dot"},
    // Judged as the trimmed text the move will use, in every white-space form.
    {"~/Documents/Old/.. ", "dot_dot"},
    {"~/Documents/Old/..\t", "dot_dot"},
    {"\t~/Documents/Old/..\n", "dot_dot"},
    {"~/Documents/Old/..\xC2\xA0", "dot_dot"},
    {"~/Documents/Old/..\xE3\x80\x80", "dot_dot"},
    {"~/Documents/Old/. ", "dot_dot"},
    {"~/Documents/Old/.", "dot_dot"},
    {"~/Documents/Old/./", "dot_dot"},
    {"~/Documents/Old/.. x", ""},
    {"/Users/ann/./Desktop/a.txt", ""},
    {"  /Users/ann/Desktop/a.txt  ", ""},
    {"Desktop/a.txt", "not_absolute"},
    {"~bob/a.txt", "not_absolute"},
    {"/", "root"},
    {"//", "root"},
    {"/System/Volumes/Data", "root"},
    {"/Users", "home"},
    {"/Users/ann", "home"},
    {"~", "home"},
    {"~/.Trash/old.txt", "in_trash"},
    {"/Volumes/USB/.Trashes/501/x", "in_trash"},
    {"/media/usb/.Trash-1000/files/x", "in_trash"},
    {"~/.local/share/Trash/files/x", "in_trash"},
    {"~/DOCUMENTS", "protected_folder"},
    {"/Users/ann/Documents/", "protected_folder"},
    {"~/Documents/report.pdf", ""},
    {"~/Library", "protected_folder"},
    {"~/Library/CloudStorage", "protected_folder"},
    {"~/Library/Mobile Documents/com~apple~CloudDocs/a.txt", "cloud_synced"},
    {"~/Dropbox/a.txt", "cloud_synced"},
    {"/Users/ann/OneDrive - Zira/a.txt", "cloud_synced"},
    {"~/Pictures/Photos Library.photoslibrary", "library_bundle"},
    {"~/Pictures/Photos Library.photoslibrary/originals/1.jpg", "library_bundle"},
    {"~/Library/Mail/V10", "library_bundle"},
    {"~/Library/Application Support/com.jorvanek.zarn/x", "zarn_data"},
    {"~/Library/Application Support/com.jorvanek.zarn", "zarn_data"},
    {"~/.netrc", "sensitive"},
    {"/Applications", "system"},
    {"/Applications/Chess.app", ""},
    {"/Volumes/USB", "system"},
    {"/Volumes/USB/old", ""},
    {"/tmp", "system"},
    {"/tmp/a.txt", ""},
    {"/private/var/folders", "system"},
    {"/private/var/folders/xy/a.txt", ""},
    {"/Library/Fonts/x.ttf", "system"},
    {"/usr/local/bin/tool", "system"},
    {"~/Library/Keychains/login.keychain-db", "sensitive"},
    {"~/Library/Caches/com.example.app", ""},
    // This desktop's main folders, localised ones too, and its volumes.
    {"~/Dokumente", "protected_folder"},
    {"/Users/ann/bilder/", "protected_folder"},
    {"~/Dokumente/brief.odt", ""},
    {"/media", "system"},
    {"/media/ann", "system"},
    {"/media/ann/USB STICK", "system"},
    {"/media/usb0", "system"},
    {"/media/ann/USB STICK/photos", ""},
    {"/run/media", "system"},
    {"/run/media/ann/USB", "system"},
    {"/run/media/ann/USB/a.txt", ""},
};

TEST(TrashRefusal, EachPathGetsItsCode) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = trash_refusal(c.path, kHome, kAppData, kDesktop);
    EXPECT_EQ(r ? r->code : "", c.code) << (r ? r->text : "");
  }
}

TEST(TrashRefusal, SentencesAndTheUnknownHome) {
  auto home = trash_refusal("/Users/ann", kHome, {});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->text,
            "That is your whole home folder (or a folder that contains it), so Zarn will not move "
            "it. Name a specific file or folder inside it.");
  auto unknown = trash_refusal("/Users/ann/a.txt", "", {});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code, "home_unknown");
  EXPECT_EQ(trash_refusal("~/a.txt", "", {})->code, "not_absolute");
  auto nul = trash_refusal(std::string_view("/a\0b", 4), kHome, {});
  EXPECT_EQ(nul->code, "invalid_path");
}

TEST(TrashRefusal, Helpers) {
  EXPECT_EQ(norm("~/A//./b/", "/Users/Ann/"), "/users/ann/a/b");
  EXPECT_EQ(norm("/System/Volumes/Data/Users/x", ""), "/users/x");
  EXPECT_FALSE(norm("a/b", "/h"));
  EXPECT_TRUE(within("/a/b", "/a"));
  EXPECT_TRUE(within("/a", "/"));
  EXPECT_FALSE(within("/ab", "/a"));
  EXPECT_TRUE(home_child_is_cloud_folder("/users/ann/onedrive - zira/x", "/users/ann"));
  EXPECT_FALSE(home_child_is_cloud_folder("/users/ann/docs/dropbox", "/users/ann"));
  EXPECT_EQ(comps("//a///b/"), (std::vector<std::string>{"a", "b"}));
}

TEST(TrashRefusal, ReadsTheDesktopsUserFolders) {
  constexpr std::string_view kFile = R"(# written by xdg-user-dirs-update
XDG_DESKTOP_DIR="$HOME/Schreibtisch"
XDG_DOCUMENTS_DIR="$HOME/Dokumente"
  XDG_MUSIC_DIR="/srv/Musik"
XDG_PUBLICSHARE_DIR="$HOME/"
XDG_TEMPLATES_DIR="Vorlagen"
XDG_VIDEOS_DIR="$HOME/Meine \"Filme\""
XDG_PICTURES_DIR=$HOME/Bilder
NOT_XDG="$HOME/x"
)";
  EXPECT_EQ(xdg_user_dirs(kFile, "/home/ann/"),
            (std::vector<std::string>{"/home/ann/Schreibtisch", "/home/ann/Dokumente", "/srv/Musik",
                                      "/home/ann/Meine \"Filme\""}));
  EXPECT_TRUE(xdg_user_dirs(kFile, "").size() == 1u) << "only the absolute one without a home";
  EXPECT_EQ(default_user_dirs("/home/ann").back(), "/home/ann/Videos");
}

}  // namespace
}  // namespace zarn::trash_tool::policy
