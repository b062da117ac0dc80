/*
 * Hosts the app's page in a GTK window with a WebKit view and carries messages between page and
 * program. build() starts the plug-ins, then creates the web context, view, window and menu; run()
 * enters the main loop and later ends the process. Page calls arrive as script messages, pass an
 * origin check, and go to a core command, a plug-in or the application's handler. Answers, events
 * and channel messages return as scripts queued on the main loop. GTK belongs to that loop's
 * thread, so other threads hand it work through post_main().
 */
#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "shell/app_icon.hpp"
#include "shell/bridge_script.hpp"
#include "shell/restart.hpp"
#include "shell/task_pool.hpp"

namespace zarn::shell {

// The widget pointers stay null until build() fills them, and belong to the main thread. The
// atomics are the part that other threads may touch directly, for example when exit() is called
// from a pool worker. Queued tasks and replies capture a raw Impl pointer, so the App must outlive
// them.
struct App::Impl {
  App* app = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  TaskPool pool;
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> window_created{false};  // read by other threads (second launch)
  std::vector<std::string> argv;            // full command line, for a restart
  bool automation = false;
  // The last button press in the page, for a drag the page asks for.
  int press_button = 0;
  // Root window coordinates, because gtk_window_begin_move_drag() expects the press in those and
  // not relative to the view.
  int press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

namespace {

// ---- main-thread queue -------------------------------------------------

gboolean run_posted(gpointer data) {
  // The task stays owned by the source: GLib calls delete_posted once the source is removed, which
  // follows from the value returned here.
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

// Runs as the source's destroy notify, so a task is freed even when its source is dropped before
// it ran.
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Can be called from any thread, since adding a source to the default context is thread-safe.
// Tasks share one priority and so run in the order they were queued. The default priority puts
// them ahead of ordinary idle work, which could otherwise hold back messages to the page.
void post_main(std::function<void()> task) {
  // Always queued, also from the main thread: a request made inside a
  // handler runs after that handler returns.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)),
                  delete_posted);
}

// ---- drawing ------------------------------------------------------------

// The compositor redraws only what changed on the page instead of the whole
// window. Where there is no GPU it composites in software, and a focused text
// field's caret blinking twice a second otherwise had it redraw every pixel
// of the window each time, several percent of a core while the window idles.
void composite_damage_only(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  // Features are looked up by identifier because there is no fixed setting for them here. A WebKit
  // that knows neither name simply matches nothing and keeps its defaults.
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "UseDamagingInformationForCompositing" || id == "PropagateDamagingInformation")
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  // The features belong to the list, so it is released only after the last of them was used.
  webkit_feature_list_unref(features);
}

// ---- paths ------------------------------------------------------------

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // Only an absolute path counts. An unset variable, an empty one (its first character is the
  // terminator) and a relative path are all treated alike, as not set.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

// The variable wins over the home folder. With XDG_DATA_HOME set to "data", which is relative, and
// HOME set to /home/u, the result for ".local/share" is /home/u/.local/share. It fails only when
// neither gives an absolute path, and it does not create the folder.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* home_relative) {
  if (auto p = env_path(variable)) return *p;
  if (auto home = env_path("HOME")) return *home / home_relative;
  return fail(fmt::format("neither {} nor HOME is set", variable));
}

// ---- page delivery -----------------------------------------------------

void deliver_to_page(App::Impl* impl, std::string message_json) {
  // Queued even when already on the main thread, so messages reach the page in the order they were
  // sent, and a worker may call this directly.
  post_main([impl, message_json = std::move(message_json)] {
    // Checked when the task runs, not when it is queued: the view may have been created in
    // between. With no view the message is dropped.
    if (impl->view == nullptr) return;
    // The message is pasted into the script as a literal, so it must already be serialised JSON.
    // The guard in front makes the script do nothing in a page where the bridge has not been set
    // up.
    std::string script =
        "window.__ZARN_INTERNALS__ && window.__ZARN_INTERNALS__.deliver(" + message_json + ");";
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// ---- asset scheme ------------------------------------------------------

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  const auto& ctx = app->context();
  const std::string origin = ctx.url_scheme + "://localhost";
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The origin must be followed by a slash or by nothing. A bare prefix test would also accept a
  // host such as "localhostx", which begins with the same characters.
  if (uri.rfind(origin, 0) != 0 || (uri.size() > origin.size() && uri[origin.size()] != '/')) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not served: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    // Finishing the request does not take over the error, so it is freed here, as in the other
    // failure branches.
    g_error_free(error);
    return;
  }
  if (ctx.assets == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no assets");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto served = serve_asset(*ctx.assets, ctx.csp, webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", served.error().text().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. GBytes points into the string without copying it, and deletes it when the last
  // reference to the bytes is gone.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  // Takes ownership of the headers, which is why they are not released with the response, stream
  // and bytes below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only the app's own pages load in the window; anything else (a link, a
// redirect, a new window) is dropped. External links go through the opener.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
  // TRUE elsewhere says the decision was made here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(req);
  const std::string origin = app->context().url_scheme + "://localhost";
  // A file the page offers (an exported chat) is a blob of its own origin:
  // it is saved as a download, never shown in the window.
  if (uri.rfind("blob:" + origin + "/", 0) == 0) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // The slash is part of the prefix so that a longer host name starting with "localhost" is not
  // taken for the app's own origin.
  if (uri == origin || uri.rfind(origin + "/", 0) == 0) {
    webkit_policy_decision_use(decision);
  } else {
    std::fprintf(stderr, "[warn] navigation refused: %s\n", uri.c_str());
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// ---- core plug-in commands ---------------------------------------------

json::Value size_json(int w, int h) { return {{"width", w}, {"height", h}}; }

// GDK reports logical units while the page works in physical pixels, so position and size are
// multiplied by the scale: a 1280 by 720 monitor at scale 2 is reported as 2560 by 1440. No
// monitor, or no model name, becomes JSON null.
json::Value monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geo{};
  gdk_monitor_get_geometry(monitor, &geo);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? json::Value(model) : json::Value(nullptr)},
          {"position", {{"x", geo.x * scale}, {"y", geo.y * scale}}},
          {"size", size_json(geo.width * scale, geo.height * scale)},
          {"scaleFactor", scale}};
}

// Two kinds of "nothing" matter here. A JSON null is a successful answer without a value, while an
// empty optional means the command is not known and lets the caller try the plug-ins. Must run on
// the main thread, after build() created the window.
std::optional<json::Value> window_command(App::Impl* impl, std::string_view command,
                                          const json::Value& args) {
  GtkWindow* win = GTK_WINDOW(impl->window);
  GdkWindow* gdk = gtk_widget_get_window(impl->window);
  // There is no GdkWindow until the widget is realised. The state is then taken as zero, so the
  // minimised, full-screen and on-top questions answer false.
  const GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const int scale = gtk_widget_get_scale_factor(impl->window);
  if (command == "show") {
    gtk_widget_show(impl->window);
    return nullptr;
  }
  if (command == "start_dragging") {
    // The window manager needs the button, place and time of a real press to start a move. Before
    // the first press in the page there is none, and the request succeeds without doing anything.
    if (impl->press_button != 0) {
      gtk_window_begin_move_drag(win, impl->press_button, impl->press_x, impl->press_y,
                                 impl->press_time);
    }
    return nullptr;
  }
  if (command == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
    return nullptr;
  }
  if (command == "title")
    return std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (command == "is_visible") return bool(gtk_widget_get_visible(impl->window));
  if (command == "is_maximized") return bool(gtk_window_is_maximized(win));
  if (command == "is_minimized") return (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (command == "is_fullscreen") return (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (command == "is_focused") return bool(gtk_window_is_active(win));
  if (command == "is_resizable" || command == "is_maximizable")
    return bool(gtk_window_get_resizable(win));
  if (command == "is_decorated") return bool(gtk_window_get_decorated(win));
  if (command == "is_closable" || command == "is_minimizable" || command == "is_enabled")
    return true;
  if (command == "is_always_on_top") return (st & GDK_WINDOW_STATE_ABOVE) != 0;
  if (command == "scale_factor") return scale;
  if (command == "theme") return nullptr;
  if (command == "activity_name" || command == "scene_identifier") return nullptr;
  if (command == "get_all_windows") return json::Value::array({"main"});
  if (command == "inner_size") {
    // The inner size is that of the web view, so the menu bar does not count towards it.
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(impl->view), &a);
    return size_json(a.width * scale, a.height * scale);
  }
  if (command == "outer_size") {
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    return size_json(w * scale, h * scale);
  }
  if (command == "inner_position" || command == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return json::Value{{"x", x * scale}, {"y", y * scale}};
  }
  GdkDisplay* display = gtk_widget_get_display(impl->window);
  if (command == "current_monitor") {
    // An unrealised window is on no monitor yet, and answers null.
    return gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk))
               : json::Value(nullptr);
  }
  if (command == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (command == "available_monitors") {
    json::Value list = json::Value::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return list;
  }
  if (command == "monitor_from_point") {
    // Physical pixels from the page; anything but a number reads as 0.
    auto coordinate = [&](const char* key) {
      // args may lack the key or hold another kind of value; both read as 0.
      auto it = args.find(key);
      const double v = it != args.end() && it->is_number() ? it->get<double>() : 0.0;
      // Clamping first keeps the conversion to int in range for huge numbers. Dividing by the
      // scale turns physical pixels back into GDK's units: 3000 at scale 2 becomes 1500.
      return static_cast<int>(std::clamp(v, -1e9, 1e9)) / scale;
    };
    return monitor_json(
        gdk_display_get_monitor_at_point(display, coordinate("x"), coordinate("y")));
  }
  if (command == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    // Without a seat the position stays at 0, 0.
    if (seat != nullptr) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return json::Value{{"x", x * scale}, {"y", y * scale}};
  }
  return std::nullopt;
}

// Answers the commands the shell implements itself. An empty optional, for an unknown command or
// an unusable argument, sends the call on to the plug-ins, so a plug-in may share a core name and
// supply the commands missing here. The caller has already checked the permission.
std::optional<json::Value> core_command(App& app, App::Impl* impl, std::string_view plugin,
                                        std::string_view command, const json::Value& args) {
  const auto& ctx = app.context();
  if (plugin == "app") {
    if (command == "name") return ctx.product_name;
    if (command == "version") return ctx.version;
    if (command == "identifier") return ctx.identifier;
    if (command == "bundle_type") return nullptr;
    if (command == "supports_multiple_windows") return false;
    if (command == "register_listener" || command == "remove_listener") return nullptr;
    return std::nullopt;
  }
  if (plugin == "event") {
    if (command == "listen" || command == "unlisten")
      return nullptr;  // the page keeps its listeners
    if (command == "emit" || command == "emit_to") {
      // Without a text event name there is nothing to send. A missing payload is no error and goes
      // out as null.
      if (!args.contains("event") || !args["event"].is_string()) return std::nullopt;
      app.emit(args["event"].get<std::string>(), args.value("payload", json::Value()));
      return nullptr;
    }
    return std::nullopt;
  }
  if (plugin == "window") return window_command(impl, command, args);
  if (plugin == "webview") {
    if (command == "set_webview_zoom") {
      if (!args.contains("value") || !args["value"].is_number()) return std::nullopt;
      webkit_web_view_set_zoom_level(impl->view, args["value"].get<double>());
      return nullptr;
    }
    if (command == "get_all_webviews") {
      return json::Value::array({{{"label", "main"}, {"windowLabel", "main"}}});
    }
    if (command == "internal_toggle_devtools") return nullptr;  // release build: none
    if (command == "webview_size") {
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(impl->view), &a);
      int s = gtk_widget_get_scale_factor(impl->window);
      return size_json(a.width * s, a.height * s);
    }
    if (command == "webview_position") return json::Value{{"x", 0}, {"y", 0}};
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- IPC from the page -------------------------------------------------

// The answer goes back like an event, by evaluating a script in the page.
// WebKit's own reply path is not used: it writes the answer through a shared
// script context that it drops after ten idle seconds, and a value made in
// the context of a message that waited longer (a keyring prompt during
// sign-in) is then read through a new one, which corrupts the web engine's
// heap. Nothing of the script engine is kept beyond the message's signal.
Reply make_reply(App::Impl* impl, std::string id) {
  // Holds only the call's id and the Impl pointer, nothing of the message. The delivery is queued
  // on the main loop, so a handler may keep the reply and answer later or from another thread.
  return Reply([impl, id = std::move(id)](bool ok, std::string payload) {
    deliver_to_page(impl, reply_delivery(id, ok, std::move(payload)));
  });
}

// Checks run from the outside in: first where the message came from, then whether it parsed, then
// whether the plug-in command is permitted. Only then is anything executed. Each path that ends
// here rejects or resolves the reply, so that the page's call does not stay open; a plug-in or
// handler that accepts the call takes over that duty.
void handle_page_message(App& app, App::Impl* impl, Result<IpcMessage> message, Reply reply,
                         const std::vector<std::unique_ptr<Plugin>>& plugins,
                         const IpcHandler& ipc) {
  const auto& ctx = app.context();
  // The address is asked of the view at this moment and may be null before a page has loaded; it
  // is then checked as an empty text.
  const char* uri = webkit_web_view_get_uri(impl->view);
  if (!ipc_origin_allowed(ctx.window.label, uri ? uri : "", "main", ctx.url_scheme)) {
    reply.reject("IPC refused: the message does not come from the app's own page");
    return;
  }
  if (!message) {
    reply.reject(message.error().text());
    return;
  }
  if (auto pc = split_plugin_command(message->cmd)) {
    auto allowed = ctx.permissions.find(pc->plugin);
    // Permissions are listed per plug-in and command. A plug-in without an entry has no permitted
    // commands at all, and this applies to core commands too.
    if (allowed == ctx.permissions.end() || !allowed->second.contains(std::string(pc->command))) {
      reply.reject(fmt::format("{}.{} not allowed on window \"main\"", pc->plugin, pc->command));
      return;
    }
    // An argument of an unexpected kind must fail the call, not end the
    // process from inside the GTK callback.
    try {
      if (auto answer = core_command(app, impl, pc->plugin, pc->command, message->args)) {
        reply.resolve(*answer);
        return;
      }
      for (const auto& p : plugins) {
        // The first plug-in with the right name that returns true has taken the call. One that
        // returns false leaves it to the next, and finally to the rejection below.
        if (p->name() == pc->plugin && p->handle(app, pc->command, message->args, reply)) return;
      }
    } catch (const std::exception& e) {
      reply.reject(fmt::format("{}.{}: {}", pc->plugin, pc->command, e.what()));
      return;
    }
    reply.reject(fmt::format("{}.{} is not available on this desktop", pc->plugin, pc->command));
    return;
  }
  std::string name = message->cmd;
  // The name is passed as a copy because the rejection still needs it after the invocation has
  // been built. A missing handler counts as an unknown command.
  if (!ipc || !ipc(Invocation{name, std::move(message->args), reply})) {
    reply.reject(command_not_found(name));
  }
}

// ---- menu --------------------------------------------------------------

struct MenuAction {
  App* app;
  App::Impl* impl;
  Predefined kind;
};

// Runs for a click as well as for the keyboard shortcut, since set_menu() binds both to the item's
// "activate" signal.
void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuAction*>(data);
  GtkWindow* win = GTK_WINDOW(a->impl->window);
  WebKitWebView* view = a->impl->view;
  const auto& ctx = a->app->context();
  switch (a->kind) {
    case Predefined::About: {
      GtkWidget* about = new_about_dialog(win, ctx);
      // The dialog is not run modally, so its own response, such as the close button, has to
      // destroy it.
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(about);
      break;
    }
    case Predefined::Hide:
    case Predefined::Minimize:
      // Hiding only iconifies, which leaves the window reachable from the desktop's window list.
      gtk_window_iconify(win);
      break;
    case Predefined::ShowAll:
      gtk_window_present(win);
      break;
    case Predefined::Quit:
      a->app->exit(0);
      break;
    case Predefined::Undo:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case Predefined::Redo:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
      break;
    case Predefined::Cut:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case Predefined::Copy:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case Predefined::Paste:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case Predefined::SelectAll:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case Predefined::Fullscreen: {
      // Ask the window itself: the user may have left full screen another way.
      GdkWindow* gdk = gtk_widget_get_window(a->impl->window);
      if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        gtk_window_unfullscreen(win);
      } else {
        gtk_window_fullscreen(win);
      }
      break;
    }
    case Predefined::ZoomIn:
      // The page does the zooming itself and only learns here which way to go.
      a->app->emit("menu-zoom", json::Value{{"action", "in"}});
      break;
    case Predefined::ZoomOut:
      a->app->emit("menu-zoom", json::Value{{"action", "out"}});
      break;
    case Predefined::ActualSize:
      a->app->emit("menu-zoom", json::Value{{"action", "reset"}});
      break;
    case Predefined::Maximize:
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
      break;
    case Predefined::CloseWindow:
      // Sends a delete-event, so closing from the menu takes the same path through on_delete() as
      // the window's close button.
      gtk_window_close(win);
      break;
    case Predefined::Services:
    case Predefined::HideOthers:
    case Predefined::Separator:
      break;
  }
}

struct Accel {
  guint key;
  GdkModifierType mods;
};

// These shortcuts are really bound by set_menu(). A kind without one returns nothing, and
// set_menu() then asks shown_keys_for() for keys that are merely displayed.
std::optional<Accel> accel_for(Predefined kind) {
  const auto ctrl = GDK_CONTROL_MASK;
  switch (kind) {
    case Predefined::Quit:
      return Accel{GDK_KEY_q, ctrl};
    case Predefined::Undo:
      return Accel{GDK_KEY_z, ctrl};
    case Predefined::Redo:
      // The same key as Undo with Shift added, so only the modifiers tell the two apart.
      return Accel{GDK_KEY_z, GdkModifierType(ctrl | GDK_SHIFT_MASK)};
    case Predefined::Cut:
      return Accel{GDK_KEY_x, ctrl};
    case Predefined::Copy:
      return Accel{GDK_KEY_c, ctrl};
    case Predefined::Paste:
      return Accel{GDK_KEY_v, ctrl};
    case Predefined::SelectAll:
      return Accel{GDK_KEY_a, ctrl};
    case Predefined::Fullscreen:
      return Accel{GDK_KEY_F11, GdkModifierType(0)};
    case Predefined::Minimize:
      return Accel{GDK_KEY_m, ctrl};
    case Predefined::CloseWindow:
      return Accel{GDK_KEY_w, ctrl};
    default:
      return std::nullopt;
  }
}

// The keys the page's zoom answers, as the View menu shows them.
std::optional<Accel> shown_keys_for(Predefined kind) {
  switch (kind) {
    case Predefined::ZoomIn:
      return Accel{GDK_KEY_plus, GDK_CONTROL_MASK};
    case Predefined::ZoomOut:
      return Accel{GDK_KEY_minus, GDK_CONTROL_MASK};
    case Predefined::ActualSize:
      return Accel{GDK_KEY_0, GDK_CONTROL_MASK};
    default:
      return std::nullopt;
  }
}

// Remembers the press because the page's request to drag the window arrives later as a message,
// when the event itself is gone.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  impl->press_button = static_cast<int>(event->button);
  impl->press_x = static_cast<int>(event->x_root);
  impl->press_y = static_cast<int>(event->y_root);
  impl->press_time = event->time;
  // The press must still reach the web view, or clicks in the page would stop working.
  return FALSE;
}

