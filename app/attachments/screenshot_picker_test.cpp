/*
 * Tests the picker at three levels: reading the settings, mapping error codes with an in-memory
 * picker, and the full D-Bus exchange with a fake portal on a private bus. FakePortal runs its own
 * main loop on a second thread, because pick_png blocks the test thread while it waits for the
 * answer. The test steers it between picks through the atomic reply field. The Portal fixture
 * keeps one bus for the suite, which starts out without a portal.
 */
#include "app/attachments/screenshot_picker.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/attachments/testing/fake_account.hpp"
#include "app/attachments/testing/images.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::commands::screenshot_picker {
namespace {

namespace t = attachments::testing;

TEST(PickerSettings, FirstInvalidValueStops) {
  fixtures::EnvGuard env;
  env.set("ZARN_SCREENSHOT_PICKER_TIMEOUT_SECONDS", "60");
  // Out of range for 1 to 60, while the 60 before it is valid. The third value is invalid too, so
  // the message shows that reading stopped at the second.
  env.set("ZARN_SCREENSHOT_CAPTURE_TIMEOUT_SECONDS", "0");
  env.set("ZARN_SCREENSHOT_PICKER_SETTLE_MS", "nope");
  auto r = init_settings();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "ZARN_SCREENSHOT_CAPTURE_TIMEOUT_SECONDS must be a whole number from 1 to 60 (got "
            "\"0\")");
}

// Returns the stored answer and counts calls, so a test can tell a refused mode from a failed
// pick.
struct FakePicker final : ScreenPicker {
  Coded<std::string> answer = std::unexpected("screenshot_failed");
  int calls = 0;
  Coded<std::string> pick_png(const PickTimeouts&) override {
    ++calls;
    return answer;
  }
};

