// The setup page in the real program's window, used as a person would: keys and clicks
// through the X server (xdotool), the page read back the way a person copies it (select
// all, copy, the clipboard), a screenshot looked at. The program talks to the simulated
// MT5 terminal at the terminal's fixed address; the whole test runs in a network
// namespace of its own, so that address is this test's alone.
#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "mt5/node_terminal.hpp"
#include "store/config_store.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
#include "x_window.hpp"
#include "xvfb.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t TERMINAL_PORT = 22346;  // where the program looks for MT5
constexpr const char* TERMINAL_KEY = "page-test-key-5f0c2a";
// The toolkit's selection colour laid over the page background and over a card.
constexpr unsigned long SELECTED_ON_PAGE = 0x1d385d;
constexpr unsigned long SELECTED_ON_CARD = 0x254064;
// The simulated terminal's Market Watch holds 64 names; the symbol rule refuses one.
constexpr int MARKETS = 63;

// The longest wait for what the page shows: a sanitizer build on a loaded machine is slow,
// and every wait ends as soon as what it waits for is there.
constexpr auto SCREEN_PATIENCE = 90s;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test::eventually(done, limit, 50ms);
}

// What a person gets from Ctrl+C: the CLIPBOARD selection as UTF-8 text.
class Clipboard {
 public:
  explicit Clipboard(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    property_ = XInternAtom(dpy_, "KR_PAGE_TEXT", False);
  }
  ~Clipboard() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Takes the selection, so that a later owner is known to have copied anew.
  void take() {
    XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
    XSync(dpy_, False);
  }
  bool taken_back() { return XGetSelectionOwner(dpy_, clipboard_) != window_; }

  std::optional<std::string> text(std::chrono::milliseconds limit = 5s) {
    XDeleteProperty(dpy_, window_, property_);
    XConvertSelection(dpy_, clipboard_, utf8_, property_, window_, CurrentTime);
    XFlush(dpy_);
    std::optional<std::string> out;
    bool answered = false;
    wait_until(
        [&] {
          while (XPending(dpy_) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == SelectionRequest) refuse(e.xselectionrequest);
            if (e.type != SelectionNotify) continue;
            answered = true;
            if (e.xselection.property == None) return true;
            out = read_property();
            return true;
          }
          return false;
        },
        limit);
    return answered ? out : std::nullopt;
  }

 private:
  std::string read_property() {
    std::string text;
    long offset = 0;
    while (true) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long left = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, window_, property_, offset, 1 << 16, False, AnyPropertyType,
                             &type, &format, &count, &left, &data) != Success)
        break;
      if (data) {
        text.append(reinterpret_cast<const char*>(data), count * static_cast<unsigned>(format / 8));
        XFree(data);
      }
      offset += static_cast<long>(count * static_cast<unsigned>(format / 8) / 4);
      if (left == 0) break;
    }
    XDeleteProperty(dpy_, window_, property_);
    return text;
  }
  // Asked for our own (empty) selection: nothing to give.
  void refuse(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.property = None;
    reply.xselection.time = r.time;
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  Display* dpy_;
  Window window_ = 0;
  Atom clipboard_ = None;
  Atom utf8_ = None;
  Atom property_ = None;
};

class PageInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program serves pages on its own port: the test has a network of its own.
    world.env.erase("KR_BRIDGE_PORT");
    world.env["DISPLAY"] = xvfb.display();
    ASSERT_TRUE(x.ok());
  }

  // One X input tool run, like a person's keys and clicks.
  void tool(std::vector<std::string> argv) {
    test::ChildProcess p(argv, {{"DISPLAY", xvfb.display()}, {"PATH", "/usr/bin:/bin"}},
                         world.root / "tools.txt", test::ChildProcess::Err::append);
    ASSERT_EQ(p.wait(30s), std::optional<int>(0)) << argv[1];
  }
  // A click on the page background beside the column: nothing there takes the focus.
  void click_background() {
    tool({"xdotool", "mousemove", "--window", std::to_string(window), "3", "3", "click", "1"});
  }
  // Whether the page shows a selection: the selection's colour over the page and the
  // cards, colours that nothing else on the page has.
  bool selection_shown() {
    Picture p = take_picture();
    return near(p, SELECTED_ON_PAGE) + near(p, SELECTED_ON_CARD) > 10000;
  }
  bool selection_gone() {
    Picture p = take_picture();
    return p.area > 0 && near(p, SELECTED_ON_PAGE) + near(p, SELECTED_ON_CARD) < 1000;
  }
  // The window's mouse and key events travel on separate queues, so what a click or a
  // key did is waited for on screen before the next one; both are sent again while the
  // screen does not show it yet (neither changes anything when done twice).
  void clear_selection() {
    ASSERT_TRUE(wait_until(
        [&] {
          click_background();
          return wait_until([&] { return selection_gone(); }, 2s);
        },
        SCREEN_PATIENCE))
        << "the selection stays; see " << save_screenshot("page-in-window-failed");
  }
  // Moves the keyboard focus back to the top of the page: select all, then a click on the
  // background, which clears the selection and the focus.
  void reset_focus() {
    ASSERT_TRUE(wait_until(
        [&] {
          tool({"xdotool", "key", "ctrl+a"});
          return wait_until([&] { return selection_shown(); }, 2s);
        },
        SCREEN_PATIENCE))
        << "no selection on screen; see " << save_screenshot("page-in-window-failed");
    clear_selection();
  }
  // From the top of the page, `tabs` presses of Tab, then the space bar on what has the
  // focus (a button: its click; a box: its toggle).
  void press_after_tabs(int tabs) {
    reset_focus();
    std::vector<std::string> keys{"xdotool", "key", "--delay", "40"};
    for (int i = 0; i < tabs; ++i) keys.push_back("Tab");
    keys.push_back("space");
    tool(keys);
  }
  // Everything the page shows, as "select all, copy" gives it.
  std::string page_text() {
    reset_focus();
    clipboard.take();
    tool({"xdotool", "key", "--delay", "40", "ctrl+a", "ctrl+c"});
    const bool copied = wait_until([&] { return clipboard.taken_back(); }, 10s);
    const std::string text = copied ? clipboard.text().value_or("") : std::string();
    clear_selection();
    return text;
  }
  // Reads the page until it shows every one of `texts`; the last text read.
  std::string wait_for_texts(const std::vector<std::string>& texts,
                             std::chrono::milliseconds limit = SCREEN_PATIENCE) {
    std::string last;
    const bool shown = wait_until(
        [&] {
          last = page_text();
          for (const auto& t : texts)
            if (last.find(t) == std::string::npos) return false;
          return true;
        },
        limit);
    EXPECT_TRUE(shown) << "page shows:\n" << last;
    return last;
  }
  // A PNG of the window for people to look at, in the build folder; its path.
  std::string save_screenshot(const std::string& name) {
    const std::string png =
        std::string(KR_TEST_OUTPUT_DIR) + "/" + name + "-" + std::to_string(::getpid()) + ".png";
    tool({"import", "-window", std::to_string(window), png});
    return png;
  }
  struct Picture {
    std::map<unsigned long, long> colours;
    long light = 0;  // pixels brighter than the page's dim text
    long area = 0;
    bool margin_is_page = true;  // the 40 px at the left are all page background
  };
  Picture take_picture() {
    Picture out;
    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    if (dpy == nullptr) return out;
    XWindowAttributes a{};
    XImage* image = XGetWindowAttributes(dpy, window, &a)
                        ? XGetImage(dpy, window, 0, 0, static_cast<unsigned>(a.width),
                                    static_cast<unsigned>(a.height), AllPlanes, ZPixmap)
                        : nullptr;
    if (image != nullptr) {
      out.area = static_cast<long>(a.width) * a.height;
      for (int py = 0; py < a.height; ++py) {
        for (int px = 0; px < a.width; ++px) {
          const unsigned long p = XGetPixel(image, px, py) & 0xffffff;
          ++out.colours[p];
          const unsigned long r = p >> 16, g = (p >> 8) & 0xff, b = p & 0xff;
          if ((r * 299 + g * 587 + b * 114) / 1000 > 160) ++out.light;
          // The window's very first pixel is left out: the view drawn without
          // compositing leaves one pixel of another colour there.
          if (px < 40 && (px > 0 || py > 0) && p != 0x131722) out.margin_is_page = false;
        }
      }
      XDestroyImage(image);
    }
    XCloseDisplay(dpy);
    return out;
  }
  // The pixels of a colour laid over another, give or take the renderer's rounding of
  // the blend (one step of a channel).
  static long near(const Picture& p, unsigned long colour) {
    long n = 0;
    for (const auto& [c, count] : p.colours) {
      bool close = true;
      for (int shift : {0, 8, 16}) {
        const long a = static_cast<long>((c >> shift) & 0xff);
        const long b = static_cast<long>((colour >> shift) & 0xff);
        close = close && std::labs(a - b) <= 1;
      }
      if (close) n += count;
    }
    return n;
  }
  std::optional<Config> saved_config() {
    return parse_config(test::read_text(world.data_dir() / "config.json"));
  }

  test::ProgramWorld world;
  test::Xvfb xvfb;
  test::XClient x{xvfb.display()};
  Clipboard clipboard{xvfb.display()};
  Window window = 0;
};

