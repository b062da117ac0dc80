// A stand-in for the desktop's keyring password prompt, so tests can let
// gnome-keyring ask for a new keyring's password with nobody at the screen.
// It answers every password prompt with the given password after the given
// delay; gnome-keyring-daemon uses it when GNOME_KEYRING_TEST_PROMPTER names
// the bus name this program prints on its first line. Runs until its standard
// input closes.
//   zarn-keyring-prompter PASSWORD [DELAY_MS]
#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Enough answers queued for any one test; topped up while the program runs.
constexpr int kQueuedAnswers = 8;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: zarn-keyring-prompter PASSWORD [DELAY_MS]\n");
    return 2;
  }
  const std::string password = argv[1];
  const unsigned delay_ms =
      argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;

  const gchar* name = gcr_mock_prompter_start();
  if (name == nullptr) {
    std::fprintf(stderr, "zarn-keyring-prompter: no session bus\n");
    return 1;
  }
  gcr_mock_prompter_set_delay_msec(delay_ms);
  for (int i = 0; i < kQueuedAnswers; ++i)
    gcr_mock_prompter_expect_password_ok(password.c_str(), nullptr);
  std::printf("%s\n", name);
  std::fflush(stdout);

  // The parent ends the prompter by closing our standard input (or by
  // ending us); keep the answers coming until then.
  std::thread watch([] {
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    std::_Exit(0);
  });
  watch.detach();
  for (;;) {
    if (!gcr_mock_prompter_is_expecting()) {
      for (int i = 0; i < kQueuedAnswers; ++i)
        gcr_mock_prompter_expect_password_ok(password.c_str(), nullptr);
    }
    g_usleep(100 * 1000);
  }
}
