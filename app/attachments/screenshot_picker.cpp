/*
 * Asks the desktop portal for an interactive screenshot, waits for its Response signal and imports
 * the file that the signal names. pick_screen_attachment probes for the portal, then
 * pick_and_import runs the picker and narrows its error codes. Inside pick_png, the signal
 * callback and the timer both write to one Answer on the stack, and a loop on a private GLib
 * context runs them on the calling thread, so no lock is needed. Time limits come from a set-once
 * cell shared with start-up.
 */
#include "app/attachments/screenshot_picker.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/attachments/import.hpp"
#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/base/uuid.hpp"

namespace zarn::commands::screenshot_picker {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr std::string_view kFailed = "screenshot_failed";

SetOnce<PickTimeouts>& timeouts_cell() {
  static SetOnce<PickTimeouts> cell;
  return cell;
}

// The settings hold seconds for the first two and milliseconds for the third. PickTimeouts stores
// milliseconds throughout, so a picker value of 600 becomes 600000.
std::expected<PickTimeouts, std::string> read_timeouts() {
  auto picker = env::read_setting(env::environment, kPickerTimeoutSetting);
  if (!picker) return std::unexpected(picker.error());
  auto capture = env::read_setting(env::environment, kCaptureTimeoutSetting);
  if (!capture) return std::unexpected(capture.error());
  auto settle = env::read_setting(env::environment, kSettleSetting);
  if (!settle) return std::unexpected(settle.error());
  return PickTimeouts{std::chrono::seconds(*picker), std::chrono::seconds(*capture),
                      std::chrono::milliseconds(*settle)};
}

void debug(std::string_view text) {
  // The precision argument bounds the print, because a string_view need not end in a null
  // character.
  std::fprintf(stderr, "[debug] screenshot picker: %.*s\n", static_cast<int>(text.size()),
               text.data());
}

// A GLib context of our own, the thread default while it lives, so the
// portal's signal is dispatched here whatever thread calls.
class OwnContext {
 public:
  // GLib requires push and pop on the same thread and in nested order, so keep this object a local
  // variable.
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Bus = std::unique_ptr<GDBusConnection, Unref>;

// The connection is shared within the process and the call returns a new reference, which Bus
// gives back. On failure the result is an empty Bus and the reason is dropped.
Bus session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return Bus(bus);
}

struct Answer {
  bool done = false;
  bool timed_out = false;
  // Starts as a failure code, so an Answer that was not filled in cannot pass for a success.
  guint32 response = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  // The first well-formed answer wins. The type check must come before g_variant_get, which needs
  // a value that matches its format string.
  if (answer->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer->response, &results);
  const gchar* uri = nullptr;
  // The "&s" format borrows the text from results, so it is copied before results is released. A
  // missing or non-string uri leaves the field empty, which pick_png treats as a failure.
  if (g_variant_lookup(results, "uri", "&s", &uri) && uri != nullptr) answer->uri = uri;
  g_variant_unref(results);
  answer->done = true;
}

gboolean on_timeout(gpointer data) {
  static_cast<Answer*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

// Builds the path where the portal is expected to place the request: sender ":1.42" and token
// "zarn_ab" give "/org/freedesktop/portal/desktop/request/1_42/zarn_ab".
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (auto& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

std::optional<std::string> read_picture(const std::string& uri) {
  // Yields null for a URI that does not name a local file.
  gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (path == nullptr) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  g_free(path);
  if (!in) return std::nullopt;
  // One byte past the import's limit is enough for it to refuse the size.
  std::string data;
  data.resize(attachments::kMaxSourceBytes + 1);
  // A file shorter than the buffer sets the fail and end-of-file bits, which is normal here. The
  // size is therefore cut to gcount, and only bad() counts as a read error.
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace

std::expected<void, std::string> init_settings() {
  auto read = read_timeouts();
  if (!read) return std::unexpected(read.error());
  timeouts_cell().set(*read);
  return {};
}

PickTimeouts timeouts() {
  // One invalid setting makes all three fall back: a bad capture timeout also sets aside a valid
  // picker timeout.
  return timeouts_cell().get_or_init([] { return read_timeouts().value_or(PickTimeouts{}); });
}

Coded<std::string> PortalPicker::pick_png(const PickTimeouts& timeouts) {
  // Must come before the subscription, because GDBus delivers a signal to the context that was the
  // thread default when subscribing. Being declared before the bus, it also outlives it.
  OwnContext context;
  Bus bus = session_bus();
  if (!bus) {
    debug("no session bus");
    return std::unexpected(std::string(kFailed));
  }
  // The token becomes the last element of an object path, where D-Bus allows only letters, digits
  // and underscores, so the dashes of the UUID are replaced.
  std::string token = "zarn_" + uuid::new_v4();
  for (auto& c : token)
    if (c == '-') c = '_';
  std::string expected_path = request_path(bus.get(), token);

  // The callbacks hold a pointer to this local, so a return after subscribing must first
  // unsubscribe and, once it exists, destroy the timer.
  Answer answer;
  // Subscribed before the call, so an answer that comes at once is not lost;
  // only the portal itself may answer.
  auto subscribe = [&](const std::string& path) {
    return g_dbus_connection_signal_subscribe(bus.get(), kPortalName, kRequestInterface, "Response",
                                              path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_response, &answer, nullptr);
  };
  guint subscription = subscribe(expected_path);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  GError* error = nullptr;
  // The capture timeout bounds just the wait for the request handle; the user's choice is bounded
  // by the timer below. The call consumes the floating parameters and with them the builder, so
  // neither is freed here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kPortalName, kPortalPath, kScreenshotInterface, "Screenshot",
      g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(timeouts.capture.count()), nullptr, &error);
  if (reply == nullptr) {
    debug(error != nullptr ? error->message : "no portal");
    if (error != nullptr) g_error_free(error);
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    return std::unexpected(std::string(kFailed));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  // Copied because handle points into reply, which is released next. The path is needed again for
  // Close.
  std::string handle_path = handle;
  g_variant_unref(reply);
  if (handle_path != expected_path) {
    // An older portal picks the request path itself.
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    subscription = subscribe(handle_path);
  }
  debug("picker shown");

  GSource* timer = g_timeout_source_new(static_cast<guint>(timeouts.picker.count()));
  g_source_set_callback(timer, on_timeout, &answer, nullptr);
  // Attached to the private context, since the loop below iterates no other. Each pass blocks
  // until a source is ready, and the timer guarantees that one will be.
  g_source_attach(timer, context.get());
  while (!answer.done && !answer.timed_out) g_main_context_iteration(context.get(), TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_dbus_connection_signal_unsubscribe(bus.get(), subscription);

  // Tests done rather than timed_out, so an answer that arrives together with the timeout still
  // counts.
  if (!answer.done) {
    debug("no answer in time, closing the request");
    // Asks the portal to drop the request, waiting at most a second. The outcome is ignored, as
    // the result is a timeout either way.
    GVariant* closed = g_dbus_connection_call_sync(bus.get(), kPortalName, handle_path.c_str(),
                                                   kRequestInterface, "Close", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (closed != nullptr) g_variant_unref(closed);
    return std::unexpected("screenshot_timeout");
  }
  if (answer.response == 1) {
    debug("cancelled");
    return std::unexpected("screenshot_cancelled");
  }
  // A response of 0 without a usable uri also ends here, since there is no picture to read.
  if (answer.response != 0 || answer.uri.empty()) {
    debug("refused or failed");
    return std::unexpected(std::string(kFailed));
  }
  debug("picked");
  auto bytes = read_picture(answer.uri);
  if (!bytes) return std::unexpected(std::string(kFailed));
  return std::move(*bytes);
}

std::string screenshot_mode() {
  OwnContext context;
  Bus bus = session_bus();
  if (!bus) return "legacy";
  // Reading the version property serves as a probe: any reply will do and the number is not looked
  // at. A missing portal or no reply within a second means legacy mode.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kScreenshotInterface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply == nullptr) return "legacy";
  g_variant_unref(reply);
  return "picker";
}

Coded<attachments::ImageAttachment> pick_and_import(app::LocalData& state, ScreenPicker& picker,
                                                    std::string_view mode,
                                                    std::string_view session_id) {
  if (mode != "picker") return std::unexpected(std::string(kFailed));
  auto png = picker.pick_png(timeouts());
  if (!png) {
    // Just these two codes reach the caller unchanged. Any other, such as "portal_denied", is
    // folded into the general failure.
    if (png.error() == "screenshot_timeout" || png.error() == "screenshot_cancelled")
      return std::unexpected(png.error());
    return std::unexpected(std::string(kFailed));
  }
  // The session is handed over only after the user has picked, and import errors are returned as
  // they are.
  return attachments::import_bytes(state, session_id, *png, "screenshot.png");
}

Coded<attachments::ImageAttachment> pick_screen_attachment(app::LocalData& state,
                                                           std::string_view session_id) {
  PortalPicker picker;
  // The mode is probed afresh on each call, so a portal that appears or goes away later is
  // noticed.
  return pick_and_import(state, picker, screenshot_mode(), session_id);
}

}  // namespace zarn::commands::screenshot_picker