// The engine's own menu belongs to a browser: Back, Forward, Stop and Reload,
// opening a link or an image in a window of its own, saving them. The page
// draws its own menus where it has any; here only the editing entries of a
// text field or a selection stay (cut, copy, paste, spelling, emoji and input
// methods), and a menu left with none of them is not shown at all.
bool editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return true;
    // Anything not listed is removed, including custom entries and actions that a newer WebKit may
    // add.
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // A copy is walked because removing an entry changes the menu's own list. The copy holds
  // pointers only, so each entry is not touched again after its removal.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool kept = false;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    // Separators do not count as kept, otherwise a menu of nothing but separators would be shown.
    if (webkit_context_menu_item_is_separator(item)) continue;
    if (editing_action(webkit_context_menu_item_get_stock_action(item))) {
      kept = true;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  if (!kept) return TRUE;  // handled: no menu at all
  // Separators left at either end or next to each other by the removals.
  bool after_item = false;
  // A fresh copy, taken after the removals above. A separator stays only between two entries: from
  // separator, Copy, separator, separator, Paste, separator there remain Copy, separator, Paste.
  // The first goes because no entry precedes it, the third because one is already pending, and the
  // last after the loop.
  GList* rest = g_list_copy(webkit_context_menu_get_items(menu));
  WebKitContextMenuItem* pending = nullptr;
  for (GList* l = rest; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (!webkit_context_menu_item_is_separator(item)) {
      after_item = true;
      pending = nullptr;
    } else if (!after_item || pending != nullptr) {
      webkit_context_menu_remove(menu, item);
    } else {
      pending = item;
    }
  }
  if (pending != nullptr) webkit_context_menu_remove(menu, pending);
  g_list_free(rest);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing the window quits the app. The window itself stays alive for now, so tasks already
  // queued for it still find valid widgets.
  static_cast<App*>(data)->exit(0);
  return TRUE;  // the loop's exit tears the window down
}

