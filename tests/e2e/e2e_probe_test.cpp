// SPDX-License-Identifier: MIT
// sessionrun --probe against each kind of far end: hostsim on a
// pseudo-terminal, hostsim --listen through telnet:// and tcp://, hostsim
// --listen --raw through telnet://, ser2net's RFC 2217 accepter, a scripted
// RFC 2217 server that refuses or ignores what it is asked, and a
// pseudo-terminal with no modem behind it. Each finding is asserted, the
// modem is never dialled, and no session file is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"
#include "tests/support/program_start.h"
#include "tests/support/required_tool.h"
#include "tests/support/scratch_dir.h"

namespace {

using testsupport::read_file;

struct Probe {
  int exit_code = -1;
  std::string out, err;
};

class LineProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::make_temp_dir("sr-probe");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    for (const pid_t pid : children_) {
      kill(pid, SIGTERM);
      testsupport::wait_exit_code(pid);
    }
    if (HasFailure()) {
      std::printf("probe directory kept: %s\n", dir_.c_str());
    } else {
      std::filesystem::remove_all(dir_);
    }
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Starts a program in the directory; `out`: its standard output's file.
  pid_t start(std::vector<std::string> words, const std::string& out) {
    testsupport::ProgramStreams streams;
    streams.out = path(out);
    streams.err = path(out + ".err");
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_};
    argv.insert(argv.end(), words.begin(), words.end());
    const pid_t pid = testsupport::start_program(argv, streams);
    children_.push_back(pid);
    return pid;
  }

  // hostsim --listen on a loopback port ("" or "--raw"): its port.
  uint16_t listen_hostsim(const char* raw) {
    std::vector<std::string> words{HOSTSIM_PATH, "--listen", "127.0.0.1:0", "-l", "hostsim.log"};
    if (*raw != 0) words.push_back(raw);
    const std::string out = "hostsim" + std::to_string(++listeners_) + ".out";
    start(words, out);
    for (int i = 0; i < 100; ++i) {
      const std::string line = read_file(path(out));
      const std::size_t colon = line.rfind(':');
      if (line.find('\n') != std::string::npos && colon != std::string::npos) {
        return static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
      }
      usleep(50'000);
    }
    ADD_FAILURE() << "hostsim did not listen";
    return 0;
  }

  // hostsim's modem on a pseudo-terminal linked as `link` in the directory.
  std::string pty_hostsim(const std::string& link) {
    std::vector<std::string> words{HOSTSIM_PATH, "--once", "-d", ".", "-l", "hostsim.log"};
    if (link == "COM1") words.insert(words.end(), {"-p", "1"});
    start(words, "hostsim.out");
    char target[256] = {};
    for (int i = 0; i < 100 && readlink(path(link).c_str(), target, sizeof target - 1) <= 0; ++i)
      usleep(50'000);
    return target;
  }

  void link_com2(const std::string& target) {
    unlink(path("COM2").c_str());
    ASSERT_EQ(symlink(target.c_str(), path("COM2").c_str()), 0) << std::strerror(errno);
  }

  Probe probe() {
    const pid_t pid = start({SESSIONRUN_PATH, "--probe", "2", "2400"}, "probe.out");
    children_.pop_back();
    Probe p;
    p.exit_code = testsupport::wait_exit_code(pid);
    p.out = read_file(path("probe.out"));
    p.err = read_file(path("probe.out.err"));
    EXPECT_FALSE(testsupport::file_exists(path("script.res")));
    EXPECT_FALSE(testsupport::file_exists(path("Session.TMP")));
    return p;
  }

  std::string dir_;
  std::vector<pid_t> children_;
  int listeners_ = 0;
};

// Each of `pieces` is in `out`, in this order.
void expect_lines(const std::string& out, const std::vector<std::string>& pieces) {
  std::size_t at = 0;
  for (const std::string& piece : pieces) {
    const std::size_t found = out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << piece << "\" in order in:\n" << out;
    at = found + piece.size();
  }
}

const char* const kModemOk = "modem: answers AT<0D> with OK in ";

TEST_F(LineProbe, HostsimOnAPseudoTerminal) {
  link_com2(pty_hostsim("COM1"));
  const Probe p = probe();
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  expect_lines(p.out, {"line: COM2 -> /dev/pts/", ", a terminal device\n",
                       "settings: 2400 bit/s 8N1, no flow control, as set\n",
                       "modem lines: none (a pseudo-terminal); carrier counts as present\n",
                       kModemOk, ": AT<0D><0D><0A>OK<0D><0A>\n"});
  EXPECT_EQ(p.err, "");
  const std::string log = read_file(path("hostsim.log"));
  EXPECT_NE(log.find("< AT\\r"), std::string::npos) << log;
  EXPECT_EQ(log.find("ATD"), std::string::npos) << log;
}

// The device is taken as a session takes it: one another live program has
// locked is refused, and the probe's own lock goes with it.
TEST_F(LineProbe, ALockedDeviceIsRefusedAsForASession) {
  const std::string pts = pty_hostsim("COM1");
  ASSERT_EQ(pts.rfind("/dev/", 0), 0u) << pts;
  link_com2(pts);
  std::string name = pts.substr(5);
  for (char& c : name) c = c == '/' ? '_' : c;
  const std::string lock = "/var/lock/LCK.." + name;
  const pid_t holder = start({"sleep", "30"}, "sleep.out");
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(holder));
  testsupport::write_file(lock, text);
  const Probe refused = probe();
  unlink(lock.c_str());
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("in use by process " + std::to_string(holder)), std::string::npos)
      << refused.err;
  const Probe taken = probe();
  EXPECT_EQ(taken.exit_code, 0) << taken.out << taken.err;
  EXPECT_FALSE(testsupport::file_exists(lock)) << "the probe's own lock is removed";
}

