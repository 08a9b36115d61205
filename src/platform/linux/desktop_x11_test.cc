// The X11 desktop against a real X server: a private Xvfb started for the
// suite (skipped where Xvfb is not installed), kept from resetting when its
// last client leaves, which would wipe what a test drew. xsetroot and xrandr, from
// the same set-up, draw the screen and split it into monitors.

#include "platform/linux/desktop_x11.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/desktop_x11_lib.h"

namespace tovra {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts a private Xvfb of `size` ("640x480") on display `number`, or on
// the lowest free one when it is negative; its display (":N") once it
// accepts clients, or "" when it cannot start (the number is taken).
std::string start_xvfb(const char* size, pid_t& pid, int number = -1) {
  if (!have("Xvfb")) return "";
  const std::string wanted = ":" + std::to_string(number);
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t parent = getpid();
  pid = fork();
  if (pid == 0) {
    // The server ends with the test process and holds none of its output:
    // a test that crashed would otherwise leave it running, and whoever
    // reads the output (ctest) waiting for it, to report a hang.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 3);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close_range(4, ~0U, 0);
    if (number >= 0) {
      execlp("Xvfb", "Xvfb", wanted.c_str(), "-displayfd", "3", "-screen", "0", size, "-nolisten",
             "tcp", "-noreset", nullptr);
    } else {
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp",
             "-noreset", nullptr);
    }
    _exit(127);
  }
  close(fds[1]);
  // The number arrives when the server is ready, possibly in pieces;
  // Xvfb gives up if the pipe closes before it has written all of it.
  std::string ready;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') ready.push_back(ch);
  close(fds[0]);
  if (ready.empty()) {
    waitpid(pid, nullptr, 0);
    pid = -1;
    return "";
  }
  return ":" + ready;
}

// The error of a call expected to fail, or "(succeeded)": reading the error
// of a success is undefined.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "(succeeded)" : result.error();
}

void stop_xvfb(pid_t pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

class X11DesktopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = start_xvfb("640x480x24", server_); }

  static void TearDownTestSuite() { stop_xvfb(server_); }

  void SetUp() override {
    if (display_.empty()) GTEST_SKIP() << "no Xvfb";
    display_env_.emplace("DISPLAY", display_.c_str());
    wayland_env_.emplace("WAYLAND_DISPLAY", nullptr);
    session_env_.emplace("XDG_SESSION_TYPE", nullptr);
  }

  int run(const std::string& command) {
    return std::system(("DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1").c_str());
  }

  static inline pid_t server_ = -1;
  static inline std::string display_;
  std::optional<ScopedEnv> display_env_, wayland_env_, session_env_;
  std::unique_ptr<DesktopPlatform> desktop_ = make_desktop_platform();
};

TEST(X11Desktop, WithoutDisplayEveryProbeFails) {
  ScopedEnv display("DISPLAY", nullptr);
  auto desktop = make_desktop_platform();
  EXPECT_EQ(desktop->platform_name(), "linux");
  EXPECT_EQ(desktop->list_displays().error(), "DISPLAY is not set");
  EXPECT_EQ(desktop->create_input().error(), "DISPLAY is not set");
  EXPECT_EQ(desktop->capture_display(DisplayInfo{}).error(), "DISPLAY is not set");
  EXPECT_FALSE(desktop->screen_capture_allowed());
  EXPECT_FALSE(desktop->accessibility_trusted());
  auto reader = desktop->accessibility();
  EXPECT_EQ(reader->system_root().error(), "failed to read the X11 desktop: DISPLAY is not set");
  EXPECT_EQ(reader->workspace_frontmost_app(), std::nullopt);
}

TEST(X11Desktop, WaylandSessionIsRefused) {
  struct {
    const char *wayland_display, *session_type;
    bool refused;
  } cases[] = {
      {"wayland-0", nullptr, true},
      {nullptr, "wayland", true},
      {"", "x11", false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.wayland_display ? c.wayland_display : "-") << " "
                                    << (c.session_type ? c.session_type : "-"));
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland_display);
    ScopedEnv s("XDG_SESSION_TYPE", c.session_type);
    auto refusal = make_desktop_platform()->session_refusal();
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      EXPECT_NE(refusal->find("Wayland"), std::string::npos) << *refusal;
    }
  }
}

TEST_F(X11DesktopTest, ProbesGrantOnXvfb) {
  EXPECT_TRUE(desktop_->screen_capture_allowed());
  EXPECT_TRUE(desktop_->accessibility_trusted());
  EXPECT_EQ(desktop_->session_refusal(), std::nullopt);
}

