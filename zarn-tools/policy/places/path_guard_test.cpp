/*
 * Checks the path tests on fixed literals, with no file or mount needing to exist. One table
 * drives the three literal tests together, and the combined verdict is worked out from the same
 * row, so a row cannot contradict itself. Mount points are checked separately, as one list that
 * must match and one that must not.
 */
#include "zarn-tools/policy/places/path_guard.hpp"

#include <gtest/gtest.h>

namespace zarn::tools::path_guard {
namespace {

struct GuardCase {
  std::string_view literal;
  bool net, device, provider;
};

TEST(PathGuard, Table) {
  // Near misses sit beside the hits: "com10" against "COM1", or "C:\temp\file.txt:stream", whose
  // first colon follows a lone drive letter, against "file.txt:stream".
  const GuardCase cases[] = {
      {"", false, false, false},
      {"C:\\Users\\ann\\x.txt", false, false, false},
      {"c:/windows/logs", false, false, false},
      {"\\\\server\\share\\f", true, false, false},
      {"//server/share", true, false, false},
      {"\\\\?\\C:\\x", true, false, false},
      {"\\??\\C:\\x", true, false, false},
      {"\\\\host@SSL\\DavWWWRoot\\f", true, false, false},
      {"x@8080\\dir", true, false, false},
      {"user@123", true, false, false},
      {"user@abc", false, false, false},
      {"a@", false, false, false},
      {"webdavthing", true, false, false},
      {"https://example.com/x", true, false, true},
      {"smb:x", true, false, true},
      {"NUL", false, true, false},
      {"nul.txt", false, true, false},
      {"C:\\logs\\con.log", false, true, false},
      {"aux. . .", false, true, false},
      {"COM1", false, true, false},
      {"lpt\u00B2", false, true, false},
      {"console", false, false, false},
      {"com0", false, false, false},
      {"com10", false, false, false},
      {"'\"CONOUT$\"", false, true, false},
      {"HKLM:\\Software", false, false, true},
      {"Env:PATH", false, false, true},
      {"a::b", false, false, true},
      {"C:\\temp\\file.txt:stream", false, false, false},
      {"file.txt:stream", false, false, true},
      {"dir\\x:y", false, false, false},
      {":x", false, false, false},
  };
  for (const auto& c : cases) {
    // Names the literal in a failure message, as the expectations below print only the call and
    // its values.
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(net_like(c.literal), c.net);
    EXPECT_EQ(device_name(c.literal), c.device);
    EXPECT_EQ(provider_prefix(c.literal), c.provider);
    EXPECT_EQ(path_literal_ok(c.literal), !c.net && !c.device && !c.provider);
  }
}

// Shares and user-space mounts, told by their place alone; the local
// folders beside them are not.
TEST(RemoteMount, TellsSharesByTheirPlace) {
  // Spelled in lower case, "/volumes" included, because remote_mount expects its input already
  // lower-cased.
  for (std::string_view path :
       {"/mnt/nas/a", "/media/usb/x", "/run/media/rosa/key/y", "/volumes/backup/z",
        "/net/server/home", "/afs/cell/u", "/run/user/1000/gvfs/smb-share:server=nas,share=x/a",
        "/run/user/1000/kio-fuse-abcd/smb/nas/c", "/run/user/1000/doc/1234/f",
        "/home/rosa/.gvfs/ftp/x"})
    EXPECT_TRUE(remote_mount(path)) << path;
  // A bare "/mnt" has nothing below it, and a "mnt" or "gvfs" folder elsewhere must not count.
  for (std::string_view path : {"/mnt", "/home/rosa/mnt/x", "/run/user/1000/bus", "/run/user/1000",
                                "/tmp/gvfs/x", "/var/media/x", "/dev/sda"})
    EXPECT_FALSE(remote_mount(path)) << path;
}

}  // namespace
}  // namespace zarn::tools::path_guard
