// SPDX-License-Identifier: MIT
// The real sessionrun program and its directory: one session at a time
// there, whatever the line, and the reason a port was refused in the trace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/program_start.h"
#include "tests/support/pty_fixture.h"
#include "tests/support/scratch_dir.h"

namespace {

using testsupport::read_file;
using testsupport::wait_exit_code;
using testsupport::write_file;

const std::vector<std::string> kFrontEnd = {"1", "2400", "2", "1", "x", "y", "First", "Last"};

// Starts sessionrun in the current directory, its standard output and
// error to `out` and `err` (paths outside the directory).
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<std::string> words{SESSIONRUN_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  testsupport::ProgramStreams streams;
  streams.out = out;
  streams.err = err;
  return testsupport::start_program(words, streams);
}

// A listening socket on loopback: the far end of a tcp:// line, whose
// connections the kernel takes without an accept.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Listener() { close(fd); }
};

// Every name of the directory with its content (a link: where it leads).
std::map<std::string, std::string> snapshot(const testsupport::ScratchDir& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : dir.names()) {
    char target[256] = {};
    const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
    files[name] = n >= 0 ? "-> " + std::string(target) : read_file(name);
  }
  return files;
}

// A second session in the directory of a running one is refused at once,
// with exit 3 and one line, and writes nothing; a first one that was killed
// leaves no lock behind.
TEST(SessionDirectory, OneSessionAtATimeWhateverTheLine) {
  for (const char* line : {"pty", "tcp"}) {
    SCOPED_TRACE(line);
    testsupport::ScratchDir dir;
    ptytest::Pty pty;
    Listener far;
    ASSERT_GT(far.port, 0);
    const std::string target = std::string(line) == "pty"
                                   ? pty.slave_path()
                                   : "tcp://127.0.0.1:" + std::to_string(far.port);
    ASSERT_EQ(symlink(target.c_str(), "COM2"), 0);
    write_file("script.bed", "p 100\n");
    const std::string out = dir.path() + ".out", err = dir.path() + ".err";
    const pid_t first = spawn(kFrontEnd, out + "1", err + "1");
    const double until = ptytest::wall_seconds() + 20;
    while (!testsupport::file_exists("Session.TMP") && ptytest::wall_seconds() < until)
      usleep(10000);
    ASSERT_TRUE(testsupport::file_exists("Session.TMP")) << read_file(err + "1");

    const auto before = snapshot(dir);
    std::vector<std::string> args{"--trace", "second.trace"};
    args.insert(args.end(), kFrontEnd.begin(), kFrontEnd.end());
    EXPECT_EQ(wait_exit_code(spawn(args, out + "2", err + "2")), 3);
    const std::string said = read_file(err + "2");
    EXPECT_EQ(said, "sessionrun: another session is running in " + dir.path() + "\n");
    EXPECT_EQ(read_file(out + "2"), "");
    EXPECT_EQ(snapshot(dir), before);

    kill(first, SIGKILL);
    EXPECT_EQ(wait_exit_code(first), 1000 + SIGKILL);
    // The lock is free again: a start goes on to read its arguments.
    EXPECT_EQ(wait_exit_code(spawn({"1"}, out + "3", err + "3")), 1);
    EXPECT_TRUE(read_file(err + "3").starts_with("sessionrun: too few arguments"))
        << read_file(err + "3");
    for (const std::string& f : {out, err}) {
      for (const char* k : {"1", "2", "3"}) unlink((f + k).c_str());
    }
  }
}

// Why the port could not be had is in the trace, as on standard error.
TEST(SessionDirectory, ThePortsRefusalIsInTheTrace) {
  Listener closed;
  const std::string url = "tcp://127.0.0.1:" + std::to_string(closed.port);
  close(closed.fd);  // nothing listens there now
  closed.fd = -1;
  struct Case {
    std::string link;
    std::string entry;
  };
  const Case cases[] = {
      {"no-such-device",
       " refused serial port COM2 -> no-such-device: No such file or directory\n"},
      {url, " refused serial port " + url + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    testsupport::ScratchDir dir;
    ASSERT_EQ(symlink(c.link.c_str(), "COM2"), 0);
    write_file("script.bed", "");
    std::vector<std::string> args{"--trace", dir.path() + ".trace"};
    args.insert(args.end(), kFrontEnd.begin(), kFrontEnd.end());
    const std::string out = dir.path() + ".out", err = dir.path() + ".err";
    EXPECT_EQ(wait_exit_code(spawn(args, out, err)), 3);
    const std::string t = read_file(dir.path() + ".trace");
    EXPECT_NE(t.find(c.entry), std::string::npos) << t << read_file(err);
    EXPECT_NE(t.find(" end exit code 3\n"), std::string::npos) << t;
    for (const std::string& f : {out, err, dir.path() + ".trace"}) unlink(f.c_str());
  }
}

}  // namespace
