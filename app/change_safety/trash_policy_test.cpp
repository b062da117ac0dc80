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

// An item written as "." is the folder it names: it meets that place's
// sentence first, and only an item the policy would let go gets the one for
// ".".
TEST(TrashRefusal, AFolderWrittenAsDotIsJudgedAsThatFolder) {
  constexpr Case kDots[] = {
      {"//./", "root"},
      {"///.", "root"},
      {"//.//", "root"},
      {"/.", "root"},
      {"/./.", "root"},
      {" //./ ", "root"},
      {"/System/Volumes/Data/.", "root"},
      {"/Users/.", "home"},
      {"~/.", "home"},
      {"/Users/ann/./.", "home"},
      {"~/.local/share/Trash/.", "in_trash"},
      {"~/Documents/.", "protected_folder"},
      {"~/Dropbox/x/.", "cloud_synced"},
      {"~/Library/Mail/V10/.", "library_bundle"},
      {"~/Library/Application Support/com.jorvanek.zarn/.", "zarn_data"},
      {"~/.netrc/.", "sensitive"},
      {"/Applications/.", "system"},
      {"/Volumes/USB/.", "system"},
      {"/etc/.", "system"},
      {"/tmp/.", "system"},
      {"/media/ann/USB/.", "system"},
      {"~/Documents/Old/.", "dot_dot"},
      {"/tmp/build/.", "dot_dot"},
  };
  for (const auto& c : kDots) {
    SCOPED_TRACE(c.path);
    auto r = trash_refusal(c.path, kHome, kAppData, kDesktop);
    EXPECT_EQ(r ? r->code : "", c.code) << (r ? r->text : "");
  }
  EXPECT_EQ(trash_refusal("//./", kHome, {})->text,
            "That is a whole disk or drive, not a file or folder. Zarn only moves single files or "
            "folders to the Trash.");
}

// Wherever the system keeps the home, what lies in it is judged as "~/" is
// on macOS: no system place lies in a home, even one kept under /var.
TEST(TrashRefusal, AHomeInsideASystemFolderIsJudgedAsAHome) {
  for (std::string_view home :
       {"/var/home/ann", "/home/ann", "/Users/ann", "/private/var/home/ann"}) {
    SCOPED_TRACE(home);
    const std::string h(home);
    EXPECT_FALSE(trash_refusal(h + "/Projects/old", home, {}));
    EXPECT_FALSE(trash_refusal("~/Projects/old", home, {}));
    EXPECT_EQ(trash_refusal(h + "/Documents", home, {})->code, "protected_folder");
    EXPECT_EQ(trash_refusal(h, home, {})->code, "home");
    EXPECT_EQ(trash_refusal("/var/home/someone/x", home, {})->code, "system");
    EXPECT_EQ(trash_refusal("/var/log/x", home, {})->code, "system");
  }
  // A home of one component would take a whole system folder out of the rules.
  EXPECT_EQ(trash_refusal("/var/log/x", "/var", {})->code, "system");
}

// Each protected place is compared under every name the caller found for it
// on disk: the main folder behind a link, the home behind a linked folder
// of homes.
TEST(TrashRefusal, APlaceIsProtectedUnderEachOfItsNames) {
  DesktopPlaces desktop;
  desktop.other_forms = {{"/home/ann", "/var/home/ann"},
                         {"/home/ann/documents", "/data/documents"},
                         {"/home/ann/library/mail", "/data/mail"},
                         {"/home/ann/library/keychains", "/data/keys"},
                         {"/home/ann/.local/share/trash", "/data/trash"}};
  constexpr Case kNames[] = {
      {"/data/Documents", "protected_folder"},
      {"/data", "protected_folder"},
      {"/data/Documents/report.odt", ""},
      {"/data/Mail/V10", "library_bundle"},
      {"/data/Keys/login.keychain-db", "sensitive"},
      {"/data/Trash/files/a", "in_trash"},
      {"/var/home/ann", "home"},
      {"/var/home/ann/Projects/old", ""},
      {"/var/home/ann/Dropbox/a", "cloud_synced"},
      {"/var/home/other/x", "system"},
  };
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.path);
    auto r = trash_refusal(c.path, "/home/ann", {}, desktop);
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
