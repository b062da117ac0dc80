// The application menu bar as data: submenus of the platform's predefined
// items with our labels. The window shell turns it into a GTK menu bar.
#pragma once

#include <string>
#include <vector>

namespace zarn::shell {

// The platform's standard actions. On this desktop, Services and Hide Others
// have no counterpart and show disabled; Hide minimizes, Show All presents.
// The zoom items are the page's own: they send it the event "menu-zoom"
// {action: "in", "out" or "reset"}, and show the keys the page answers.
enum class Predefined {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  ZoomIn,
  ZoomOut,
  ActualSize,
  Minimize,
  Maximize,
  CloseWindow,
  Separator,
};

struct MenuItem {
  Predefined kind;
  std::string label;  // empty for a separator
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct MenuBar {
  std::vector<Submenu> menus;
};

}  // namespace zarn::shell
