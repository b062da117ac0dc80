// The stand-in handing the messages endpoint to a real model service: here a
// loopback fake that records what reached it.
#include "devservice/service.hpp"

#include <httplib.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zarn::devservice {
namespace {

TEST(Forwarding, MessagesGoToTheRealServiceWithItsKeyAndModel) {
  httplib::Server fake;
  std::string seen_key, seen_body, seen_auth;
  fake.Post("/api/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    seen_key = req.get_header_value("x-api-key");
    seen_auth = req.get_header_value("authorization");
    seen_body = req.body;
    res.status = 200;
    res.set_content(R"({"id":"r","content":[]})", "application/json");
  });
  int port = fake.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { fake.listen_after_bind(); });

  Options options;
  options.forward = Forward{"http://127.0.0.1:" + std::to_string(port) + "/api/", "real-key",
                            std::string("real-model")};
  DevService service(options);
  ASSERT_TRUE(service.start());
  httplib::Client app(service.base_url());
  auto answer = app.Post("/v1/messages", {{"authorization", "Bearer app-token"}},
                         R"({"model":"zarn","messages":[]})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"id":"r","content":[]})");
  EXPECT_EQ(seen_key, "real-key");
  EXPECT_EQ(seen_auth, "");  // the app's token never leaves the stand-in
  EXPECT_EQ(nlohmann::json::parse(seen_body)["model"], "real-model");

  fake.stop();
  serving.join();
  // A real service that is gone answers as an unavailable gateway.
  auto gone =
      app.Post("/v1/messages", {{"authorization", "Bearer app-token"}}, "{}", "application/json");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 502);
}

}  // namespace
}  // namespace zarn::devservice