TEST_F(PageInWindow, ConnectMt5SwitchLanguageAndRemoveTheKey) {
  test::NodeTerminal terminal({"--key", TERMINAL_KEY, "--port", std::to_string(TERMINAL_PORT)});
  ASSERT_EQ(terminal.port(), TERMINAL_PORT);
  test::ChildProcess program({KR_PROGRAM}, world.env, world.root / "program.txt",
                             test::ChildProcess::Err::append);
  std::optional<Window> found;
  ASSERT_TRUE(wait_until([&] { return (found = x.find("Kestrova Bridge")) && x.viewable(*found); },
                         2 * SCREEN_PATIENCE))
      << test::read_text(world.root / "program.txt");
  window = *found;
  click_background();  // the window takes the keyboard

  // The first status answer has come: the Connect buttons carry their label.
  wait_for_texts({"Dữ liệu sàn của bạn cho Kestrova Chart", "Chưa kết nối", "Kết nối",
                  "Đang chạy · 127.0.0.1:47219 · chưa có tab chart nào nối"});

  // English: VI, EN, ... in the focus order.
  press_after_tabs(2);
  wait_for_texts({"Your broker data for Kestrova Chart", "Not connected", "Connect",
                  "Running · 127.0.0.1:47219 · no chart tab connected yet"});

  // The text the terminal's MCP tab copies, typed into the MT5 box (the fifth stop after
  // the language buttons, the chart button and the check box), then Connect.
  reset_focus();
  tool({"xdotool", "key", "--delay", "40", "Tab", "Tab", "Tab", "Tab", "Tab"});
  // Line by line: the typing tool sends a line feed as a key that text boxes ignore.
  tool({"xdotool", "type", "--delay", "15", "URL: http://127.0.0.1:22346/mcp"});
  tool({"xdotool", "key", "Return"});
  tool({"xdotool", "type", "--delay", "15", std::string("Authorization: Bearer ") + TERMINAL_KEY});
  tool({"xdotool", "key", "Return"});
  tool({"xdotool", "key", "--delay", "40", "Tab", "space"});
  const std::string count = std::to_string(MARKETS);
  std::string shown = wait_for_texts(
      {"Key saved", "Getting data from MT5 · " + count + " symbols", "Change key", "Remove key"});
  // The terminal allows trading: the warning stands once, under the source line.
  const std::string warning = "This MT5 key still allows trading through MCP.";
  const auto first = shown.find(warning);
  ASSERT_NE(first, std::string::npos) << shown;
  EXPECT_EQ(shown.find(warning, first + 1), std::string::npos) << shown;
  // The form is closed, and with it the connect's result: its steps are not on screen.
  EXPECT_EQ(shown.find("Open MT5. Tools → Options"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Connected · "), std::string::npos) << shown;
  auto config = saved_config();
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(config->mt5.has_value());
  EXPECT_EQ(config->mt5->find(TERMINAL_KEY), std::string::npos);  // stored protected
  EXPECT_EQ(config->lang, "en");

  // The filled page is dark: the margin beside the column is the page colour, cards and
  // notes carry theirs, and light pixels are only text. The picture is taken again until
  // the repaint shows the notes.
  reset_focus();
  Picture picture;
  ASSERT_TRUE(wait_until(
      [&] {
        picture = take_picture();
        return picture.colours[0x2e2412] > 2000;
      },
      SCREEN_PATIENCE))
      << "no warning on screen; see " << save_screenshot("page-in-window-failed");
  const long area = picture.area;
  EXPECT_TRUE(picture.margin_is_page);
  EXPECT_GT(picture.colours[0x131722] + picture.colours[0x1e222d], area / 2);  // page and cards
  EXPECT_GT(picture.colours[0x1e222d], area / 4);
  EXPECT_GT(picture.colours[0x2e2412], 2000);  // the amber trade warning
  EXPECT_LT(picture.light, area / 10);
  save_screenshot("page-in-window");

  // Vietnamese, then back to English; the program keeps the choice.
  press_after_tabs(1);
  wait_for_texts({"Dữ liệu sàn của bạn cho Kestrova Chart", "Đã lưu key",
                  "Đang lấy dữ liệu từ MT5 · " + count + " mã", "Đổi key", "Xoá key"});
  ASSERT_TRUE(
      wait_until([&] { return saved_config() && saved_config()->lang == "vi"; }, SCREEN_PATIENCE));
  press_after_tabs(2);
  wait_for_texts(
      {"Your broker data for Kestrova Chart", "Getting data from MT5 · " + count + " symbols"});
  ASSERT_TRUE(
      wait_until([&] { return saved_config() && saved_config()->lang == "en"; }, SCREEN_PATIENCE));

  // Remove key: after VI, EN, the chart button, the check box and Change key.
  press_after_tabs(6);
  shown = wait_for_texts({"Not connected", "Open MT5. Tools → Options", "Your broker data"});
  EXPECT_EQ(shown.find("Key saved"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Connected · "), std::string::npos) << shown;
  EXPECT_EQ(shown.find(warning), std::string::npos) << shown;
  config = saved_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->mt5.has_value());
  EXPECT_TRUE(program.running());
}

// Puts this process, and so everything it starts, into a network namespace of its own
// with its loopback up; false when the system does not allow it.
bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto put = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      return static_cast<bool>(out.flush());
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!kr::enter_private_network()) {
    std::fprintf(stderr, "cannot enter a network namespace of this test's own\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