// One monitor, then the screen split in two with none marked primary: the
// one at the origin becomes the primary. Captures read each monitor's own
// part of the screen, in R, G, B, A order.
TEST_F(X11DesktopTest, MonitorsAndTheirCaptures) {
  auto one = desktop_->list_displays();
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].width, 640u);
  EXPECT_EQ((*one)[0].height, 480u);
  EXPECT_TRUE((*one)[0].primary);
  EXPECT_EQ((*one)[0].scale, 1.0f);

  ASSERT_EQ(run("xsetroot -solid '#336699'"), 0);
  auto shot = desktop_->capture_display((*one)[0]);
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(shot->width, 640u);
  ASSERT_EQ(shot->height, 480u);
  ASSERT_EQ(shot->pixels.size(), 640u * 480 * 4);
  for (size_t i = 0; i < shot->pixels.size(); i += 4) {
    ASSERT_EQ(shot->pixels[i], 0x33) << i;
    ASSERT_EQ(shot->pixels[i + 1], 0x66) << i;
    ASSERT_EQ(shot->pixels[i + 2], 0x99) << i;
    ASSERT_EQ(shot->pixels[i + 3], 0xff) << i;
  }

  if (!have("xrandr")) GTEST_SKIP() << "no xrandr";
  ASSERT_EQ(run("xrandr --setmonitor right 240/60x480/120+400+0 none"), 0);
  ASSERT_EQ(run("xrandr --setmonitor left 400/100x480/120+0+0 screen"), 0);
  auto two = desktop_->list_displays();
  run("xrandr --delmonitor left; xrandr --delmonitor right");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  const DisplayInfo& left = (*two)[0].origin_x == 0 ? (*two)[0] : (*two)[1];
  const DisplayInfo& right = (*two)[0].origin_x == 0 ? (*two)[1] : (*two)[0];
  EXPECT_TRUE(left.primary);
  EXPECT_FALSE(right.primary);
  EXPECT_NE(left.id, right.id);
  EXPECT_EQ(right.origin_x, 400);
  EXPECT_EQ(right.width, 240u);
  auto right_shot = desktop_->capture_display(right);
  ASSERT_TRUE(right_shot) << right_shot.error();
  EXPECT_EQ(right_shot->width, 240u);
  EXPECT_EQ(right_shot->height, 480u);

  DisplayInfo off_screen{7, 700, 0, 100, 100, 1.0f, false};
  EXPECT_EQ(desktop_->capture_display(off_screen).error(),
            "capture display: the display is off the screen");
}

