// Answers the shell's message dialog on the test display from the keyboard, as
// a user would: "ok" moves to the OK button and presses it, "cancel" presses
// Escape, "return" presses Return wherever the focus starts. The desktop tests
// have no other way into a native dialog. Waits for the dialog
// (a mapped window that is transient for another) up to the given seconds;
// exits 0 once the keys have closed it, 1 when no dialog came or it stayed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

Window find_dialog(Display *display) {
  Window root_return, parent, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    Window owner = 0;
    if (XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable &&
        XGetTransientForHint(display, children[i], &owner) && owner)
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

void press(Display *display, KeySym sym, bool shift = false) {
  const KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode code = XKeysymToKeycode(display, sym);
  if (shift) XTestFakeKeyEvent(display, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display, shift_code, False, CurrentTime);
  XSync(display, False);
  usleep(100 * 1000);
}

} // namespace

int main(int argc, char **argv) {
  const char *answer = argc > 1 ? argv[1] : "";
  if (std::strcmp(answer, "ok") != 0 && std::strcmp(answer, "cancel") != 0 && std::strcmp(answer, "return") != 0) {
    std::fprintf(stderr, "usage: dialog_answer ok|cancel|return [seconds]\n");
    return 2;
  }
  const int tenths = (argc > 2 ? std::atoi(argv[2]) : 30) * 10;
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "dialog_answer: cannot open the display\n");
    return 1;
  }
  // A window may go away between listing it and asking about it; that is no failure.
  XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
  Window dialog = 0;
  for (int i = 0; i < tenths && !(dialog = find_dialog(display)); ++i) usleep(100 * 1000);
  if (!dialog) {
    std::fprintf(stderr, "dialog_answer: no dialog came\n");
    XCloseDisplay(display);
    return 1;
  }
  // Let it draw and take its focus, then give it the keyboard.
  usleep(300 * 1000);
  XRaiseWindow(display, dialog);
  XSetInputFocus(display, dialog, RevertToParent, CurrentTime);
  XSync(display, False);
  usleep(200 * 1000);
  if (std::strcmp(answer, "ok") == 0) {
    // A question's focus starts on Cancel; OK is the next button.
    press(display, XK_Tab);
    press(display, XK_space);
  } else if (std::strcmp(answer, "return") == 0) {
    press(display, XK_Return);
  } else {
    press(display, XK_Escape);
  }
  // Answered means closed: a key that the dialog ignored leaves it open.
  for (int i = 0; i < tenths && find_dialog(display) == dialog; ++i)
    usleep(100 * 1000);
  const bool closed = find_dialog(display) != dialog;
  if (!closed) std::fprintf(stderr, "dialog_answer: the dialog stayed open\n");
  XCloseDisplay(display);
  return closed ? 0 : 1;
}