// The signal carries a single pointer, so this bundles what the handler needs. The plug-ins and
// the handler are members of the App, which stays at one heap address when build() returns its
// unique_ptr.
struct MessageContext {
  App* app;
  App::Impl* impl;
  const std::vector<std::unique_ptr<Plugin>>* plugins;
  const IpcHandler* ipc;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* mc = static_cast<MessageContext*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    std::fprintf(stderr, "[warn] IPC message dropped: not a string\n");
    return;
  }
  char* text = jsc_value_to_string(value);
  const std::string body = text ? text : "";
  g_free(text);
  auto message = parse_ipc_message(body);
  // The id is copied out before the message is moved away below. When parsing failed, the id is
  // searched for in the raw text, so that the page's call is rejected with the parse error and
  // does not wait forever.
  auto id = message ? std::optional<std::string>(message->id) : ipc_call_id(body);
  if (!id) {
    // Without an id no call waits for an answer (a parsed message has one).
    std::fprintf(stderr, "[warn] IPC message dropped: %s\n", message.error().text().c_str());
    return;
  }
  handle_page_message(*mc->app, mc->impl, std::move(message), make_reply(mc->impl, std::move(*id)),
                      *mc->plugins, *mc->ipc);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // Automation drives the one existing view; no second one is opened for a test session.
  return static_cast<App::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<App*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The handler gets the Impl, not the App, because it has to return the view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view),
                   app->impl_for_shell());
}

