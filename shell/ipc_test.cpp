#include "shell/ipc.hpp"

#include <gtest/gtest.h>

namespace zarn::shell {
namespace {

struct Sent {
  int calls = 0;
  bool ok = false;
  std::string payload;
};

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
    r.reject("late");
  }
  EXPECT_EQ(sent.calls, 1);
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.payload, R"({"a":1})");

  Sent dropped;
  { Reply r = recording(dropped); }
  EXPECT_EQ(dropped.calls, 1);
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.payload, "the command ended without an answer");
}

TEST(IpcMessage, ParsesCommandAndArguments) {
  auto m = parse_ipc_message(R"({"cmd":"app_env"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd, "app_env");
  EXPECT_TRUE(m->args.is_object() && m->args.empty());
  auto with = parse_ipc_message(R"({"cmd":"x","args":{"k":[1]}})");
  EXPECT_EQ(with->args["k"][0], 1);

  struct Bad {
    std::string_view text, error;
  };
  constexpr Bad kBad[] = {
      {"[]", "invalid IPC message: not an object"},
      {R"({"args":{}})", "invalid IPC message: no command"},
      {R"({"cmd":3})", "invalid IPC message: no command"},
      {R"({"cmd":"x","args":[1]})", "invalid IPC message: arguments must be an object"},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.text);
    auto r = parse_ipc_message(b.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), b.error);
  }
  EXPECT_FALSE(parse_ipc_message("{").has_value());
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
  EXPECT_FALSE(split_plugin_command("plugin:window").has_value());
  EXPECT_FALSE(split_plugin_command("plugin:|show").has_value());
  EXPECT_EQ(command_not_found("x y"), "Command x y not found");
}

TEST(ChannelId, ReadsOnlyWellFormedChannelValues) {
  EXPECT_EQ(parse_channel_id("__ZARN_CHANNEL__:42"), 42u);
  EXPECT_FALSE(parse_channel_id("__ZARN_CHANNEL__:").has_value());
  EXPECT_FALSE(parse_channel_id("__ZARN_CHANNEL__:4x").has_value());
  EXPECT_FALSE(parse_channel_id("42").has_value());
  EXPECT_FALSE(parse_channel_id(42).has_value());
}

}  // namespace
}  // namespace zarn::shell
