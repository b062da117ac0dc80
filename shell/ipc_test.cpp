/*
 * Exercises the message checks and the reply path without a window or a page. A Reply built by
 * recording writes into a local Sent, which shows how often the sink ran and with what. The
 * parsing and origin checks run over tables of inputs with their expected results, and delivered
 * messages are parsed back to compare their content rather than their spelling.
 */
#include "shell/ipc.hpp"

#include <gtest/gtest.h>

namespace zarn::shell {
namespace {

struct Sent {
  int calls = 0;
  bool ok = false;
  std::string payload;
};

// The sink holds a reference to sent, so sent must outlive every copy of the Reply. The tests
// declare it outside the block that holds the copies.
Reply recording(Sent& sent) {
  return Reply([&sent](bool ok, std::string payload) {
    ++sent.calls;
    sent.ok = ok;
    sent.payload = std::move(payload);
  });
}

TEST(Reply, FirstAnswerWinsAndAnUnansweredCallIsRejected) {
  Sent sent;
  {
    Reply r = recording(sent);
    Reply copy = r;
    copy.resolve(json::Value{{"a", 1}});
    // The copy has already answered through the shared state, so this rejection must leave no
    // trace.
    r.reject("late");
  }
  // Both copies are gone by now and the State destructor has run; a count of 1 shows that neither
  // the late rejection nor the destructor called the sink again.
  EXPECT_EQ(sent.calls, 1);
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.payload, R"({"a":1})");

  Sent dropped;
  { Reply r = recording(dropped); }
  EXPECT_EQ(dropped.calls, 1);
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.payload, "the command ended without an answer");
}

TEST(IpcMessage, ParsesCallIdCommandAndArguments) {
  auto m = parse_ipc_message(R"({"id":"p:1","cmd":"app_env"})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->id, "p:1");
  EXPECT_EQ(m->cmd, "app_env");
  // The message has no "args" key, yet handlers get an empty object and can look up keys without a
  // null check.
  EXPECT_TRUE(m->args.is_object() && m->args.empty());
  auto with = parse_ipc_message(R"({"id":"p:2","cmd":"x","args":{"k":[1]}})");
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->args["k"][0], 1);

  // One byte over the 128-byte limit for call ids; the last check of this test covers the longest
  // id that passes.
  const std::string long_id(129, 'i');
  struct Bad {
    std::string text;
    std::string_view error;
    std::optional<std::string> id;  // what is left to answer the call with
  };
  // The rows follow the order of the checks: object, id, command, arguments. Once the id has
  // passed, a later failure still leaves an id to reject the call with, as in the "p:3" to "p:5"
  // rows.
  const Bad kBad[] = {
      {"[]", "invalid IPC message: not an object", std::nullopt},
      {R"({"cmd":"x"})", "invalid IPC message: no call id", std::nullopt},
      {R"({"id":7,"cmd":"x"})", "invalid IPC message: no call id", std::nullopt},
      {R"({"id":"","cmd":"x"})", "invalid IPC message: no call id", std::nullopt},
      {R"({"id":")" + long_id + R"(","cmd":"x"})", "invalid IPC message: no call id", std::nullopt},
      {R"({"id":"p:3","args":{}})", "invalid IPC message: no command", "p:3"},
      {R"({"id":"p:4","cmd":3})", "invalid IPC message: no command", "p:4"},
      {R"({"id":"p:5","cmd":"x","args":[1]})", "invalid IPC message: arguments must be an object",
       "p:5"},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.text);
    auto r = parse_ipc_message(b.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), b.error);
    // The id is read from the same bad text, independently of the parse that just failed.
    EXPECT_EQ(ipc_call_id(b.text), b.id);
  }
  // Text that is not JSON at all yields neither a message nor an id, so there is no call to
  // answer.
  EXPECT_FALSE(parse_ipc_message("{").has_value());
  EXPECT_FALSE(ipc_call_id("{").has_value());
  EXPECT_EQ(ipc_call_id(R"({"id":")" + std::string(128, 'i') + "\"}"), std::string(128, 'i'));
}

TEST(ReplyDelivery, CarriesTheAnswerAsTextForItsCall) {
  // The answer stays a JSON text inside the message, so the page parses it
  // exactly as written: a "__proto__" key stays a plain key, and a line
  // separator stays inside its string.
  const std::string answer = "{\"__proto__\":{\"x\":1},\"t\":\"a\u2028b\"}";
  // Parsing with Refuse makes a repeated key in the delivered message fail the test instead of
  // being dropped silently.
  auto ok = json::parse(reply_delivery("p:1", true, answer), json::Duplicates::Refuse);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok,
            (json::Value{{"kind", "reply"}, {"id", "p:1"}, {"answer", "{\"ok\":" + answer + "}"}}));

  auto err = json::parse(reply_delivery("p:2", false, "Command \"x\" not found"),
                         json::Duplicates::Refuse);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ((*err)["id"], "p:2");
  // The answer needs a second parse because it is a JSON text stored inside a string. The quotes
  // around x must survive both layers of escaping.
  auto inner = json::parse((*err)["answer"].get<std::string>(), json::Duplicates::Refuse);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, (json::Value{{"err", "Command \"x\" not found"}}));
}

TEST(IpcOrigin, OnlyTheAppsOwnPageInTheMainWindow) {
  struct Case {
    std::string_view label, uri;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {"main", "zarn://localhost/", true},
      {"main", "zarn://localhost", true},
      {"main", "zarn://localhost/settings?x=1", true},
      {"other", "zarn://localhost/", false},
      {"main", "zarn://localhost.evil/", false},
      {"main", "zarn://localhostx/", false},
      {"main", "https://localhost/", false},
      {"main", "zarn://open/", false},
      {"main", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(ipc_origin_allowed(c.label, c.uri, "main", "zarn"), c.allowed);
  }
}

TEST(PluginCommand, SplitsNameAndCommand) {
  auto pc = split_plugin_command("plugin:window|show");
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(pc->plugin, "window");
  EXPECT_EQ(pc->command, "show");
  EXPECT_FALSE(split_plugin_command("app_env").has_value());
  // Without a bar there is no command, and in the next case the bar comes first and leaves the
  // plugin name empty.
  EXPECT_FALSE(split_plugin_command("plugin:window").has_value());
  EXPECT_FALSE(split_plugin_command("plugin:|show").has_value());
  EXPECT_EQ(command_not_found("x y"), "Command x y not found");
}

TEST(ChannelId, ReadsOnlyWellFormedChannelValues) {
  EXPECT_EQ(parse_channel_id("__ZARN_CHANNEL__:42"), 42u);
  EXPECT_FALSE(parse_channel_id("__ZARN_CHANNEL__:").has_value());
  EXPECT_FALSE(parse_channel_id("__ZARN_CHANNEL__:4x").has_value());
  EXPECT_FALSE(parse_channel_id("42").has_value());
  // A JSON number is refused before its value matters; a channel travels as prefixed text.
  EXPECT_FALSE(parse_channel_id(42).has_value());
}

}  // namespace
}  // namespace zarn::shell