// A crashed or killed page process leaves the window blank: load the page again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  std::fprintf(stderr, "[warn] the page's process ended (%s); reloading\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "stopped");
  webkit_web_view_reload(view);
}

gboolean on_stop_signal(gpointer data) {
  static_cast<App*>(data)->exit(0);
  // Keeps the handler installed: a second signal during shutdown lands here again, where exit()
  // does not queue another quit.
  return G_SOURCE_CONTINUE;
}

}  // namespace

// ---- Window ------------------------------------------------------------

void Window::show() const {
  App::Impl* impl = app_->impl_.get();
  // Captures the Impl and not this Window, which is a small handle that may be gone by the time
  // the task runs.
  post_main([impl] { gtk_widget_show(impl->window); });
}

void Window::hide() const {
  App::Impl* impl = app_->impl_.get();
  post_main([impl] { gtk_widget_hide(impl->window); });
}

// Works from any thread. Elsewhere than on the main loop's thread it queues the reading and waits
// for it, and it gives nothing when the window is unrealised or the loop does not answer in time.
// Values are physical pixels: a frame 800 wide at scale 2 is reported as 1600.
std::optional<Window::Geometry> Window::outer_geometry() const {
  App::Impl* impl = app_->impl_.get();
  auto read = [impl]() -> std::optional<Geometry> {
    GdkWindow* gdk = gtk_widget_get_window(impl->window);
    if (gdk == nullptr) return std::nullopt;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    int scale = gtk_widget_get_scale_factor(impl->window);
    return Geometry{frame.x * scale, frame.y * scale,
                    static_cast<std::uint32_t>(frame.width * scale),
                    static_cast<std::uint32_t>(frame.height * scale), static_cast<double>(scale)};
  };
  // Inside the main loop the reading must happen directly. Waiting there would block the very loop
  // that has to run the queued task.
  if (g_main_context_is_owner(g_main_context_default())) return read();
  // Shared with the task because the wait may give up first. The task still sets its value later
  // and needs a living promise for that.
  auto answer = std::make_shared<std::promise<std::optional<Geometry>>>();
  auto future = answer->get_future();
  post_main([answer, read] { answer->set_value(read()); });
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

void Window::unminimize() const {
  App::Impl* impl = app_->impl_.get();
  post_main([impl] { gtk_window_deiconify(GTK_WINDOW(impl->window)); });
}

void Window::set_focus() const {
  App::Impl* impl = app_->impl_.get();
  post_main([impl] { gtk_window_present(GTK_WINDOW(impl->window)); });
}

// ---- Builder -----------------------------------------------------------

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(IpcHandler handler) {
  ipc_ = std::move(handler);
  return *this;
}

// The order of steps matters: signals, plug-ins, GTK, web context, view, window, menu, and last
// the page. Plug-ins and hooks are moved out of the Builder, so it serves for one build. On
// failure the half-built App is destroyed and an error returned.
Result<std::unique_ptr<App>> Builder::build(Context context, std::vector<std::string> args,
                                            BuildOptions options) {
  std::unique_ptr<App> app(
      new App(std::move(context), std::move(plugins_), std::move(setup_), std::move(ipc_)));
  App::Impl* impl = app->impl_.get();
  impl->automation = options.automation;
  impl->argv = restart::command_line(args);

  // A logout or `kill` ends the loop like Quit, so the exit clean-up runs;
  // taken before the single-instance socket exists, so it is never left behind.
  g_unix_signal_add(SIGTERM, on_stop_signal, app.get());
  g_unix_signal_add(SIGINT, on_stop_signal, app.get());

  // The single-instance plug-in may end this process here, before any
  // display is needed.
  for (const auto& p : app->plugins_) {
    // At this point GTK is not initialised and there is no window, so a plug-in's initialize() can
    // rely on neither.
    if (auto r = p->initialize(*app, args); !r) {
      return std::unexpected(wrap(r.error(), fmt::format("plug-in {}", p->name())));
    }
  }

  // Reports a missing display as an error, where gtk_init() would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  const Context& ctx = app->context();
  g_set_prgname(ctx.identifier.c_str());
  g_set_application_name(ctx.product_name.c_str());
  // Before any window: the main window and every dialog after it take it.
  set_default_icons(ctx.assets);

  WebKitWebsiteDataManager* data_manager = nullptr;
  auto data_dir = app->app_data_dir();
  auto cache_dir = xdg_folder("XDG_CACHE_HOME", ".cache");
  // Web storage gets its own folders only when both are known. With HOME=/home/u and no XDG
  // variables these are the identifier's "webview" folders below /home/u/.local/share and
  // /home/u/.cache. Otherwise WebKit's default context is used.
  if (data_dir && cache_dir) {
    const std::string data = (*data_dir / "webview").string();
    const std::string cache = (*cache_dir / ctx.identifier / "webview").string();
    data_manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr);
  }
  impl->web_context = data_manager ? webkit_web_context_new_with_website_data_manager(data_manager)
                                   : webkit_web_context_new();
  // The context holds its own reference by now.
  if (data_manager) g_object_unref(data_manager);

  webkit_web_context_register_uri_scheme(impl->web_context, ctx.url_scheme.c_str(),
                                         serve_scheme_request, app.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  // As a secure scheme the page is treated like one served over https, and CORS requests to the
  // scheme are permitted.
  webkit_security_manager_register_uri_scheme_as_secure(security, ctx.url_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ctx.url_scheme.c_str());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started),
                     app.get());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allow = ctx.url_scheme + "://localhost/*";
  // The list ends with a null pointer, as WebKit expects. It limits the bridge to the app's own
  // origin, and the flags below to the top frame, before any script of the page runs.
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string bridge(kBridgeScript);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  auto* mc = new MessageContext{app.get(), impl, &app->plugins_, &app->ipc_};  // lives with the app
  // The part after the double colon must equal the handler name registered next. Connecting first
  // means no message can arrive without a listener.
  g_signal_connect(content, "script-message-received::zarn", G_CALLBACK(on_script_message), mc);
  webkit_user_content_manager_register_script_message_handler(content, "zarn");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Console output of the page goes to stdout in automation runs only.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  composite_damage_only(settings);

  // Created through g_object_new() because the context, the content manager and the automation
  // flag can be set at construction only.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context, "user-content-manager", content,
      "settings", settings, "is-controlled-by-automation", gboolean(options.automation), nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // Each channel goes from 0 to 255 down to 0 to 1, so 51 becomes 0.2.
  GdkRGBA bg{ctx.window.background[0] / 255.0, ctx.window.background[1] / 255.0,
             ctx.window.background[2] / 255.0, ctx.window.background[3] / 255.0};
  webkit_web_view_set_background_color(impl->view, &bg);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(decide_policy), app.get());
  g_signal_connect(impl->view, "button-press-event", G_CALLBACK(on_button_press), impl);
  g_signal_connect(impl->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   nullptr);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(impl->window);
  gtk_window_set_title(win, ctx.window.title.c_str());
  gtk_window_set_default_size(win, ctx.window.width, ctx.window.height);
  gtk_window_set_resizable(win, ctx.window.resizable);
  if (ctx.window.min_width > 0 || ctx.window.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = ctx.window.min_width;
    hints.min_height = ctx.window.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), app.get());

  impl->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(impl->window), impl->box);
  // The view is packed from the end and the menu bar from the start, which keeps the bar on top
  // even when set_menu() replaces it later.
  gtk_box_pack_end(GTK_BOX(impl->box), GTK_WIDGET(impl->view), TRUE, TRUE, 0);
  // Shows the contents but not the window, which stays hidden until the end of build() or a later
  // show().
  gtk_widget_show_all(impl->box);
  // The shell's default menu until the application sets its own.
  if (auto r = app->set_menu(MenuBar{{Submenu{ctx.product_name, {{Predefined::Quit, "Quit"}}}}});
      !r) {
    return std::unexpected(r.error());
  }

  // The index page is loaded as the bare root: "index.html" gives an address ending in
  // "localhost/", while "a.html" gives "localhost/a.html".
  const std::string page = ctx.url_scheme + "://localhost/" +
                           (ctx.window.page == "index.html" ? std::string() : ctx.window.page);
  webkit_web_view_load_uri(impl->view, page.c_str());
  if (ctx.window.visible) gtk_widget_show(impl->window);
  // Set last, so a thread that gets a handle from window() finds the widgets complete.
  impl->window_created.store(true);
  return app;
}

