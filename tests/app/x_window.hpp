// Looking at and closing the program's window from outside, as a window manager would.
//
// The program creates and destroys windows all the time (GTK's helper windows, WebKit's
// surfaces, menus), so any window seen in one request may be gone by the next. Every
// request here is made under an error trap: an X error (BadWindow, BadMatch, ...) is
// recorded and turns the call into a failed read, which callers treat as "not this
// window" or "not yet", never as the end of the test process.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <vector>

namespace kr::test {

class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    install_error_handler();
    if (dpy_) net_wm_name_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
  }
  ~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The largest window titled `title`: the program's other windows with that name (the
  // client leader, the tray icon's fallback) are small. A window that vanishes while we
  // look is skipped.
  std::optional<Window> find(const std::string& title) {
    std::optional<Window> best;
    long best_area = 0;
    find_in(DefaultRootWindow(dpy_), title, [&](Window w) {
      const auto a = attributes(w);
      if (!a) return;
      const long area = static_cast<long>(a->width) * a->height;
      if (area > best_area) {
        best = w;
        best_area = area;
      }
    });
    return best;
  }

  // Mapped and viewable; false as well when the window no longer exists.
  bool viewable(Window w) {
    const auto a = attributes(w);
    return a && a->map_state == IsViewable;
  }

  // The window's attributes; nullopt when it no longer exists.
  std::optional<XWindowAttributes> attributes(Window w) {
    XWindowAttributes a{};
    if (!trapped([&] { return XGetWindowAttributes(dpy_, w, &a) != 0; })) return std::nullopt;
    return a;
  }

  // The window manager's close request (WM_DELETE_WINDOW); false when the window is gone.
  bool request_close(Window w) {
    const Atom protocols = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    const Atom del = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    return trapped([&] {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(del);
      e.xclient.data.l[1] = CurrentTime;
      return XSendEvent(dpy_, w, False, NoEventMask, &e) != 0;
    });
  }

  // The colour at (x, y) of the window, as 0xRRGGBB; nullopt while it cannot be read (not
  // mapped yet, gone, or smaller than that).
  std::optional<unsigned long> pixel(Window w, int x, int y) {
    XImage* image = nullptr;
    if (!trapped([&] {
          image = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
          return image != nullptr;
        })) {
      if (image) XDestroyImage(image);
      return std::nullopt;
    }
    const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return p;
  }

 private:
  // The first error of the request under way on a trapped display.
  static inline Display* trapping_ = nullptr;
  static inline int error_code_ = 0;
  static inline XErrorHandler previous_ = nullptr;

  static int on_error(Display* dpy, XErrorEvent* e) {
    if (dpy == trapping_) {
      if (error_code_ == 0) error_code_ = e->error_code;
      return 0;
    }
    // Errors of other connections in the process are theirs to handle.
    return previous_ ? previous_(dpy, e) : 0;
  }

  static void install_error_handler() {
    static const bool installed = [] {
      previous_ = XSetErrorHandler(&XClient::on_error);
      return true;
    }();
    (void)installed;
  }

  // Runs `call` with errors trapped, then waits for the server to have handled it (XSync),
  // so that an error caused by it is seen here. True when `call` succeeded and no error
  // came back.
  template <class F>
  bool trapped(F&& call) {
    XSync(dpy_, False);  // errors of earlier requests are not this call's
    trapping_ = dpy_;
    error_code_ = 0;
    const bool ok = call();
    XSync(dpy_, False);
    const bool clean = error_code_ == 0;
    trapping_ = nullptr;
    error_code_ = 0;
    return ok && clean;
  }

  // The window's title (EWMH name in UTF-8, else WM_NAME); nullopt when it has none or is
  // gone.
  std::optional<std::string> title_of(Window w) {
    for (const Atom property : {net_wm_name_, static_cast<Atom>(XA_WM_NAME)}) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      const bool read = trapped([&] {
        return XGetWindowProperty(dpy_, w, property, 0, 1024, False, AnyPropertyType, &type,
                                  &format, &count, &after, &data) == Success;
      });
      std::optional<std::string> text;
      if (read && data != nullptr && type != None && format == 8)
        text.emplace(reinterpret_cast<const char*>(data), count);
      if (data) XFree(data);
      if (!read) return std::nullopt;  // gone: no point asking again
      if (text) return text;
    }
    return std::nullopt;
  }

  template <class F>
  void find_in(Window w, const std::string& title, F&& found) {
    if (title_of(w) == title) found(w);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    const bool listed =
        trapped([&] { return XQueryTree(dpy_, w, &root, &parent, &children, &n) != 0; });
    std::vector<Window> kids;
    if (listed && children) kids.assign(children, children + n);
    if (children) XFree(children);
    for (Window child : kids) find_in(child, title, found);
  }

  Display* dpy_;
  Atom net_wm_name_ = None;
};

}  // namespace kr::test
