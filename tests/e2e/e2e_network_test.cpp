// SPDX-License-Identifier: MIT
// Whole sessions of sessionrun with COM2 linked to a URL: RFC 2217, telnet
// and plain TCP through ser2net to hostsim's pseudo-terminal (hostsim runs
// lrzsz for the transfers behind it), and telnet and TCP straight to
// hostsim --listen. The demo with its 1K download, a 1K upload byte for
// byte, and a connection dropped during the new mail.
//
// They run when sessionrun's serial port takes a URL link: a first run
// against a closed loopback port must name the URL on standard error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/loopback_port.h"
#include "tests/support/required_tool.h"
#include "tests/support/scratch_dir.h"

namespace {

using e2e::read_file;

constexpr int kSessionLimitSeconds = 110;

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Inserting a std::string writes its full size, so NUL bytes in upload contents reach the file.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

using testsupport::free_port;

// Starts `argv` in `cwd`, standard input from /dev/null, standard output and
// error to the files given (an empty name: a pipe, returned in `pipe_out`).
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
            const std::string& out_path, const std::string& err_path, int* pipe_out = nullptr) {
  int p[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of programs started later. The dup2 onto descriptor 1
  // below clears the flag for that copy, so the child still has its standard output.
  if (pipe_out != nullptr && pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    if (pipe_out != nullptr) {
      // The parent has to give up its write end; otherwise a read from the pipe would never see
      // end of file when the child exits early.
      close(p[1]);
      *pipe_out = p[0];
    }
    return pid;
  }
  const int in = open("/dev/null", O_RDONLY);
  const int out =
      pipe_out != nullptr ? p[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // An empty err_path leaves standard error shared with the test program.
  const int err =
      err_path.empty() ? -1 : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  if (err >= 0) dup2(err, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Returns the exit code, or -1 both for an end by signal and for a program killed at the limit. In
// each of these cases the process has been collected on return.
int wait_for(pid_t pid, double limit_seconds) {
  const double until = now_seconds() + limit_seconds;
  int status = 0;
  while (now_seconds() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(20'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

void stop(pid_t pid) {
  // ser2net stays at -1 on the listen paths and a failed fork gives -1 too. kill with -1 would
  // signal every process the user may signal, and with 0 the whole process group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // The program gets 5 seconds to act on SIGTERM; after that wait_for itself kills and collects
  // it.
  if (wait_for(pid, 5) < 0) kill(pid, SIGKILL);
}

// The line between sessionrun and hostsim.
enum class Path {
  rfc2217_ser2net,
  telnet_ser2net,
  tcp_ser2net,
  telnet_listen,
  tcp_listen,
  // Links of the wrong kind: tcp:// to a telnet listener, telnet:// to a raw one.
  tcp_to_telnet_listen,
  telnet_to_tcp_listen,
};

const char* path_name(Path p) {
  switch (p) {
    case Path::rfc2217_ser2net: return "rfc2217_ser2net";
    case Path::telnet_ser2net: return "telnet_ser2net";
    case Path::tcp_ser2net: return "tcp_ser2net";
    case Path::telnet_listen: return "telnet_listen";
    case Path::tcp_listen: return "tcp_listen";
    case Path::tcp_to_telnet_listen: return "tcp_to_telnet_listen";
    case Path::telnet_to_tcp_listen: return "telnet_to_tcp_listen";
  }
  return "?";
}

// Whether ser2net listens on `port` yet: from the kernel's table, since a
// probe connection would open the device and hostsim --once would take it
// for a call.
using testsupport::listening;

struct NetRun {
  std::string dir;
  int exit_code = -1;
  bool hostsim_ended = false;
  double seconds = 0;
};

NetRun run_over(Path path, const e2e::SessionSetup& setup) {
  NetRun run;
  run.dir = testsupport::make_temp_dir("sr-e2e-net");
  if (run.dir.empty()) return run;
  mkdir((run.dir + "/spool").c_str(), 0755);
  mkdir((run.dir + "/line").c_str(), 0755);
  write_file(run.dir + "/script.bed", setup.script);
  for (const auto& [name, content] : setup.files) write_file(run.dir + "/" + name, content);
  std::vector<std::string> host{HOSTSIM_PATH, "--once",          "-l", run.dir + "/hostsim.log",
                                "-u",         run.dir + "/spool"};
  if (!setup.scenario.empty()) {
    write_file(run.dir + "/scenario.txt", setup.scenario);
    host.push_back("-s");
    host.push_back(run.dir + "/scenario.txt");
  }
  const bool listen = path >= Path::telnet_listen;
  const bool raw_listener = path == Path::tcp_listen || path == Path::telnet_to_tcp_listen;
  const bool tcp_link = path == Path::tcp_listen || path == Path::tcp_to_telnet_listen;
  std::string url;
  pid_t hostsim = -1;
  pid_t ser2net = -1;
  if (listen) {
    host.insert(host.end(), {"--listen", "127.0.0.1:0"});
    if (raw_listener) host.push_back("--raw");
    int out = -1;
    hostsim = spawn(host, run.dir, "", run.dir + "/hostsim.err", &out);
    const std::string port = e2e::listened_port(out);
    if (port.empty()) {
      stop(hostsim);
      return run;
    }
    url = std::string(tcp_link ? "tcp" : "telnet") + "://127.0.0.1:" + port;
  } else {
    host.insert(host.end(), {"-d", run.dir + "/line", "-p", "1"});
    hostsim = spawn(host, run.dir, run.dir + "/hostsim.out", run.dir + "/hostsim.err");
    char pts[256] = {};
    for (int i = 0; i < 100 && readlink((run.dir + "/line/COM1").c_str(), pts, sizeof pts - 1) <= 0;
         ++i) {
      usleep(50'000);
    }
    const uint16_t port = free_port();
    const char* accepter = path == Path::rfc2217_ser2net  ? "telnet(rfc2217),"
                           : path == Path::telnet_ser2net ? "telnet,"
                                                          : "";
    write_file(run.dir + "/ser2net.yaml", std::string("connection: &line\n") +
                                              "  accepter: " + accepter + "tcp,127.0.0.1," +
                                              std::to_string(port) + "\n" +
                                              "  enable: on\n  options:\n    kickolduser: true\n" +
                                              "  connector: serialdev," + pts + ",2400n81,local\n");
    ser2net = spawn({"/usr/sbin/ser2net", "-n", "-c", run.dir + "/ser2net.yaml", "-P",
                     run.dir + "/ser2net.pid"},
                    run.dir, run.dir + "/ser2net.out", run.dir + "/ser2net.err");
    for (int i = 0; i < 100 && !listening(port); ++i) usleep(50'000);
    url = std::string(path == Path::rfc2217_ser2net  ? "rfc2217"
                      : path == Path::telnet_ser2net ? "telnet"
                                                     : "tcp") +
          "://127.0.0.1:" + std::to_string(port);
  }
  EXPECT_EQ(0, symlink(url.c_str(), (run.dir + "/COM2").c_str())) << std::strerror(errno);
  write_file(run.dir + "/COM2.link", url);
  const double start = now_seconds();
  const pid_t sessionrun = spawn(
      [&] {
        std::vector<std::string> argv{SESSIONRUN_PATH};
        argv.insert(argv.end(), setup.args.begin(), setup.args.end());
        return argv;
      }(),
      run.dir, run.dir + "/screen.txt", run.dir + "/stderr.txt");
  run.exit_code = wait_for(sessionrun, kSessionLimitSeconds);
  run.seconds = now_seconds() - start;
  run.hostsim_ended = wait_for(hostsim, 10) == 0;
  stop(ser2net);
  return run;
}

// Shared opening of the upload and new mail scripts. It ends with a line end, so the steps
// appended to it start on a line of their own.
const char* const kLogin =
    "c ATZ OK\n"
    "l ATDT5551234\n"
    "v @\n"
    "a login: demo\n"
    "a Password: garden\n"
    "l  \n";

// Every test runs once per path. run() fills run_, file() reads from its directory, and TearDown
// decides whether that directory stays.
class NetworkSession : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    // Relies on the order of Path: the three ser2net paths come first. A new path through ser2net
    // has to go before telnet_listen, or this check would skip it.
    if (GetParam() <= Path::tcp_ser2net) { ASSERT_TRUE(testsupport::tool_installed("ser2net")); }
  }
  void TearDown() override {
    // A failed test keeps its directory and prints the name, so that the logs, the screen and the
    // captured files can be examined.
    if (HasFailure()) {
      std::printf("session directory kept: %s\n", run_.dir.c_str());
    } else if (!run_.dir.empty()) {
      std::filesystem::remove_all(run_.dir);
    }
  }
  std::string file(const std::string& name) const { return read_file(run_.dir + "/" + name); }
  // A failed ASSERT leaves only this function, not the test that called it, so the checks after
  // run() are still carried out and may add failures of their own.
  void run(const e2e::SessionSetup& setup) {
    run_ = run_over(GetParam(), setup);
    ASSERT_FALSE(run_.dir.empty());
    ASSERT_EQ(run_.exit_code, 0) << "sessionrun did not end normally: " << file("stderr.txt");
    EXPECT_TRUE(run_.hostsim_ended) << "the line was not closed at the end";
  }
  NetRun run_;
};

TEST_P(NetworkSession, DemoWithItsDownload) {
  e2e::SessionSetup setup;
  setup.script = read_file(DEMO_DIR "/script.bed");
  setup.files = {{"message.txt", e2e::dos_text(read_file(DEMO_DIR "/message.txt"))}};
  run(setup);
  EXPECT_EQ(e2e::without_time_stamps(file("script.res")),
            "logger \"H:MM Online!\"\r\n"
            "Put \"mail.tmp,\" before havemail\r\n"
            "logstat \"Sent\"\r\n"
            "logger \"H:MM Garden planner Database File Downloaded as SAV0001.BIN\"\r\n"
            "put \"Received as SAV0001.BIN\" into fld \"status\"\r\n"
            "put \"OK,\" into feedback\r\n");
  // The capture is compared whole, so a single byte lost or altered by telnet handling on the way
  // shows up here.
  EXPECT_EQ(file("mail.tmp"), read_file(GOLDEN_DIR "/demo_mail.tmp"));
  EXPECT_NE(file("spool/outbox.txt").find("See you there,\nAnn\n--\n"), std::string::npos);
  // 3000 bytes of every value, 255 and CR NUL among them, in 1K blocks.
  const std::string saved = file("SAV0001.BIN");
  // The 3000 bytes fill two blocks of 1024 and 952 bytes of a third. The saved file keeps whole
  // blocks, 3 times 1024 = 3072, so only the first 3000 bytes are compared with the pattern.
  ASSERT_EQ(saved.size(), 3072u);
  EXPECT_EQ(saved.substr(0, 3000), e2e::offered_pattern(3000));
  EXPECT_EQ(file("stderr.txt"), "");
}

TEST_P(NetworkSession, UploadByteForByte) {
  std::string content = e2e::offered_pattern(2500);
  // Ends the file with 255 bytes, CR NUL and CR LF, sequences that telnet treats specially. The
  // length 7 is given because the literal contains a NUL, where a plain C string would stop.
  content += std::string("\xFF\xFF\r\0\r\n\xFF", 7);
  e2e::SessionSetup setup;
  setup.scenario = "dial connect\n";
  setup.files = {{"garden.bin", content}};
  setup.script = std::string(kLogin) +
                 "s upload GARDEN.BIN\nx garden.bin put \"garden.bin\" into uploaded\ne end\n";
  run(setup);
  EXPECT_NE(file("script.res").find("logstat \"Sent\""), std::string::npos) << file("script.res");
  const std::string received = file("spool/GARDEN.BIN");
  // The received file may be longer than the 2507 bytes sent, since the last block is filled up.
  // With blocks of 128 bytes the smallest possible size is 20 times 128 = 2560.
  ASSERT_GE(received.size(), content.size());
  EXPECT_EQ(received.substr(0, content.size()), content);
  EXPECT_EQ(received.size() % 128, 0u) << "whole blocks";
}

TEST_P(NetworkSession, ConnectionDroppedDuringNewMailIsCarrierLost) {
  e2e::SessionSetup setup;
  // The fault is appended to the built-in scenario, so the session runs as usual until the drop.
  setup.scenario = e2e::builtin_scenario() + "fault drop-in-print 2\n";
  setup.script = std::string(kLogin) + "s scan\ne end\n";
  run(setup);
  EXPECT_EQ(e2e::without_time_stamps(file("script.res")),
            "logger \"H:MM Online!\"\r\n"
            "Put \"mail.tmp,\" before havemail\r\n"
            "put \"aborted,\" into feedback\r\n");
  // Everything the service sent before the drop is in the capture.
  const std::string golden = read_file(GOLDEN_DIR "/demo_mail.tmp");
  // Cuts the expected mail just before the phrase "Are you free". Only this beginning is required;
  // the capture may hold more after it.
  const std::string before_drop = golden.substr(0, golden.find("Are you free"));
  EXPECT_EQ(file("mail.tmp").substr(0, before_drop.size()), before_drop);
  EXPECT_NE(file("Session.TMP").find(before_drop), std::string::npos);
  // Far below the 110 seconds at which the session would be killed: a lost connection has to end
  // the session soon, not after a long wait.
  EXPECT_LT(run_.seconds, 60.0);
}

// Three tests over five paths give 15 test cases, with names such as
// Paths/NetworkSession.UploadByteForByte/tcp_listen. A new Path value runs only once it is listed
// here.
INSTANTIATE_TEST_SUITE_P(Paths, NetworkSession,
                         ::testing::Values(Path::rfc2217_ser2net, Path::telnet_ser2net,
                                           Path::tcp_ser2net, Path::telnet_listen,
                                           Path::tcp_listen),
                         [](const ::testing::TestParamInfo<Path>& row) {
                           return path_name(row.param);
                         });

}  // namespace

namespace {

// A link of the wrong kind is named once on standard error, at once, and
// the session goes on as before: the screen and script.res are those of
// the same script over the link that fits.
TEST(NetworkLinkKind, AWrongKindIsNamedOnce) {
  struct Case {
    Path wrong, right;
    const char* said;  // after "COM2 -> URL: ", up to the link that fits
    const char* fits;
  };
  const Case cases[] = {
      {Path::tcp_to_telnet_listen, Path::telnet_listen, "the far end speaks telnet; link it as ",
       "telnet"},
      {Path::telnet_to_tcp_listen, Path::tcp_listen,
       "the far end does not answer telnet negotiation; link it as ", "tcp"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(path_name(k.wrong));
    e2e::SessionSetup setup;
    setup.scenario = "dial connect\n";
    // Over tcp:// to a telnet listener the modem still answers; a raw
    // listener takes the telnet requests for the first command's bytes.
    setup.script = k.wrong == Path::tcp_to_telnet_listen ? "c ATZ OK\ne  \n" : "e  \n";
    const NetRun wrong = run_over(k.wrong, setup);
    const NetRun right = run_over(k.right, setup);
    ASSERT_EQ(wrong.exit_code, 0);
    const std::string link = read_file(wrong.dir + "/COM2.link");
    const std::string err = read_file(wrong.dir + "/stderr.txt");
    const std::string host = link.substr(link.find("://") + 3);
    EXPECT_EQ(err, "sessionrun: COM2 -> " + link + ": " + k.said + k.fits + "://" + host + "\n");
    EXPECT_EQ(read_file(right.dir + "/stderr.txt"), "");
    EXPECT_EQ(read_file(wrong.dir + "/script.res"), read_file(right.dir + "/script.res"));
    EXPECT_EQ(read_file(wrong.dir + "/screen.txt"), read_file(right.dir + "/screen.txt"));
    EXPECT_NE(read_file(wrong.dir + "/script.res").find("\"OK,\""), std::string::npos);
    for (const NetRun* r : {&wrong, &right}) std::filesystem::remove_all(r->dir);
  }
}

}  // namespace

namespace {

// A session recorded through ser2net (RFC 2217) replays over a
// pseudo-terminal: the recording holds the line's bytes, whatever carried
// them, and the replay leaves the files the recorded run left.
TEST(RecordedOverTheNetwork, Rfc2217RecordingReplaysOverAPty) {
  ASSERT_TRUE(testsupport::tool_installed("ser2net"));
  const std::string aside = testsupport::make_temp_dir("sr-recording");
  ASSERT_FALSE(aside.empty());
  e2e::SessionSetup setup;
  setup.script = read_file(DEMO_DIR "/script.bed");
  setup.files = {{"message.txt", e2e::dos_text(read_file(DEMO_DIR "/message.txt"))}};
  setup.args.insert(setup.args.begin(), {"--record", aside + "/demo.rec"});
  const NetRun recorded = run_over(Path::rfc2217_ser2net, setup);
  ASSERT_EQ(recorded.exit_code, 0);
  e2e::ReplaySetup s;
  s.recording = aside + "/demo.rec";
  s.script = setup.script;
  s.files = setup.files;
  std::vector<e2e::ReplayRun> replays{e2e::start_replay(s)};
  e2e::finish_replays(replays);
  const e2e::ReplayRun& r = replays[0];
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.hostsim_exit, 0) << read_file(r.dir + "/hostsim.err");
  for (const char* name : {"Session.TMP", "mail.tmp", "garden.txt", "SAV0001.BIN"}) {
    EXPECT_EQ(read_file(r.dir + "/" + name), read_file(recorded.dir + "/" + name)) << name;
  }
  if (!HasFailure()) {
    std::filesystem::remove_all(aside);
    std::filesystem::remove_all(recorded.dir);
    std::filesystem::remove_all(r.dir);
  }
}

}  // namespace