// ---- App ---------------------------------------------------------------

App::App(Context context, std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup,
         IpcHandler ipc)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      ipc_(std::move(ipc)),
      impl_(std::make_unique<Impl>()) {
  impl_->app = this;
}

// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
App::~App() = default;

App::Impl* App::impl_for_shell() { return impl_.get(); }

// Does not return: it ends the process or replaces it. The setup hook is queued, so it runs inside
// the main loop, and the Ready event follows only if it succeeded.
void App::run(RunEventHandler on_event) {
  post_main([this, on_event] {
    if (setup_) {
      if (auto r = setup_(*this); !r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        std::fflush(nullptr);
        // A failed setup ends at once with code 1; neither the Exit event nor the plug-ins'
        // on_exit() runs.
        std::_Exit(1);
      }
    }
    if (on_event) on_event(*this, RunEvent::Ready);
  });
  gtk_main();

  // The loop has ended, so work posted from here on, including messages to the page, is no longer
  // run. The application hears of the exit first, then the plug-ins in the order they were added.
  if (on_event) on_event(*this, RunEvent::Exit);
  for (const auto& p : plugins_) p->on_exit(*this);
  // Neither replacing the process nor _Exit() writes out buffered stdio, so it is flushed by hand.
  std::fflush(nullptr);
  // If the restart does not take place and the call returns, the process ends below like a normal
  // exit.
  if (impl_->restart.load()) restart::exec(impl_->argv);
  // Command tasks may still run on pool workers: end without running static
  // destructors under them.
  std::fflush(nullptr);
  std::_Exit(impl_->exit_code.load());
}

