/*
 * Checks how a policy reply is read and narrowed, and how a turn's images are then chosen and
 * loaded. The reader tests work on JSON values alone. The turn tests run against a local service
 * and a fake account, with images imported as files into a temporary folder. A test queues a
 * changed policy before the call that should receive it; with none queued, the service answers
 * with the same values as policy_json.
 */
#include "app/attachments/image_policy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/attachments/import.hpp"
#include "app/attachments/testing/fake_account.hpp"
#include "app/attachments/testing/images.hpp"
#include "zarn-tools/base/digest.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::commands::attachments {
namespace {

namespace fs = std::filesystem;
namespace t = testing;
namespace lc = agent::llm_client;

// Each call parses a new value, so a case can edit its own copy freely. Apart from
// maxRequestBytes, the limits equal our caps, so lowering one takes effect in turn_limits at once.
json::Value policy_json() {
  return json::Value::parse(
      R"({"policyVersion":"zarn-images-v2","images":{"enabled":true,"transport":"inline",
      "mediaTypes":["image/png","image/jpeg"],"maxPerMessage":3,"maxPerRequest":6,
      "maxBytes":2097152,"maxTotalBytes":6291456,"maxRequestBytes":16777216,"maxEdge":2560,
      "maxPixels":4000000,"recentMessages":2}})");
}

TEST(ImagePolicyReader, AcceptsOneVersionAndTransport) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    const char* code;  // nullptr: accepted
  };
  // 4294967296 is one more than 32 bits hold, so it is refused before any cast.
  const Case cases[] = {
      {"as_published", [](json::Value&) {}, nullptr},
      {"unknown_keys_ignored", [](json::Value& v) { v["images"]["extra"] = 1; }, nullptr},
      {"missing_key", [](json::Value& v) { v["images"].erase("maxEdge"); },
       "invalid_service_response"},
      {"negative", [](json::Value& v) { v["images"]["maxBytes"] = -1; },
       "invalid_service_response"},
      {"fraction", [](json::Value& v) { v["images"]["maxBytes"] = 1.5; },
       "invalid_service_response"},
      {"too_big_u32", [](json::Value& v) { v["images"]["maxEdge"] = 4294967296ull; },
       "invalid_service_response"},
      {"wrong_type", [](json::Value& v) { v["images"]["enabled"] = "yes"; },
       "invalid_service_response"},
      {"other_version_disabled",
       [](json::Value& v) {
         // Both are changed to show that the version decides: accept_policy never looks at
         // `enabled`, which prepare_turn tests later.
         v["policyVersion"] = "zarn-images-v3";
         v["images"]["enabled"] = false;
       },
       "image_policy_unsupported"},
      {"other_transport", [](json::Value& v) { v["images"]["transport"] = "url"; },
       "image_policy_unsupported"},
      {"array_form",
       [](json::Value& v) {
         // The values must go in the order read_policy lists its keys, since an array is read by
         // position alone.
         json::Value images = json::Value::array();
         for (const char* k :
              {"enabled", "transport", "mediaTypes", "maxPerMessage", "maxPerRequest", "maxBytes",
               "maxTotalBytes", "maxRequestBytes", "maxEdge", "maxPixels", "recentMessages"})
           images.push_back(v["images"][k]);
         v = json::Value::array({v["policyVersion"], images});
       },
       nullptr},
      {"short_array", [](json::Value& v) { v = json::Value::array({v["policyVersion"]}); },
       "invalid_service_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = policy_json();
    c.change(v);
    auto got = accept_policy(v);
    if (c.code == nullptr) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->images.max_edge, 2560u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.code);
    }
  }
}

TEST(ImagePolicyReader, OurCapsHoldWhateverIsPublished) {
  ImagePolicy p = accept_policy(policy_json())->images;
  p.max_per_message = 10;
  p.max_per_request = 20;
  p.recent_messages = 9;
  p.max_bytes = 1ull << 40;
  p.max_edge = 100000;
  p.max_pixels = 1ull << 40;
  p.max_total_bytes = 1ull << 40;
  p.max_request_bytes = 1ull << 40;
  TurnLimits l = turn_limits(p);
  EXPECT_EQ(l.recent, 2u);
  EXPECT_EQ(l.per_message, 3u);
  EXPECT_EQ(l.per_request, 6u);
  EXPECT_EQ(l.byte_budget, 6291456u);
  EXPECT_EQ(l.one_bytes, 2097152u);
  EXPECT_EQ(l.one_edge, 2560u);
  EXPECT_EQ(l.one_pixels, 4000000u);
  // 401 bytes remain, and 401 / 4 * 3 in whole numbers is 100 * 3 = 300.
  p.max_request_bytes = 262144 + 401;
  EXPECT_EQ(turn_limits(p).byte_budget, 300u);
  p.max_request_bytes = 262144;
  EXPECT_EQ(turn_limits(p).byte_budget, 0u);
}