TEST_F(LineProbe, HostsimListeningThroughEachLinkKind) {
  struct Case {
    const char* listener;  // "" telnet, "--raw" plain TCP
    const char* scheme;
    int exit_code;
    std::vector<std::string> lines;  // with HOST:PORT for the address
  };
  const std::vector<Case> cases = {
      {"",
       "telnet",
       0,
       {"connected: to 127.0.0.1 in ", "telnet: we do BINARY, SGA; the far end does BINARY, SGA\n",
        "link kind: fits (the far end negotiates telnet)\n", kModemOk}},
      {"",
       "tcp",
       1,
       {"link kind: the far end speaks telnet; link it as telnet://HOST:PORT\n", kModemOk}},
      {"--raw",
       "telnet",
       1,
       {"telnet: we do nothing (BINARY unanswered, SGA unanswered); the far end does nothing "
        "(BINARY unanswered, SGA unanswered)\n",
        "link kind: the far end does not answer telnet negotiation; link it as tcp://HOST:PORT\n"}},
  };
  for (const Case& k : cases) {
    const uint16_t port = listen_hostsim(k.listener);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string url = std::string(k.scheme) + "://" + host;
    SCOPED_TRACE(url + " " + k.listener);
    link_com2(url);
    const Probe p = probe();
    EXPECT_EQ(p.exit_code, k.exit_code) << p.out << p.err;
    std::vector<std::string> lines{"line: COM2 -> " + url + "\n"};
    for (std::string line : k.lines) {
      if (const std::size_t at = line.find("HOST:PORT"); at != std::string::npos)
        line.replace(at, 9, host);
      lines.push_back(line);
    }
    expect_lines(p.out, lines);
    EXPECT_EQ(p.err, "") << "the probe says it on standard output only";
    const std::string log = read_file(path("hostsim.log"));
    EXPECT_EQ(log.find("ATD"), std::string::npos) << log;
    for (const pid_t pid : children_) {
      kill(pid, SIGTERM);
      testsupport::wait_exit_code(pid);
    }
    children_.clear();
  }
}

