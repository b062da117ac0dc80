// A loopback web site for the outbound HTTP tools' tests, reached through
// public-looking names and addresses of a TestNetwork, so every address
// check, pin and redirect hop runs as it does in the application.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/knowledge/testing/test_network.hpp"

namespace zarn::web_fetch::testing {

class TestSite {
 public:
  // www.example.test and other.example.test are public addresses routed to
  // this server; evil.example.test resolves to a private address.
  TestSite() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and leave the join hanging.
    while (!server_.is_running()) std::this_thread::yield();
    const auto www = *literal_ip("203.0.113.10");
    const auto other = *literal_ip("203.0.113.11");
    net_.names["www.example.test"] = {www};
    net_.names["other.example.test"] = {other};
    net_.names["evil.example.test"] = {*literal_ip("203.0.113.12"), *literal_ip("192.168.1.10")};
    net_.routes[{www, 80}] = static_cast<std::uint16_t>(port_);
    net_.routes[{other, 80}] = static_cast<std::uint16_t>(port_);
  }
  ~TestSite() {
    release();
    server_.stop();
    thread_.join();
  }
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  httplib::Server& server() { return server_; }
  TestNetwork& net() { return net_; }

  // Blocks a handler until the test ends (or five seconds pass), standing in
  // for a server that stalls.
  void stall() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  TestNetwork net_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace zarn::web_fetch::testing