// The runner keeps its desktop in a static until exit: what it still holds
// then (a kept capture segment, its connection, the thread that gives it
// back) is released without calling into unloaded libraries.
TEST_F(X11DesktopTest, DesktopKeptUntilExitEndsCleanly) {
  EXPECT_EXIT(
      {
        static auto kept = make_desktop_platform();
        auto displays = kept->list_displays();
        if (!displays || !kept->capture_display(displays->front())) std::exit(3);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(X11DesktopTest, PointerGoesWhereItIsSent) {
  auto input = desktop_->create_input();
  ASSERT_TRUE(input) << input.error();
  for (GlobalPoint p : {GlobalPoint{0, 0}, GlobalPoint{639, 479}, GlobalPoint{123, 45}}) {
    ASSERT_TRUE((*input)->move_pointer(p, 0, 0));
    EXPECT_EQ((*input)->pointer_position(), p);
  }
  // Buttons, wheel and keys are accepted (what a window receives is
  // checked end to end); a character no key produces is typed through a
  // spare key.
  EXPECT_TRUE((*input)->button_down(MouseButton::left, 1));
  EXPECT_TRUE((*input)->button_up(MouseButton::left, 1));
  EXPECT_TRUE((*input)->scroll_lines(ScrollAxis::vertical, -3));
  EXPECT_TRUE((*input)->key_down(Key::of(NamedKey::shift)));
  EXPECT_TRUE((*input)->key_up(Key::of(NamedKey::shift)));
  EXPECT_TRUE((*input)->type_text("aZ é→✓"));
  EXPECT_EQ((*input)->type_text("\a").error(), "type text: cannot type U+0007");
}

// A spare key outlives the action that bound it by a moment, is reused by
// the next action rather than bound twice, and is then given back.
TEST_F(X11DesktopTest, SpareKeysAreSharedThenGivenBack) {
  if (run("xmodmap -pke") != 0) GTEST_SKIP() << "no xmodmap";
  auto bound = [&](const char* keysym) {
    return run(std::string("xmodmap -pke | grep -qw ") + keysym) == 0;
  };
  auto count = [&](const char* keysym) {
    return run(std::string("test $(xmodmap -pke | grep -cw ") + keysym + ") -eq 1");
  };
  {
    auto first = desktop_->create_input();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE((*first)->type_text("✓"));
  }
  EXPECT_TRUE(bound("U2713"));  // not yet given back
  {
    auto second = desktop_->create_input();
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE((*second)->type_text("✓→"));
  }
  EXPECT_EQ(count("U2713"), 0);  // one key, reused
  EXPECT_TRUE(bound("U2192"));
  for (int i = 0; i < 300 && (bound("U2713") || bound("U2192")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(bound("U2713"));
  EXPECT_FALSE(bound("U2192"));
  // Finding a key takes the lock under which the keys were given back and
  // their connection closed: the process's exit, which tears libX11 down,
  // comes after that close.
  auto last = desktop_->create_input();
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE((*last)->key_down(Key::of(NamedKey::shift)));
  EXPECT_TRUE((*last)->key_up(Key::of(NamedKey::shift)));
}
// libX11's XkbChangeTypesOfKey, wrapped to see what it is given: the calls
// that take all of a key's groups away (giving a spare key back), and those
// whose copy of the keyboard lacks the server's table of key actions, which
// libX11 1.8.12 (Debian 13) then reads through a pointer it does not check.
struct ChangeTypesOfKeySeen {
  static inline decltype(&::XkbChangeTypesOfKey) real = nullptr;
  static inline std::atomic<int> emptied{0}, without_actions{0};
  static Status call(XkbDescPtr xkb, int key, int groups, unsigned which, int* types,
                     XkbMapChangesPtr changes) {
    if (xkb->server == nullptr || xkb->server->key_acts == nullptr) ++without_actions;
    const Status status = real(xkb, key, groups, which, types, changes);
    if (groups == 0) ++emptied;
    return status;
  }
};

// A spare key is bound and given back through a whole copy of the keyboard
// (the runner crashed on Debian 13 giving one back).
TEST_F(X11DesktopTest, SpareKeysChangeAWholeCopyOfTheKeyboard) {
  auto real = x11::lib();
  ASSERT_TRUE(real) << real.error();
  // Kept to the end of the process: the keys' registry may hold the
  // connection that long.
  static const x11::Lib* wrapped = [&] {
    auto* lib = new x11::Lib(**real);
    ChangeTypesOfKeySeen::real = lib->XkbChangeTypesOfKey;
    lib->XkbChangeTypesOfKey = &ChangeTypesOfKeySeen::call;
    return lib;
  }();
  {
    auto c = x11::Connection::open(*wrapped);
    ASSERT_TRUE(c) << c.error();
    auto input = make_x11_input(*c);
    ASSERT_TRUE(input) << input.error();
    ASSERT_TRUE((*input)->type_text("☂"));  // a character no other test binds
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ChangeTypesOfKeySeen::emptied == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(ChangeTypesOfKeySeen::emptied, 0) << "the key was not given back";
  EXPECT_EQ(ChangeTypesOfKeySeen::without_actions, 0);
}

// A test process that dies takes its server along, and leaves its output
// to whoever reads it: a crash is reported as a crash, not as a hang.
TEST_F(X11DesktopTest, ServerGoesWithTheTestProcess) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::fflush(stdout);  // the child writes to its own
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    pid_t server = -1;
    start_xvfb("64x64x24", server);
    std::printf("%d\n", int(server));
    std::fflush(stdout);
    raise(SIGKILL);
  }
  close(out[1]);
  // Reads the child's output until its end or the deadline; whether it ended.
  std::string text;
  auto read_to_end = [&](std::chrono::seconds limit) {
    pollfd p{out[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[64];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) return n == 0;
      text.append(buf, size_t(n));
    }
  };
  const bool ended = read_to_end(std::chrono::seconds(10));
  close(out[0]);
  waitpid(child, nullptr, 0);
  const pid_t server = static_cast<pid_t>(std::atoi(text.c_str()));
  ASSERT_GT(server, 0) << "no server started";
  EXPECT_TRUE(ended) << "the server holds the output";
  // Gone, or a zombie not yet reaped by whoever inherited it.
  auto running = [&] {
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z";
  };
  for (int i = 0; i < 250 && running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(running()) << "the server outlived the test process";
  if (running()) kill(server, SIGKILL);
}

// More distinct characters than the server has spare keys: each call types
// what the free keys allow and says how long until more are free, never
// failing; only a server whose every spare key someone else has taken
// fails the text.
TEST_F(X11DesktopTest, TextBeyondTheSpareKeysIsTypedInBatches) {
  if (run("xmodmap -pke") != 0) GTEST_SKIP() << "no xmodmap";
  std::string text;
  for (char32_t c = 0x410; c < 0x460; ++c) {  // 80 Cyrillic letters, two bytes each
    text += static_cast<char>(0xc0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3f));
  }
  auto input = desktop_->create_input();
  ASSERT_TRUE(input) << input.error();
  size_t typed = 0;
  int calls = 0;
  while (typed < text.size() && calls < 100) {
    auto done = (*input)->type_text(std::string_view(text).substr(typed));
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->bytes > 0 || done->resume_after.count() > 0);
    EXPECT_LE(done->resume_after, std::chrono::milliseconds(500));
    typed += done->bytes;
    ++calls;
    std::this_thread::sleep_for(done->resume_after);
  }
  EXPECT_EQ(typed, text.size());
  EXPECT_GE(calls, 3);  // 19 spare keys on Xvfb

  const std::string take =
      "xmodmap -pke | awk '$4 == \"\" || $4 ~ /^U[0-9A-F]/ {print \"keycode \" $2 \" = F35\"}' | "
      "xmodmap -";
  ASSERT_EQ(run(take), 0);
  EXPECT_EQ(error_of((*input)->type_text("✓")),
            "type text: the X server has no spare key to bind a character to");
  ASSERT_EQ(run("xmodmap -pke | awk '$4 == \"F35\" {print \"keycode \" $2 \" =\"}' | xmodmap -"),
            0);
  EXPECT_TRUE((*input)->type_text("✓"));
}

TEST_F(X11DesktopTest, WithoutWindowManagerNothingIsActive) {
  auto reader = desktop_->accessibility();
  auto root = reader->system_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ((*root)->element(Attribute::focused_application), nullptr);
  EXPECT_EQ((*root)->element(Attribute::focused_ui_element), nullptr);
  EXPECT_EQ(reader->workspace_frontmost_app(), std::nullopt);
  EXPECT_TRUE(reader->is_desktop_shell(WorkspaceApp{}));
  EXPECT_EQ(reader->process_name(getpid()), "platform_tests");
}

// The X server going away fails the calls in progress; it does not end the
// process (Xlib's default), and the next capture connects afresh. Once the
// server is gone nothing may take its display number, or the fresh
// connection would reach that other server: a server started without a
// number (every other test's, and other test runs' on this machine) takes
// the lowest free one, so this one asks for a number far above those.
TEST(X11Desktop, LosingTheServerFailsCallsWithoutEndingTheProcess) {
  pid_t pid = -1;
  std::string display;
  for (int i = 0; i < 20 && display.empty() && have("Xvfb"); ++i) {
    display = start_xvfb("320x200x24", pid, 20000 + (getpid() * 31 + i * 997) % 30000);
  }
  if (display.empty()) GTEST_SKIP() << "no Xvfb";
  ScopedEnv env("DISPLAY", display.c_str());
  auto desktop = make_desktop_platform();
  auto input = desktop->create_input();
  ASSERT_TRUE(input) << input.error();
  auto displays = desktop->list_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_TRUE(desktop->capture_display(displays->front()));  // keeps a segment and connection
  stop_xvfb(pid);
  const std::string lost = ": lost the connection to the X server";
  EXPECT_EQ(error_of((*input)->pointer_position()), "read pointer position" + lost);
  EXPECT_EQ(error_of((*input)->move_pointer({1, 1}, 1, 1)), "move pointer" + lost);
  EXPECT_THAT(error_of((*input)->type_text("a")), testing::EndsWith(lost));
  EXPECT_EQ(error_of(desktop->capture_display(displays->front())),
            "cannot open display " + display);
  EXPECT_EQ(error_of(desktop->list_displays()), "cannot open display " + display);
}

// An X server, on the abstract socket of display `number`, that accepts one
// client, completes the connection set-up, answers `answered` requests as
// "no such extension" and then hangs up: a server going away while
// XOpenDisplay still runs its own requests.
class ServerThatHangsUp {
 public:
  ServerThatHangsUp(int number, int answered) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(addr.sun_path + 1, path.data(), path.size());  // abstract: sun_path[0] is 0
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 1) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this, answered] { serve(answered); });
  }
  ~ServerThatHangsUp() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // wakes an accept no client answered
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  bool listening() const { return listener_ >= 0; }

 private:
  template <class T>
  static void put(std::vector<uint8_t>& out, T value) {  // little-endian, as the client asks
    for (size_t i = 0; i < sizeof value; ++i) out.push_back(uint8_t(uint64_t(value) >> (8 * i)));
  }

  void serve(int answered) {
    const int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    uint8_t setup[12];
    if (recv(c, setup, sizeof setup, MSG_WAITALL) == 12) {
      auto padded = [](unsigned n) { return (n + 3) & ~3u; };
      const size_t auth = padded(setup[6] | setup[7] << 8) + padded(setup[8] | setup[9] << 8);
      std::vector<uint8_t> skip(auth);
      if (auth > 0) recv(c, skip.data(), auth, MSG_WAITALL);
      std::vector<uint8_t> body;
      put<uint32_t>(body, 1), put<uint32_t>(body, 0x200000), put<uint32_t>(body, 0x1fffff);
      put<uint32_t>(body, 0), put<uint16_t>(body, 4), put<uint16_t>(body, 65535);
      for (uint8_t b : {1, 1, 0, 0, 32, 32, 8, 255, 0, 0, 0, 0}) body.push_back(b);
      for (char ch : std::string("fake")) body.push_back(uint8_t(ch));
      for (uint8_t b : {24, 32, 32, 0, 0, 0, 0, 0}) body.push_back(b);  // one pixmap format
      put<uint32_t>(body, 0x100), put<uint32_t>(body, 0x20);            // root window, colormap
      put<uint32_t>(body, 0xffffff), put<uint32_t>(body, 0), put<uint32_t>(body, 0);
      for (uint16_t v : {320, 200, 80, 50, 1, 1}) put<uint16_t>(body, v);
      put<uint32_t>(body, 0x21);
      for (uint8_t b : {0, 0, 24, 1, 24, 0}) body.push_back(b);  // one depth with one visual
      put<uint16_t>(body, 1), put<uint32_t>(body, 0), put<uint32_t>(body, 0x21);
      body.push_back(4), body.push_back(8), put<uint16_t>(body, 256);
      put<uint32_t>(body, 0xff0000), put<uint32_t>(body, 0xff00), put<uint32_t>(body, 0xff);
      put<uint32_t>(body, 0);
      std::vector<uint8_t> reply{1, 0};
      put<uint16_t>(reply, 11), put<uint16_t>(reply, 0), put<uint16_t>(reply, body.size() / 4);
      reply.insert(reply.end(), body.begin(), body.end());
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      for (int sequence = 1; sequence <= answered; ++sequence) {
        uint8_t request[4096];
        if (recv(c, request, sizeof request, 0) <= 0) break;
        std::vector<uint8_t> answer{1, 0};  // QueryExtension: not present
        put<uint16_t>(answer, sequence);
        answer.resize(32);
        send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      uint8_t request[4096];
      recv(c, request, sizeof request, 0);
    }
    close(c);
  }

  int listener_ = -1;
  std::thread thread_;
};

// Before XOpenDisplay returns, no handler of the display's own can keep a
// lost server from ending the process; such an open fails like any other,
// whether the server went before the display was whole or after. Each case
// runs in a child that ends without the leak check: a server gone before
// the display was whole leaves the GC that XCreateGC was making, out of
// anyone's reach.
TEST(X11Desktop, ServerLostWhileConnectingFailsTheCall) {
  for (int answered : {0, 1}) {
    SCOPED_TRACE(answered);
    int number = 20000 + (getpid() * 31 + answered * 997) % 30000;
    std::optional<ServerThatHangsUp> server;
    for (int i = 0; i < 20; ++i, ++number) {
      server.emplace(number, answered);
      if (server->listening()) break;
    }
    ASSERT_TRUE(server->listening());
    const std::string display = ":" + std::to_string(number);
    ScopedEnv env("DISPLAY", display.c_str());
    EXPECT_EXIT(
        {
          const std::string error = error_of(make_desktop_platform()->list_displays());
          std::fprintf(stderr, "%s\n", error.c_str());
          _exit(0);
        },
        testing::ExitedWithCode(0), "^cannot open display " + display + "\n$");
  }
}

}  // namespace
}  // namespace tovra
