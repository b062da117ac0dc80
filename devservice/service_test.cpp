// The stand-in over real loopback HTTP: how its estimate and its model count
// a request, and its messages endpoint handed to a real model service (here
// a loopback fake that records what reached it).
#include "devservice/service.hpp"

#include <httplib.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/attachments/testing/images.hpp"
#include "zarn-tools/base/digest.hpp"

namespace zarn::devservice {
namespace {

namespace img = commands::attachments::testing;

// A photo as the app prepares one from a 12-megapixel camera picture:
// 2309 x 1732, grainy enough to weigh about a megabyte as JPEG.
const std::string& prepared_photo() {
  static const std::string bytes = [] {
    auto grain = img::noise(2309, 1732);
    auto scene = img::gradient(2309, 1732);
    return img::jpeg((scene * 0.8 + grain * 0.2).cast(VIPS_FORMAT_UCHAR), 0, 80);
  }();
  return bytes;
}

nlohmann::json base64_image(const std::string& bytes, const char* media_type) {
  return {
      {"type", "image"},
      {"source",
       {{"type", "base64"}, {"media_type", media_type}, {"data", digest::base64_encode(bytes)}}}};
}

using Messages = std::vector<nlohmann::json>;

nlohmann::json user(nlohmann::json content) {
  return {{"role", "user"}, {"content", std::move(content)}};
}
nlohmann::json user_blocks(std::vector<nlohmann::json> blocks) {
  return user(nlohmann::json(std::move(blocks)));
}

// A request as the app sends it, with these messages.
std::string request_with(const Messages& messages) {
  nlohmann::json r{{"model", "zarn"},
                   {"max_tokens", 4096},
                   {"system", nlohmann::json::array({{{"type", "text"}, {"text", "Be brief."}}})},
                   {"thinking", {{"type", "disabled"}}},
                   {"tools", nlohmann::json::array()}};
  r["messages"] = messages;
  return r.dump();
}

// The base64 texts of a request: its text is the rest.
std::size_t image_data_bytes(const nlohmann::json& content) {
  std::size_t n = 0;
  if (!content.is_array()) return 0;
  for (const auto& block : content) {
    if (block.contains("source") && block["source"].contains("data"))
      n += block["source"]["data"].get<std::string>().size();
    if (block.contains("content")) n += image_data_bytes(block["content"]);
  }
  return n;
}

class Counting : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }

  nlohmann::json post(const std::string& path, const std::string& body) {
    httplib::Client app(service_.base_url());
    auto answer = app.Post(path, {{"authorization", "Bearer app-token"}}, body, "application/json");
    if (!answer || answer->status != 200) return nullptr;
    return nlohmann::json::parse(answer->body);
  }

  DevService service_{Options{}};
};

// Every image counts by its pixels wherever it sits, whatever its format;
// the rest of the request counts four bytes a token. The model's usage
// reports the same count as the estimate.
TEST_F(Counting, EachImageCountsByItsPixelsInEveryPlaceAndFormat) {
  const auto small = img::gradient(640, 480);
  const auto png = img::png(small);
  const auto gif = img::blob_bytes(img::gradient(300, 200).gifsave_buffer());
  const auto webp = img::blob_bytes(small.webpsave_buffer());
  const auto oversized = img::jpeg(img::gradient(3000, 2000));
  // Base64 in lines of 76, as MIME writes it.
  auto wrapped = base64_image(prepared_photo(), "image/jpeg");
  auto& data = wrapped["source"]["data"].get_ref<std::string&>();
  std::string lines;
  for (std::size_t at = 0; at < data.size(); at += 76) lines += data.substr(at, 76) + "\n";
  data = lines;
  const nlohmann::json url_image = {
      {"type", "image"}, {"source", {{"type", "url"}, {"url", "https://example.com/photo.jpg"}}}};
  const nlohmann::json question = {{"type", "text"}, {"text", "What does this show?"}};
  auto tool_result = [&](nlohmann::json image) {
    return nlohmann::json{{"type", "tool_result"},
                          {"tool_use_id", "toolu_1"},
                          {"content", nlohmann::json::array({{{"type", "text"}, {"text", "done"}},
                                                             std::move(image)})}};
  };
  const nlohmann::json call = {
      {"role", "assistant"},
      {"content", nlohmann::json::array({{{"type", "tool_use"},
                                          {"id", "toolu_1"},
                                          {"name", "capture"},
                                          {"input", nlohmann::json::object()}}})}};

  struct Case {
    const char* name;
    Messages messages;
    std::uint64_t image_tokens;
  } cases[] = {
      {"camera_jpeg_in_message",
       {user_blocks({question, base64_image(prepared_photo(), "image/jpeg")})},
       5333},
      {"png_in_tool_result",
       {user("Take a screenshot"), call,
        user_blocks({tool_result(base64_image(png, "image/png"))})},
       410},
      {"gif_in_message", {user_blocks({question, base64_image(gif, "image/gif")})}, 80},
      {"webp_in_tool_result",
       {user("Take a screenshot"), call,
        user_blocks({tool_result(base64_image(webp, "image/webp"))})},
       410},
      {"png_labelled_jpeg", {user_blocks({question, base64_image(png, "image/jpeg")})}, 410},
      {"larger_than_the_policy", {user_blocks({base64_image(oversized, "image/jpeg")})}, 5330},
      {"url_source", {user_blocks({question, url_image})}, 5334},
      {"base64_with_line_breaks", {user_blocks({question, wrapped})}, 5334},
      {"not_a_picture",
       {user_blocks({base64_image("plain text, not a picture", "image/png")})},
       5334},
      {"earlier_and_current_images",
       {user_blocks({question, base64_image(png, "image/png")}),
        {{"role", "assistant"}, {"content", "A router."}},
        user_blocks({question, base64_image(prepared_photo(), "image/jpeg")})},
       410 + 5333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = request_with(c.messages);
    std::size_t data_bytes = 0;
    for (const auto& m : c.messages) data_bytes += image_data_bytes(m["content"]);
    const std::uint64_t want = (body.size() - data_bytes) / 4 + c.image_tokens;

    auto estimate = post("/v1/context/estimate", body);
    ASSERT_TRUE(estimate.is_object());
    EXPECT_EQ(estimate["inputTokens"], want);
    EXPECT_EQ(estimate["level"], "normal");
    auto reply = post("/v1/messages", body);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["usage"]["input_tokens"], want);
  }
}

// The most the image policy admits in one request (six prepared photos, three
// in each of the two most recent image messages) is not blocked by its
// pictures; text alone still counts by its bytes up to the limit.
TEST_F(Counting, ARequestThePolicyAdmitsIsNotBlockedByItsPictures) {
  ASSERT_LE(6 * prepared_photo().size(), 6'291'456u) << "within the policy's bytes of a request";
  const auto photo = base64_image(prepared_photo(), "image/jpeg");
  const nlohmann::json three = nlohmann::json::array(
      {{{"type", "text"}, {"text", "The error, three times"}}, photo, photo, photo});
  const std::string body = request_with(
      {user(three), {{"role", "assistant"}, {"content", "Which app shows it?"}}, user(three)});
  ASSERT_GT(body.size(), 6'000'000u);
  auto estimate = post("/v1/context/estimate", body);
  ASSERT_TRUE(estimate.is_object());
  EXPECT_GE(estimate["inputTokens"], 6 * 5333);
  EXPECT_EQ(estimate["level"], "normal");

  const std::string text = request_with({user(std::string(4 * 61440, 'a'))});
  EXPECT_EQ(post("/v1/context/estimate", text)["level"], "blocked");
}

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
