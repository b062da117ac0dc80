// zarn-devservice: starts the local stand-in of the maker's service on a
// loopback port and serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "devservice/service.hpp"

namespace {

// Written by the signal handlers and polled by the loop in main; volatile sig_atomic_t is a type
// the standard lets a handler write.
volatile std::sig_atomic_t g_stop = 0;

int usage() {
  std::fprintf(stderr,
               "usage: zarn-devservice [--port N] [--tls-cert FILE --tls-key FILE] "
               "[--token TOKEN] [--notices FILE]\n"
               "Serves the stand-in service on 127.0.0.1 (default port 8787); --notices serves\n"
               "FILE as the notice feed.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zarn::devservice::Options options;
  options.port = 8787;
  options.log = true;
  options.accounts.print_codes = true;
  options.forward = zarn::devservice::forward_from_environment();
  std::string cert, key, notices;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Steps i onto the option's value, so that the loop does not take it for an option. When no
    // argument follows it gives null, the condition fails and the chain falls through to usage.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--port" && (v = value())) {
      // Text without a leading number becomes 0, which the range check after the loop refuses.
      options.port = std::atoi(v);
    } else if (arg == "--tls-cert" && (v = value())) {
      cert = v;
    } else if (arg == "--tls-key" && (v = value())) {
      key = v;
    } else if (arg == "--notices" && (v = value())) {
      notices = v;
    } else if (arg == "--token" && (v = value())) {
      options.accepted_token = v;
    } else {
      return usage();
    }
  }
  // A certificate and its key come together or not at all.
  if (cert.empty() != key.empty()) return usage();
  if (!cert.empty()) options.tls = zarn::devservice::TlsFiles{cert, key};
  if (options.port <= 0 || options.port > 65535) return usage();

  zarn::devservice::DevService service(options);
  if (!notices.empty()) {
    std::ifstream in(notices, std::ios::binary);
    std::ostringstream feed;
    feed << in.rdbuf();
    // Copying through the buffer leaves the state of the stream alone, so this sees a failed open;
    // an empty file passes as an empty feed.
    if (!in) {
      std::fprintf(stderr, "zarn-devservice: cannot read the notice feed %s\n", notices.c_str());
      return 1;
    }
    service.set_notice_feed(feed.str());
  }
  if (auto ok = service.start(); !ok) {
    std::fprintf(stderr, "zarn-devservice: %s\n", ok.error().text().c_str());
    return 1;
  }
  std::fprintf(stderr, "zarn-devservice listening on %s (Ctrl-C stops it)\n",
               service.base_url().c_str());
  if (options.forward)
    std::fprintf(stderr, "zarn-devservice: messages go to %s\n", options.forward->url.c_str());
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) service.pause(std::chrono::milliseconds(200));
  // Stopping happens here on the main thread, because the handlers do no more than set the flag
  // that ends the loop.
  service.stop();
  return 0;
}
