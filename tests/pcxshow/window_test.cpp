// SPDX-License-Identifier: MIT
// The program in a real window: each test starts its own Xvfb on a display
// number the server picks, runs pcxshow there, looks at the window through
// xwd and types with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/pcxshow/pcx_fixture.h"
#include "tests/support/required_tool.h"

// Last: its macros (None, True, Status...) would clash with the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The environment of this process without any display, plus `extra`. In a
// sanitizer build the children do not check for leaks: the display libraries
// (X11, D-Bus) keep allocations to the end of the process. The viewer's own
// code is leak-checked in process by the other tests.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("SDL_VIDEODRIVER=", 0) == 0) {
      continue;
    }
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = entry + ":detect_leaks=0";
      continue;
    }
    env.push_back(entry);
  }
  env.push_back(asan);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A child process, killed if the test leaves before it ends.
struct Child {
  pid_t pid = -1;
  std::optional<int> status;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit code, or -1 (signal) / -2 (still running after `limit`).
  int wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status) {
      int s = 0;
      if (::waitpid(pid, &s, WNOHANG) == pid) {
        status = s;
        break;
      }
      if (Clock::now() > deadline) return -2;
      std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
};

// Starts argv with the environment; standard output and error go to files,
// and `fd3` (if not -1) becomes the child's descriptor 3.
bool spawn(Child& child, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const char* out_file, const char* err_file, int fd3 = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args, e = env;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A PPM as xwdtopnm writes it: white, black or anything else per pixel.
struct Shot {
  int32_t width = 0, height = 0;
  std::vector<int8_t> level;  // 1 white, 0 black, -1 other
};

std::optional<Shot> parse_ppm(const std::string& ppm) {
  Shot shot;
  int maxval = 0, used = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &shot.width, &shot.height, &maxval, &used) != 3) {
    return std::nullopt;
  }
  const size_t bytes = maxval > 255 ? 2 : 1;
  size_t at = static_cast<size_t>(used) + 1;
  if (ppm.size() <
      at + static_cast<size_t>(shot.width) * static_cast<size_t>(shot.height) * 3 * bytes)
    return std::nullopt;
  for (int32_t i = 0; i < shot.width * shot.height; ++i) {
    int channels[3];
    for (int& ch : channels) {
      ch = static_cast<unsigned char>(ppm[at]);
      if (bytes == 2) ch = ch * 256 + static_cast<unsigned char>(ppm[at + 1]);
      at += bytes;
    }
    const bool white = channels[0] == maxval && channels[1] == maxval && channels[2] == maxval;
    const bool black = channels[0] == 0 && channels[1] == 0 && channels[2] == 0;
    shot.level.push_back(white ? 1 : black ? 0 : -1);
  }
  return shot;
}

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xwd", "xwdtopnm"}) {
      ASSERT_TRUE(testsupport::tool_installed(tool));
    }
    // The server picks a free display number and writes it to descriptor 3.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const bool started = spawn(
        xvfb_,
        {"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"},
        child_environment({}), "/dev/null", "xvfb.log", pipe_fds[1]);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(started);
    std::string number;
    pollfd p{pipe_fds[0], POLLIN, 0};
    const auto deadline = Clock::now() + 15s;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      if (::poll(&p, 1, 100) > 0) {
        char c;
        if (::read(pipe_fds[0], &c, 1) != 1) break;
        number.push_back(c);
      }
    }
    ::close(pipe_fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos)
        << "Xvfb did not start: " << pcxtest::read_file("xvfb.log");
    display_ = std::string(":").append(number, 0, number.find('\n'));
    ::setenv("DISPLAY", display_.c_str(), 1);
  }

  void TearDown() override {
    if (xvfb_.pid > 0 && !xvfb_.status) {
      ::kill(xvfb_.pid, SIGTERM);
      if (xvfb_.wait_exit(5s) == -2) ::kill(xvfb_.pid, SIGKILL);
    }
    ::unsetenv("DISPLAY");
  }

  // Starts the viewer on the image and waits for its window.
  void start_viewer(const pcxtest::Image& image) {
    pcxtest::write_file("view.pcx", pcxtest::encode_pcx(image));
    ASSERT_TRUE(spawn(viewer_, {PCXSHOW_PROGRAM, "view.pcx"},
                      child_environment({"DISPLAY=" + display_}), "out.txt", "err.txt"));
    const auto deadline = Clock::now() + 15s;
    while (window_.empty() && Clock::now() < deadline) {
      const std::string found =
          run_output("xdotool search --name '^pcxshow - view\\.pcx$' 2>/dev/null");
      window_ = found.substr(0, found.find('\n'));
      if (window_.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(window_.empty()) << "no window; stderr: " << pcxtest::read_file("err.txt");
    run_output("xdotool windowfocus --sync " + window_ + " 2>/dev/null");
  }

  // Waits until the window shows the image with its view at (vx, vy). The
  // shot is of the root window, whose 24-bit pixels read the same whatever
  // visual the window itself has.
  void expect_view(const pcxtest::Image& image, int32_t vx, int32_t vy) {
    int32_t wrong = -1;
    std::string seen = "nothing";
    const auto deadline = Clock::now() + 10s;
    while (wrong != 0 && Clock::now() < deadline) {
      int wx = -1, wy = -1, ww = 0, wh = 0;
      const std::string geometry =
          run_output("xdotool getwindowgeometry --shell " + window_ + " 2>/dev/null");
      for (const char* field : {"X=", "Y=", "WIDTH=", "HEIGHT="}) {
        const size_t at = geometry.find(std::string("\n") + field);
        const int value = at == std::string::npos
                              ? -1
                              : std::atoi(geometry.c_str() + at + 1 + std::strlen(field));
        (field[0] == 'X' ? wx : field[0] == 'Y' ? wy : field[0] == 'W' ? ww : wh) = value;
      }
      const auto shot =
          parse_ppm(run_output("xwd -silent -root 2>/dev/null | xwdtopnm 2>/dev/null"));
      if (shot && ww == 640 && wh == 480 && wx >= 0 && wy >= 0 && wx + 640 <= shot->width &&
          wy + 480 <= shot->height) {
        wrong = 0;
        for (int32_t y = 0; y < 480; ++y) {
          for (int32_t x = 0; x < 640; ++x) {
            if (shot->level[static_cast<size_t>((wy + y) * shot->width + wx + x)] !=
                image.at(vx + x, vy + y))
              ++wrong;
          }
        }
        seen = std::to_string(wrong) + " wrong pixels";
      } else {
        seen = "a window of " + std::to_string(ww) + "x" + std::to_string(wh) + " at " +
               std::to_string(wx) + "," + std::to_string(wy);
      }
      if (wrong != 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(wrong, 0) << "view (" << vx << ", " << vy << "): " << seen;
  }

  void key(const std::string& name) {
    run_output("xdotool key --clearmodifiers " + name + " 2>/dev/null");
  }

  void expect_clean_exit() {
    EXPECT_EQ(viewer_.wait_exit(10s), 0) << pcxtest::read_file("err.txt");
    EXPECT_EQ(pcxtest::read_file("out.txt"), "");
  }

  // A viewer whose display went away ends by itself: with 0, or with 1 and
  // one line on standard error; never by a signal (an abort, a core).
  void expect_end_without_display() {
    const int code = viewer_.wait_exit(10s);
    ASSERT_NE(code, -2) << "still running";
    ASSERT_TRUE(viewer_.status && WIFEXITED(*viewer_.status))
        << "ended by signal " << WTERMSIG(*viewer_.status)
        << "; stderr: " << pcxtest::read_file("err.txt");
    EXPECT_TRUE(code == 0 || code == 1) << code;
    const std::string err = pcxtest::read_file("err.txt");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), code == 1 ? 1 : 0) << err;
    EXPECT_EQ(pcxtest::read_file("out.txt"), "");
  }

  pcxtest::ScratchDir dir_;
  Child xvfb_, viewer_;
  std::string display_, window_;
};

TEST_F(RealWindow, ShowsTheTopLeftAndMovesWithTheKeys) {
  const pcxtest::Image image = pcxtest::noise_image(1000, 1000, 21);
  start_viewer(image);
  expect_view(image, 0, 0);
  key("Down");
  expect_view(image, 0, 128);
  key("End");
  expect_view(image, 360, 128);
  key("ctrl+Home");
  expect_view(image, 0, 0);
  key("plus");  // a character typed with Shift on most layouts
  key("Right");
  expect_view(image, 64, 0);
  key("Return");
  expect_clean_exit();
}

TEST_F(RealWindow, EscEndsWithZero) {
  start_viewer(pcxtest::noise_image(700, 500, 3));
  key("Escape");
  expect_clean_exit();
}

TEST_F(RealWindow, ClosingTheWindowActsAsEsc) {
  start_viewer(pcxtest::noise_image(700, 500, 3));
  // What a window manager sends when the user closes the window.
  Display* x = XOpenDisplay(display_.c_str());
  ASSERT_NE(x, nullptr);
  const Window id = std::strtoul(window_.c_str(), nullptr, 10);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, id, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
  expect_clean_exit();
}

TEST_F(RealWindow, AServerThatDiesEndsTheViewer) {
  start_viewer(pcxtest::noise_image(700, 500, 3));
  ::kill(xvfb_.pid, SIGKILL);
  EXPECT_EQ(xvfb_.wait_exit(5s), -1);
  expect_end_without_display();
}

TEST_F(RealWindow, AKilledConnectionEndsTheViewer) {
  start_viewer(pcxtest::noise_image(700, 500, 3));
  run_output("xdotool windowkill " + window_ + " 2>/dev/null");  // as xkill does
  expect_end_without_display();
}

// Another client destroys the window (XDestroyWindow): the view ends as
// with Esc, the X protocol errors that follow handled, not left to Xlib.
TEST_F(RealWindow, ADestroyedWindowEndsTheViewerLikeEsc) {
  start_viewer(pcxtest::noise_image(700, 500, 3));
  run_output("xdotool windowclose " + window_ + " 2>/dev/null");
  expect_clean_exit();
}

// No display: no window is tried, exit code 1 at once, one line of reason.
TEST(NoDisplay, EndsAtOnceWithOne) {
  pcxtest::ScratchDir dir;
  pcxtest::write_file("view.pcx", pcxtest::encode_pcx(pcxtest::noise_image(100, 100, 1)));
  struct Case {
    std::vector<std::string> env;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {{"DISPLAY=:4093"}, "no X11 or Wayland display answers"},
      {{"SDL_VIDEODRIVER=dummy"}, "SDL found no X11 or Wayland display to use"},
      {{"SDL_VIDEODRIVER=offscreen"}, "SDL found no X11 or Wayland display to use"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "no display" : c.env[0]);
    Child viewer;
    const auto start = Clock::now();
    ASSERT_TRUE(spawn(viewer, {PCXSHOW_PROGRAM, "view.pcx"}, child_environment(c.env), "out.txt",
                      "err.txt"));
    EXPECT_EQ(viewer.wait_exit(10s), 1);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(pcxtest::read_file("out.txt"), "");
    EXPECT_EQ(pcxtest::read_file("err.txt"),
              std::string("pcxshow: no graphics display to show the image on: ") + c.reason + "\n");
  }
}

}  // namespace