// Gives a handle only for the configured label and only once build() is through; a caller on
// another thread must expect nothing before that.
std::optional<Window> App::window(std::string_view label) {
  if (label != context_.window.label || !impl_->window_created.load()) return std::nullopt;
  return Window(*this, std::string(label));
}

Result<std::filesystem::path> App::app_data_dir() const {
  auto base = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!base) return std::unexpected(base.error());
  return *base / context_.identifier;
}

Result<std::filesystem::path> App::resource_dir() const {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return fail(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  // readlink() adds no terminator, so the returned length bounds the text. For /opt/a/app the
  // result is /opt/a/resources.
  return std::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).parent_path() /
         "resources";
}

// Replaces the whole menu, and calls GTK directly, so it must run on the main thread. build() uses
// it for the default menu; an application may call it again at any time after that.
Result<void> App::set_menu(const MenuBar& menu) {
  Impl* impl = impl_.get();
  if (impl->window == nullptr) return fail("no window to hold the menu");
  // Destroying the bar destroys its items, and with them the MenuAction objects attached to their
  // signals.
  if (impl->menubar != nullptr) gtk_widget_destroy(impl->menubar);
  if (impl->accel != nullptr) {
    // The old group is detached before our reference is dropped. The window holds a reference of
    // its own, so without this the previous menu's shortcuts would stay active.
    gtk_window_remove_accel_group(GTK_WINDOW(impl->window), impl->accel);
    g_object_unref(impl->accel);
  }
  impl->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(impl->window), impl->accel);
  impl->menubar = gtk_menu_bar_new();
  for (const auto& sub : menu.menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), impl->accel);
    for (const auto& item : sub.items) {
      if (item.kind == Predefined::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      if (item.kind == Predefined::Services || item.kind == Predefined::HideOthers) {
        // These two have no action here and are shown greyed out.
        gtk_widget_set_sensitive(w, FALSE);
      }
      // Owned by the signal connection, whose destroy notify deletes it when the item goes away.
      auto* action = new MenuAction{this, impl, item.kind};
      g_signal_connect_data(
          w, "activate", G_CALLBACK(on_menu_activate), action,
          [](gpointer p, GClosure*) { delete static_cast<MenuAction*>(p); }, GConnectFlags(0));
      if (auto accel = accel_for(item.kind)) {
        gtk_widget_add_accelerator(w, "activate", impl->accel, accel->key, accel->mods,
                                   GTK_ACCEL_VISIBLE);
      } else if (auto shown = shown_keys_for(item.kind)) {
        // Shown only: the page answers these keys itself, before any menu.
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(w));
        // Checked first because the item's child is an accelerator label only by GTK's own
        // construction.
        if (GTK_IS_ACCEL_LABEL(label))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), shown->key, shown->mods);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(items), w);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menubar), top);
  }
  gtk_box_pack_start(GTK_BOX(impl->box), impl->menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(impl->menubar);
  return {};
}

