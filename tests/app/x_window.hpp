// Looking at and closing the program's window from outside, as a window manager would.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>

namespace kr::test {

class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The largest window titled `title`: the program's other windows with that name (the
  // client leader, the tray icon's fallback) are small.
  std::optional<Window> find(const std::string& title) {
    std::optional<Window> best;
    long best_area = 0;
    find_in(DefaultRootWindow(dpy_), title, [&](Window w) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy_, w, &a)) return;
      const long area = static_cast<long>(a.width) * a.height;
      if (area > best_area) {
        best = w;
        best_area = area;
      }
    });
    return best;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  // The window manager's close request (WM_DELETE_WINDOW).
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XFlush(dpy_);
  }

  // The colour at (x, y) of the window, as 0xRRGGBB.
  std::optional<unsigned long> pixel(Window w, int x, int y) {
    XImage* image = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return p;
  }

 private:
  template <class F>
  void find_in(Window w, const std::string& title, F&& found) {
    char* name = nullptr;
    if (XFetchName(dpy_, w, &name) && name) {
      if (title == name) found(w);
      XFree(name);
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) find_in(children[i], title, found);
    if (children) XFree(children);
  }

  Display* dpy_;
};

}  // namespace kr::test