class Turn : public ::testing::Test {
 protected:
  // Comes first because `state` and `root` are built from its path, and members are initialised in
  // the order declared.
  fixtures::TempDir tmp;
  t::AccountGuard account;
  devservice::DevService service{devservice::Options{}};
  std::shared_ptr<app::AppState> state = t::state_with_journal(tmp.path(), "subscription-acct1.db");
  fs::path root = tmp.path() / "attachments" / "acct1";

  void SetUp() override {
    ASSERT_TRUE(service.start());
    account->base_url = service.base_url();
    t::add_session(*state, "s1");
  }
  std::string image(int w = 64, int h = 48) {
    // Importing the same picture again gives a new id, which the tests below rely on for separate
    // images of equal content.
    auto made = import_bytes(*state, "s1", t::png(t::gradient(w, h)), std::nullopt);
    EXPECT_TRUE(made) << made.error();
    return made ? made->id : "";
  }
  static lc::Message user(std::vector<std::string> ids) {
    return lc::Message{"user", agent::image_context::user_content("see", ids)};
  }
  // Queues one reply, so a test that calls prepare_turn again with a changed policy must queue
  // again.
  void policy(const std::function<void(json::Value&)>& change) {
    json::Value v = policy_json();
    change(v);
    service.script().push(std::string(kCapabilitiesPath),
                          devservice::ScriptedReply::json(200, v.dump()));
  }
  std::size_t policy_requests() { return service.request_count(std::string(kCapabilitiesPath)); }
};

TEST_F(Turn, NoImagesMeansNoWorkEvenSignedOut) {
  // Signed out, any attempt to take the account scope would fail, so success shows that the early
  // return came first.
  account->sign_out();
  auto got = prepare_turn({lc::Message{"user", std::string("hi")}, user({})}, tmp.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->turn.selected.empty());
  EXPECT_FALSE(got->scope);
  EXPECT_EQ(policy_requests(), 0u);
}

TEST_F(Turn, RecentImagesGoInlineAsStoredBytes) {
  std::string a = image(), b = image(), old = image();
  // Positions 0, 2 and 4 hold images. With two recent messages allowed, 4 and 2 are taken and 0 is
  // left out; the assistant replies in between use up no place.
  std::vector<lc::Message> conversation = {user({old}),
                                           {"assistant", std::string("ok")},
                                           user({a}),
                                           {"assistant", std::string("ok")},
                                           user({a, b})};
  auto got = prepare_turn(conversation, tmp.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->turn.selected, (std::set<std::uint64_t>{2, 4}));
  ASSERT_EQ(got->turn.images.size(), 2u);  // `a` read once for both messages
  std::ifstream in(root / b / "prepared", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got->turn.images.at(b).data, digest::base64_encode(bytes));
  EXPECT_EQ(got->turn.images.at(b).media_type, "image/png");
  ASSERT_TRUE(got->scope);
  EXPECT_EQ(got->scope->account_id, "acct1");
  EXPECT_EQ(policy_requests(), 1u);
}