TEST_F(LineProbe, Ser2netRfc2217Accepter) {
  ASSERT_TRUE(testsupport::tool_installed("ser2net"));
  const std::string pts = pty_hostsim("COM1");
  ASSERT_FALSE(pts.empty());
  const uint16_t port = testsupport::free_port();
  testsupport::write_file(path("ser2net.yaml"),
                          "connection: &line\n  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                              std::to_string(port) +
                              "\n  enable: on\n  options:\n    kickolduser: true\n"
                              "  connector: serialdev," +
                              pts + ",2400n81,local\n");
  start({"/usr/sbin/ser2net", "-n", "-c", "ser2net.yaml", "-P", "ser2net.pid"}, "ser2net.out");
  for (int i = 0; i < 100 && !testsupport::listening(port); ++i) usleep(50'000);
  link_com2("rfc2217://127.0.0.1:" + std::to_string(port));
  const Probe p = probe();
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  expect_lines(
      p.out, {"telnet: we do BINARY, SGA, COM-PORT; the far end does BINARY, SGA",
              "link kind: fits (the far end negotiates telnet)\n",
              "com-port speed 2400: accepted\n", "com-port data bits 8: accepted\n",
              "com-port parity none: accepted\n", "com-port stop bits 1: accepted\n",
              "com-port purge: acknowledged\n", "com-port modem state: reported, DCD ", kModemOk});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(read_file(path("hostsim.log")).find("ATD"), std::string::npos);
}

// A server in a thread: takes COM-PORT-OPTION, then answers the settings
// as `answers` says, and "OK" to AT.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<std::string(const std::string&)> answers)
      : answers_(std::move(answers)) {
    listen_fd_ = testsupport::listen_loopback(port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    shutdown(listen_fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port = 0;

 private:
  void serve() {
    const int fd = accept(listen_fd_.get(), nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    bool greeted = false;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      std::string reply;
      if (!greeted && got.find("\xFF\xFB\x2C") != std::string::npos) {
        greeted = true;  // DO BINARY, WILL BINARY, DO SGA, WILL SGA, DO COM-PORT
        reply += std::string("\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD\x03\xFF\xFB\x03\xFF\xFD\x2C", 15);
      }
      reply += answers_(got);
      if (got.find("AT\r") != std::string::npos) {
        reply += "AT\r\r\nOK\r\n";
        got.erase(got.find("AT\r"), 3);
      }
      if (!reply.empty() && write(fd, reply.data(), reply.size()) < 0) break;
    }
    close(fd);
  }
  std::function<std::string(const std::string&)> answers_;
  testsupport::OwnedFd listen_fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// IAC SB COM-PORT body IAC SE.
std::string sb(std::initializer_list<int> body) {
  std::string s("\xFF\xFA\x2C", 3);
  for (const int b : body) s.push_back(static_cast<char>(b));
  return s + "\xFF\xF0";
}

// Answers each setting request once it has come whole (its IAC SE).
std::string answer_once(std::string& got, const std::string& request, const std::string& reply) {
  const std::size_t at = got.find(request);
  if (at == std::string::npos) return "";
  got.erase(at, request.size());
  return reply;
}

TEST_F(LineProbe, ScriptedRfc2217ServerThatRefusesOrIgnores) {
  // The speed refused: the port is refused as a session's would be.
  {
    ScriptedServer server([](const std::string& got) {
      std::string g = got;
      return answer_once(g, sb({1, 0, 0, 9, 96}), sb({101, 0, 0, 0x25, 0x80}));
    });
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port);
    link_com2(url);
    const Probe p = probe();
    EXPECT_EQ(p.exit_code, 7) << p.out << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "sessionrun: serial port " + url +
                         ": the server refused the speed 2400 (it runs at 9600)\n");
  }
  // The speed taken; the parity kept, DTR kept off, the purge ignored, and
  // no modem state ever.
  ScriptedServer server([](const std::string& got) {
    static std::string seen;
    seen = got;
    std::string r;
    r += answer_once(seen, sb({1, 0, 0, 9, 96}), sb({101, 0, 0, 9, 96}));
    r += answer_once(seen, sb({2, 8}), sb({102, 8}));
    r += answer_once(seen, sb({3, 1}), sb({103, 3}));
    r += answer_once(seen, sb({4, 1}), sb({104, 1}));
    r += answer_once(seen, sb({5, 8}), sb({105, 9}));
    r += answer_once(seen, sb({5, 11}), sb({105, 11}));
    return r;
  });
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port);
  link_com2(url);
  const Probe p = probe();
  EXPECT_EQ(p.exit_code, 1) << p.out << p.err;
  expect_lines(p.out,
               {"com-port speed 2400: accepted\n", "com-port data bits 8: accepted\n",
                "com-port parity none: the server kept even\n", "com-port stop bits 1: accepted\n",
                "com-port DTR on: the server kept DTR off\n", "com-port RTS on: accepted\n",
                "com-port purge: never acknowledged\n",
                "com-port modem state: never reported; carrier counts as present while "
                "connected\n",
                kModemOk});
  EXPECT_EQ(p.err, "");
}

TEST_F(LineProbe, PseudoTerminalWithNoModem) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  termios t{};
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  link_com2(ptsname(master));
  const Probe p = probe();
  close(master);
  EXPECT_EQ(p.exit_code, 1) << p.out << p.err;
  expect_lines(p.out,
               {"line: COM2 -> /dev/pts/", "modem: nothing came back within 2 s of AT<0D>\n"});
  EXPECT_EQ(p.err, "");
}

}  // namespace