TEST(PickAndImport, OutcomesMapToTheirCodes) {
  fixtures::TempDir tmp;
  t::AccountGuard account;
  auto state = t::state_with_journal(tmp.path(), "subscription-acct1.db");
  t::add_session(*state, "s1");
  FakePicker picker;

  EXPECT_EQ(pick_and_import(*state, picker, "legacy", "s1").error(), "screenshot_failed");
  // Shows that the mode was rejected before the picker ran, as both cases give the same code.
  EXPECT_EQ(picker.calls, 0);

  struct Case {
    const char* given;
    const char* want;
  };
  for (const auto& c : {Case{"screenshot_cancelled", "screenshot_cancelled"},
                        Case{"screenshot_timeout", "screenshot_timeout"},
                        Case{"portal_denied", "screenshot_failed"}}) {
    SCOPED_TRACE(c.given);
    picker.answer = std::unexpected(c.given);
    EXPECT_EQ(pick_and_import(*state, picker, "picker", "s1").error(), c.want);
  }
  picker.answer = t::png(t::gradient(50, 40));
  auto made = pick_and_import(*state, picker, "picker", "s1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->filename, "screenshot.png");
  // The picture is the same good one, so the error comes from the import and passes through
  // unmapped.
  EXPECT_EQ(pick_and_import(*state, picker, "picker", "nope").error(), "session_not_found");
}

// xdg-desktop-portal's screenshot interface on a private bus, answering each
// request the way the test says.
class FakePortal {
 public:
  enum class Reply { Chosen, Cancelled, Denied, Silent };
  // Atomic because the test thread writes it while the portal thread reads it.
  std::atomic<Reply> reply{Reply::Chosen};
  // A plain string, so set it before starting a pick that will read it.
  std::string picture_uri;
  std::atomic<int> closes{0};

  explicit FakePortal(const std::string& address) {
    std::promise<void> ready;
    // Capturing ready by reference works because the constructor waits on it below and so outlives
    // its use. That wait also makes loop_ visible to the destructor.
    thread_ = std::thread([this, address, &ready] {
      context_ = g_main_context_new();
      // Pushed before the objects are registered, so that their method calls are dispatched on
      // this thread's loop.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      // A separate connection gives the fake its own unique name on the bus, apart from the shared
      // one that pick_png uses in the same process.
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      // Registered before the name is requested, so a client that finds the name also finds the
      // object.
      register_objects();
      GVariant* owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned != nullptr) g_variant_unref(owned);
      // Calls that arrive before the loop runs wait in the context, so the test may go on from
      // here.
      ready.set_value();
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      g_dbus_node_info_unref(info_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  ~FakePortal() {
    // Quitting the loop lets the thread release its GLib objects itself. The join must finish
    // before the members are destroyed.
    g_main_loop_quit(loop_);
    thread_.join();
  }

 private:
  // The order matters: interfaces[0] is used for the portal object and interfaces[1] for the
  // request objects.
  static constexpr const char* kXml = R"(<node>
    <interface name="org.freedesktop.portal.Screenshot">
      <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
        <arg type="o" direction="out"/></method>
      <property name="version" type="u" access="read"/>
    </interface>
    <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
  </node>)";

  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                      const gchar* interface, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    (void)path;
    // One handler serves both interfaces. Close is the sole method of Request, so the interface
    // name is enough to tell the calls apart.
    if (std::string_view(interface) == "org.freedesktop.portal.Request") {
      ++self->closes;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    (void)method;
    GVariant* options = nullptr;
    const gchar* parent = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // Skips the leading colon and then swaps dots, so ":1.3" becomes "1_3", the same path that
    // request_path predicts.
    std::string name = sender + 1;
    for (auto& c : name)
      if (c == '.') c = '_';
    std::string handle =
        std::string("/org/freedesktop/portal/desktop/request/") + name + "/" + token;
    // token points into options, so this comes after the handle has been built from it.
    g_variant_unref(options);
    // The request object lives where the answer is sent, for Close.
    g_dbus_connection_register_object(connection, handle.c_str(), self->info_->interfaces[1],
                                      &kVtable, self, nullptr, nullptr);
    // Sent before the signal, and D-Bus keeps the order of messages from one sender, so the client
    // has the handle before the answer.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    Reply reply = self->reply.load();
    // The client has its handle but gets no signal, so it runs into the picker timeout rather than
    // a failed call.
    if (reply == Reply::Silent) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (reply == Reply::Chosen)
      g_variant_builder_add(&results, "{sv}", "uri",
                            g_variant_new_string(self->picture_uri.c_str()));
    // Chosen maps to 0, Cancelled to 1 and Denied to 2. Just the first carries a uri.
    guint32 code = reply == Reply::Chosen ? 0 : reply == Reply::Cancelled ? 1 : 2;
    g_dbus_connection_emit_signal(connection, sender, handle.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", code, &results), nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GError**, gpointer) {
    // version is the sole property declared, so the name is not checked.
    return g_variant_new_uint32(2);
  }

  static constexpr GDBusInterfaceVTable kVtable = {on_call, on_property, nullptr, {}};

  void register_objects() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Kept because on_call needs it for later request objects. The thread releases it after
    // closing the connection.
    info_ = info;
    g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                      info->interfaces[0], &kVtable, this, nullptr, nullptr);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
};

class Portal : public ::testing::Test {
 protected:
  static inline GTestDBus* bus = nullptr;
  static void SetUpTestSuite() {
    bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Also points the session bus address of this process at the private daemon, which is how the
    // code under test reaches it.
    g_test_dbus_up(bus);
  }
  static void TearDownTestSuite() {
    g_test_dbus_stop(bus);
    g_object_unref(bus);
  }
  // The 300 ms picker limit keeps the silent case short, while five seconds for the call leave
  // room on a slow machine.
  PickTimeouts quick{std::chrono::milliseconds(300), std::chrono::seconds(5),
                     std::chrono::milliseconds(0)};
};

TEST_F(Portal, AnswersBecomePicturesOrCodes) {
  // No portal on the bus yet.
  EXPECT_EQ(screenshot_mode(), "legacy");
  PortalPicker picker;
  // Must run before FakePortal takes the name, as this covers the call failing outright.
  EXPECT_EQ(picker.pick_png(quick).error(), "screenshot_failed");

  fixtures::TempDir tmp;
  std::string png = t::png(t::gradient(30, 20));
  tmp.write("Screenshot.png", png);
  FakePortal portal(g_test_dbus_get_bus_address(bus));
  gchar* uri = g_filename_to_uri(tmp.file("Screenshot.png").c_str(), nullptr, nullptr);
  portal.picture_uri = uri;
  g_free(uri);
  EXPECT_EQ(screenshot_mode(), "picker");

  auto chosen = picker.pick_png(quick);
  ASSERT_TRUE(chosen) << chosen.error();
  // Compares whole files, so a cut or altered read would show.
  EXPECT_EQ(*chosen, png);
  portal.reply = FakePortal::Reply::Cancelled;
  EXPECT_EQ(picker.pick_png(quick).error(), "screenshot_cancelled");
  portal.reply = FakePortal::Reply::Denied;
  EXPECT_EQ(picker.pick_png(quick).error(), "screenshot_failed");
  portal.reply = FakePortal::Reply::Silent;
  EXPECT_EQ(picker.pick_png(quick).error(), "screenshot_timeout");
  // Only the silent case sends Close. pick_png waits for the reply to it, and the fake counts
  // before replying, so the number is settled here.
  EXPECT_EQ(portal.closes.load(), 1);
}

}  // namespace
}  // namespace zarn::commands::screenshot_picker
