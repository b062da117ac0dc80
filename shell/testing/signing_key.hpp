// A throw-away minisign key pair for tests, made and used with the real
// `minisign` program in a temporary folder removed with the object.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zarn-tools/base/digest.hpp"
#include "zarn-tools/testing/fixtures.hpp"

extern char** environ;

namespace zarn::shell::testing {

class SigningKey {
 public:
  SigningKey() { run({"minisign", "-G", "-W", "-p", pub_path(), "-s", key_path()}); }

  // The public-key file as base64, the form the update configuration holds.
  std::string public_key() const { return digest::base64_encode(read(pub_path())); }

  // The base64 of the ".minisig" file for `data`, as a manifest carries it.
  std::string sign(std::string_view data, bool legacy = false) const {
    const std::string file = dir_.file("data.bin");
    std::ofstream(file, std::ios::binary) << data;
    std::vector<std::string> args = {"minisign", "-S",          "-s", key_path(),
                                     "-m",       file,          "-x", file + ".minisig",
                                     "-t",       "test release"};
    if (legacy) args.push_back("-l");
    run(args);
    return digest::base64_encode(read(file + ".minisig"));
  }

 private:
  std::string pub_path() const { return dir_.file("key.pub"); }
  std::string key_path() const { return dir_.file("key.sec"); }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("minisign could not be started");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("minisign failed: " + args[1]);
  }

  fixtures::TempDir dir_;
};

}  // namespace zarn::shell::testing