TEST_F(Turn, RefusalsCarryThePolicyCodes) {
  std::string a = image(), old = image();
  std::vector<lc::Message> both = {user({old}), {"assistant", std::string("ok")}, user({a})};
  std::vector<lc::Message> only_old = {user({old}), {"assistant", std::string("ok")}, user({})};
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    const std::vector<lc::Message>* conversation;
    const char* code;
  };
  // A maxRequestBytes of 262144 leaves a byte budget of 0. Media types are compared letter by
  // letter, so IMAGE/PNG does not admit image/png. A disabled policy ends even a turn whose images
  // are all old, as that test precedes the selection.
  const Case cases[] = {
      // The new message's images are never dropped without a word.
      {"no_recent_messages", [](json::Value& v) { v["images"]["recentMessages"] = 0; }, &both,
       "image_policy_limit_exceeded"},
      {"zero_byte_budget", [](json::Value& v) { v["images"]["maxRequestBytes"] = 262144; }, &both,
       "image_policy_limit_exceeded"},
      {"disabled_old_images_only", [](json::Value& v) { v["images"]["enabled"] = false; },
       &only_old, "images_unavailable"},
      {"media_type_case", [](json::Value& v) { v["images"]["mediaTypes"] = {"IMAGE/PNG"}; }, &both,
       "image_policy_limit_exceeded"},
      {"other_version", [](json::Value& v) { v["policyVersion"] = "v1"; }, &both,
       "image_policy_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    policy(c.change);
    auto got = prepare_turn(*c.conversation, tmp.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.code);
  }
  // Without images of its own, a turn under recentMessages 0 goes on with none.
  policy([](json::Value& v) { v["images"]["recentMessages"] = 0; });
  auto quiet = prepare_turn(only_old, tmp.path());
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_TRUE(quiet->turn.images.empty());
}

TEST_F(Turn, AnOlderOversizedImageIsLeftOut) {
  // The longer side counts: 400 is over the edge limit of 100 set below, 30 is under it.
  std::string big = image(400, 300), small = image(30, 20);
  policy([](json::Value& v) { v["images"]["maxEdge"] = 100; });
  auto got =
      prepare_turn({user({big}), {"assistant", std::string("ok")}, user({small})}, tmp.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->turn.images.size(), 1u);
  EXPECT_TRUE(got->turn.images.contains(small));
  // The same image now stands in the last message, where being over the limit ends the turn
  // instead of skipping the image.
  policy([](json::Value& v) { v["images"]["maxEdge"] = 100; });
  EXPECT_EQ(prepare_turn({user({big})}, tmp.path()).error(), "image_policy_limit_exceeded");
}

TEST_F(Turn, StoredBytesAreVerifiedAndTheAccountHeld) {
  std::string a = image();
  // Same length, other content.
  fs::path prepared = root / a / "prepared";
  // Opening for both reading and writing keeps the content; writing alone would empty the file.
  std::fstream f(prepared, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(-1, std::ios::end);
  // A PNG ends in the byte 0x82, so this is a real change. The size still matches the record and
  // only the digest differs.
  f.put('\x01');
  f.close();
  EXPECT_EQ(prepare_turn({user({a})}, tmp.path()).error(), "attachment_storage_failed");

  std::string missing = "00000000-0000-4000-8000-000000000000";
  // A well-formed id without a record and, below, a malformed one get the same code, as
  // lookup_prepared returns nothing for either.
  EXPECT_EQ(prepare_turn({user({missing})}, tmp.path()).error(), "attachment_not_found");
  EXPECT_EQ(prepare_turn({user({"NOT-AN-ID"})}, tmp.path()).error(), "attachment_not_found");

  std::string b = image();
  // A sign-in completes while the policy request runs.
  account->asks = 0;
  account->on_ask = [&](int call) {
    // The id is the same as before, yet the turn must fail: a new sign-in ends the scope even for
    // the same account.
    if (call == 2) account->sign_in("acct1");
  };
  EXPECT_EQ(prepare_turn({user({b})}, tmp.path()).error(), "attachment_account_changed");
}

TEST_F(Turn, TheCapabilitiesCommandAnswersTheRecord) {
  auto got = image_model_capabilities(tmp.path());
  ASSERT_TRUE(got) << got.error();
  // Compared as dumped text, so the order of the keys counts as well as the values.
  EXPECT_EQ(json::dump(got->to_json()), json::dump(json::Ordered::parse(
                                            R"({"policyVersion":"zarn-images-v2","images":{
      "enabled":true,"transport":"inline","mediaTypes":["image/png","image/jpeg"],
      "maxPerMessage":3,"maxPerRequest":6,"maxBytes":2097152,"maxTotalBytes":6291456,
      "maxRequestBytes":16777216,"maxEdge":2560,"maxPixels":4000000,"recentMessages":2}})")));
  account->sign_out();
  EXPECT_EQ(image_model_capabilities(tmp.path()).error(), "login_required");
}

}  // namespace
}  // namespace zarn::commands::attachments
