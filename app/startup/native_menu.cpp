/*
 * Turns a locale text into a complete menu bar and sets it in place of the current one. install
 * has parse_locale check the text, lets build_menu assemble the bar from one of three constant
 * label tables, and only then calls set_menu. Item kinds and their order are the same in each
 * language; just the labels differ. No menu state is kept here, so a change of language builds the
 * whole bar again.
 */
#include "app/startup/native_menu.hpp"

#include "app/config/env.hpp"

namespace zarn::native_menu {
namespace {

using shell::Predefined;

// The tables below fill these fields by position, so each must list its 23 strings in exactly this
// order. A field added or moved here needs the same change in all three; a string left off the end
// would become an empty label, and two swapped strings would still compile.
struct Labels {
  std::string_view app, about, services, hide, hide_others, show_all, quit;
  std::string_view edit, undo, redo, cut, copy, paste, select_all;
  std::string_view view, fullscreen, zoom_in, zoom_out, actual_size;
  std::string_view window, minimize, maximize, close;
};

// The full-screen label stands before the zoom labels, as in Labels, although build_menu places
// that item last in the View menu.
constexpr Labels kEnglish{"Zarn",        "About Zarn", "Services",    "Hide Zarn",
                          "Hide Others", "Show All",   "Quit Zarn",   "Edit",
                          "Undo",        "Redo",       "Cut",         "Copy",
                          "Paste",       "Select All", "View",        "Enter Full Screen",
                          "Zoom In",     "Zoom Out",   "Actual Size", "Window",
                          "Minimize",    "Maximize",   "Close Window"};
constexpr Labels kSpanish{"Zarn",
                          "Acerca de Zarn",
                          "Servicios",
                          "Ocultar Zarn",
                          "Ocultar otras ventanas",
                          "Mostrar todo",
                          "Salir de Zarn",
                          "Editar",
                          "Deshacer",
                          "Rehacer",
                          "Cortar",
                          "Copiar",
                          "Pegar",
                          "Seleccionar todo",
                          "Visualización",
                          "Entrar en pantalla completa",
                          "Ampliar",
                          "Reducir",
                          "Tamaño real",
                          "Ventana",
                          "Minimizar",
                          "Maximizar",
                          "Cerrar ventana"};
constexpr Labels kChinese{"Zarn",     "关于 Zarn", "服务",    "隐藏 Zarn", "隐藏其他窗口",
                          "显示全部", "退出 Zarn", "编辑",    "撤销",      "重做",
                          "剪切",     "拷贝",      "粘贴",    "全选",      "显示",
                          "进入全屏", "放大",      "缩小",    "实际大小",  "窗口",
                          "最小化",   "最大化",    "关闭窗口"};

// The reference is to a constant with static lifetime, so callers may keep it. English leaves the
// switch instead of returning, so the last line also serves a value outside the enumeration. With
// no default case, a compiler can warn about a locale that is added but not handled.
const Labels& labels_for(UiLocale locale) {
  switch (locale) {
    case UiLocale::Spanish:
      return kSpanish;
    case UiLocale::Chinese:
      return kChinese;
    case UiLocale::English:
      break;
  }
  return kEnglish;
}

shell::MenuItem item(Predefined kind, std::string_view label) { return {kind, std::string(label)}; }
// The label stays empty, so code that lists labels has to recognise a separator by its kind.
shell::MenuItem separator() { return {Predefined::Separator, {}}; }

}  // namespace

std::expected<UiLocale, std::string> parse_locale(std::string_view text) {
  std::string value(env::trim_unicode_space(text));
  // Changes only A to Z, whatever the C locale; other bytes, such as those of UTF-8 letters, reach
  // the error message as they are.
  for (auto& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Whole values only: "en-US" becomes "en-us" and is refused, not shortened to "en".
  if (value.empty() || value == "en" || value == "auto") return UiLocale::English;
  if (value == "es") return UiLocale::Spanish;
  if (value == "zh") return UiLocale::Chinese;
  return std::unexpected("Unsupported UI locale: " + value);
}

shell::MenuBar build_menu(UiLocale locale) {
  const Labels& l = labels_for(locale);
  shell::MenuBar bar;
  // On macOS the first menu in the bar serves as the application menu, so this one has to be
  // pushed first.
  bar.menus.push_back(
      {std::string(l.app),
       {item(Predefined::About, l.about), separator(), item(Predefined::Services, l.services),
        separator(), item(Predefined::Hide, l.hide), item(Predefined::HideOthers, l.hide_others),
        item(Predefined::ShowAll, l.show_all), separator(), item(Predefined::Quit, l.quit)}});
  bar.menus.push_back(
      {std::string(l.edit),
       {item(Predefined::Undo, l.undo), item(Predefined::Redo, l.redo), separator(),
        item(Predefined::Cut, l.cut), item(Predefined::Copy, l.copy),
        item(Predefined::Paste, l.paste), item(Predefined::SelectAll, l.select_all)}});
  bar.menus.push_back({std::string(l.view),
                       {item(Predefined::ZoomIn, l.zoom_in), item(Predefined::ZoomOut, l.zoom_out),
                        item(Predefined::ActualSize, l.actual_size), separator(),
                        item(Predefined::Fullscreen, l.fullscreen)}});
  bar.menus.push_back(
      {std::string(l.window),
       {item(Predefined::Minimize, l.minimize), item(Predefined::Maximize, l.maximize), separator(),
        item(Predefined::CloseWindow, l.close)}});
  return bar;
}

std::expected<void, std::string> install(shell::App& app, std::string_view locale) {
  auto parsed = parse_locale(locale);
  if (!parsed) return std::unexpected(parsed.error());
  // The two sources of failure come back alike as plain text: the parser's message above, and here
  // the shell's error through text().
  if (auto r = app.set_menu(build_menu(*parsed)); !r) return std::unexpected(r.error().text());
  return {};
}

std::expected<void, std::string> set_ui_locale(shell::App& app, std::string_view locale) {
  // Switching language is a full install; no item of the present bar is relabelled.
  return install(app, locale);
}

}  // namespace zarn::native_menu
