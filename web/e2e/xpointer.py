"""The X server's own pointer for window flows, where WebDriver's synthesized
events stop short of what the desktop does (a right click that opens the
engine's menu), and the popup windows the app has on screen.

  xpointer.py DISPLAY

reads one request a line and answers each with one line of JSON:
  move X Y          moves the pointer to root X Y; answers true
  click X Y BUTTON  presses and releases BUTTON there; answers true
  popups            the mapped popup windows, [{x, y, width, height}, ...]
"""
import ctypes
import json
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]

# A menu can close between listing the windows and asking about one of them;
# Xlib's default handler would end this program on that BadWindow, leaving the
# flow waiting for an answer. The failed call returns 0 and the window is skipped.
XErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = XErrorHandler(lambda display, event: 0)
x11.XSetErrorHandler.argtypes = [XErrorHandler]
x11.XSetErrorHandler.restype = ctypes.c_void_p
x11.XSetErrorHandler(_ignore_errors)
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
IS_VIEWABLE = 2


def popups(display):
    """Mapped override-redirect windows larger than a pixel or two: menus, not the app's helpers."""
    root = x11.XDefaultRootWindow(display)
    r, p = ctypes.c_ulong(), ctypes.c_ulong()
    children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x11.XQueryTree(display, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n))
    found = []
    for i in range(n.value):
        a = XWindowAttributes()
        if not x11.XGetWindowAttributes(display, children[i], ctypes.byref(a)):
            continue
        if a.map_state == IS_VIEWABLE and a.override_redirect and a.width > 20 and a.height > 20:
            found.append({"x": a.x, "y": a.y, "width": a.width, "height": a.height})
    if children:
        x11.XFree(children)
    return found


def answer(display, words):
    if words[0] == "popups":
        return popups(display)
    if words[0] in ("move", "click"):
        x, y = int(words[1]), int(words[2])
        xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
        x11.XSync(display, 0)
        if words[0] == "click":
            button = int(words[3])
            time.sleep(0.05)
            xtst.XTestFakeButtonEvent(display, button, 1, 0)
            x11.XSync(display, 0)
            time.sleep(0.05)
            xtst.XTestFakeButtonEvent(display, button, 0, 0)
            x11.XSync(display, 0)
        return True
    return {"error": f"unknown request {words[0]}"}


def main():
    display = x11.XOpenDisplay(sys.argv[1].encode())
    if not display:
        sys.exit(f"cannot open display {sys.argv[1]}")
    for line in sys.stdin:
        words = line.split()
        if words:
            print(json.dumps(answer(display, words)), flush=True)
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    main()
