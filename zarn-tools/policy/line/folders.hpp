// The folders a line may be in as its `cd`s run: the folder of the command
// being read, the others an earlier `cd` may or may not have left it in
// (a subshell, a branch, a function), and when the text cannot tell.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "zarn-tools/policy/line/lexer.hpp"

namespace zarn::tools::line_folders {

// Folders one line may be in after its `cd`s; more and it is lost.
inline constexpr std::size_t kMaxFolders = 16;
// A folder name longer than this is not followed: the line is lost in it.
inline constexpr std::size_t kMaxFolderBytes = 1024;

class Folders {
 public:
  // Where the next command runs: a folder ("" for the one the line starts
  // in) and whether an earlier `cd` went where the text cannot tell.
  struct Place {
    std::string cwd;
    bool unknown = false;
  };
  const Place& place() const { return place_; }
  void restore(Place place) { place_ = std::move(place); }

  // cd or pushd with `args`. A `cd` may not happen, so the folder before
  // it stays one the line may be in; once the text cannot tell where a
  // `cd` goes, it never can again in this line.
  void change(std::span<const shell_policy::Word> args);
  // popd, or anything else that goes where the text cannot tell.
  void lose();

  // The folders besides `cwd` the line may be in, when `cwd` is the
  // current one (a command placed elsewhere by a wrapper has only its own).
  std::vector<std::string> others(const std::string& cwd) const;

 private:
  Place place_;
  std::vector<std::string> folders_;  // the other folders the line may be in
};

}  // namespace zarn::tools::line_folders
