// A throw-away certificate authority for TLS tests: a CA and a server
// certificate for 127.0.0.1 and localhost, made with the openssl program in
// a temporary folder that is removed with the object.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "zarn-tools/base/error.hpp"

namespace zarn::devservice {

class TestCa {
 public:
  // Runs `openssl` (no shell); fails with its exit status when it cannot.
  static Result<std::unique_ptr<TestCa>> generate();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

 private:
  explicit TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace zarn::devservice
