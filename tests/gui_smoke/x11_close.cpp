// Test helper: sends WM_DELETE_WINDOW to a top-level window, as a window
// manager's close button does. Xvfb has no window manager to turn a close
// request into this message.
//
//   nolvane-x11-close WINDOW_ID     (as xwininfo prints it, e.g. 0x200003)
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nolvane-x11-close WINDOW_ID\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "nolvane-x11-close: no display\n");
    return 1;
  }
  Window target = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  if (!target) {
    std::fprintf(stderr, "nolvane-x11-close: %s is no window id\n", argv[1]);
    XCloseDisplay(display);
    return 2;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return 0;
}
