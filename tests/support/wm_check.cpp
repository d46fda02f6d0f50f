// Stands in for a window manager on the test display: the check window that a
// running window manager announces on the root window, and nothing else.
//
// Without one, GTK asks the X server on every frame whether a window manager
// has come (a round trip that waits until the server has drawn everything sent
// before it), so each frame of a web view blocks the program's main loop, and
// with it every page bridge call, for as long as the display takes to draw it.
// Every desktop has a window manager; the tests' display should too.
//
// It offers no window-manager features (_NET_SUPPORTED names only the check
// itself), so the toolkit keeps doing focus, stacking and frames on its own,
// as it does with no window manager. Ends when the display goes away.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "wm_check: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  Window check = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  const Atom supporting = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
  const Atom wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const auto bytes = [](const void *p) { return static_cast<const unsigned char *>(p); };

  static constexpr char kName[] = "wm-check";
  XChangeProperty(display, check, wm_name, utf8, 8, PropModeReplace, bytes(kName), sizeof kName - 1);
  XChangeProperty(display, check, supporting, XA_WINDOW, 32, PropModeReplace, bytes(&check), 1);
  Atom features[] = {supporting, wm_name};
  XChangeProperty(display, root, supported, XA_ATOM, 32, PropModeReplace, bytes(features), 2);
  // The root's pointer last: a reader that finds it finds the rest in place.
  XChangeProperty(display, root, supporting, XA_WINDOW, 32, PropModeReplace, bytes(&check), 1);
  XFlush(display);

  // Xlib ends the process when the connection closes.
  for (XEvent event;;) XNextEvent(display, &event);
}