// Can be called from any thread, as the payload is serialised here and the delivery is queued.
void App::emit(std::string_view event, const json::Value& payload) {
  deliver_to_page(impl_.get(), json::dump(json::Value{
                                   {"kind", "event"}, {"event", event}, {"payload", payload}}));
}

// Sends the same kind of message as the overload above, for an ordered payload.
void App::emit(std::string_view event, const json::Ordered& payload) {
  json::Ordered message = json::Ordered::object();
  message["kind"] = "event";
  message["event"] = event;
  message["payload"] = payload;
  deliver_to_page(impl_.get(), json::dump(message));
}

Channel App::channel(std::uint64_t id) {
  Impl* impl = impl_.get();
  // The channel keeps its id and passes it back on each send, so the page can tell which channel a
  // message belongs to. Sending goes through the main loop queue like events do.
  return Channel(id, [impl](std::uint64_t channel_id, const json::Value& message) {
    deliver_to_page(impl, json::dump(json::Value{
                              {"kind", "channel"}, {"id", channel_id}, {"message", message}}));
  });
}

// The task runs on a pool thread and may not touch GTK; it hands such work back through post().
void App::spawn(std::function<void()> task) { impl_->pool.spawn(std::move(task)); }

void App::post(std::function<void()> task) { post_main(std::move(task)); }

// Returns to its caller, since the loop is only asked to stop. It may be called from any thread
// and more than once: the latest code wins, but the quit is queued a single time.
void App::exit(int code) {
  impl_->exit_code.store(code);
  if (impl_->quitting.exchange(true)) return;
  post_main([] { gtk_main_quit(); });
}

void App::restart() {
  // Set before exit(), because run() reads the flag as soon as the loop has ended.
  impl_->restart.store(true);
  exit(0);
}

}  // namespace zarn::shell
