/*
 * Makes a certificate authority and a server certificate signed by it, by running the openssl
 * program in a new temporary folder. generate() writes the extension file, then runs three
 * commands in order, stopping at the first failure. The TestCa object owns the folder, and its
 * destructor deletes it.
 */
#include "devservice/test_ca.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace zarn::devservice {
namespace {

Result<void> run_openssl(std::vector<std::string> args, const std::filesystem::path& dir) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must not change until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes folder in the child only, so the relative file names work and the caller's working
  // directory stays.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself.
  if (rc != 0) return fail(fmt::format("could not start openssl: error {}", rc));
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return fail("could not wait for openssl");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(fmt::format("openssl {} failed with status {}", args[1], status));
  return {};
}

}  // namespace

Result<std::unique_ptr<TestCa>> TestCa::generate() {
  std::string templ = (std::filesystem::temp_directory_path() / "zarn-test-ca-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return fail("could not create a temporary folder");
  // Owned from here on, so every later failure also removes the folder.
  std::unique_ptr<TestCa> ca(new TestCa(templ));
  const auto& dir = ca->dir_;
  {
    // The block closes the stream, so the text is on disk before openssl reads it.
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // Order matters: the third step signs server.csr from the second with the CA key from the first.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Zarn Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
      {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
  };
  for (const auto& step : steps) {
    auto ok = run_openssl(step, dir);
    if (!ok) return std::unexpected(wrap(ok.error(), "Failed to make the test certificates"));
  }
  return ca;
}

TestCa::~TestCa() {
  // The error_code overload reports failure without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace zarn::devservice
