// SPDX-License-Identifier: MIT
// hostsim: a simulated Hayes modem and mail service on a pseudo-terminal.
//
//   hostsim [-d DIR] [-p N] [-s SCENARIO] [-l LOG] [-u SPOOL] [-1]
//   hostsim --listen HOST:PORT [--raw] [-s SCENARIO] [-l LOG] [-u SPOOL] [-1]
//   hostsim --replay FILE [--pace PACE] [-d DIR] [-p N] [--listen HOST:PORT [--raw]] [-l LOG]
//   hostsim --print-scenario | --help | --version
//
// Links the pseudo-terminal's slave as DIR/COM<N> (or listens for TCP
// connections, with telnet negotiation unless --raw) and plays the modem
// and the service on it, call after call, until stopped (or, with -1,
// until the first program using the line closes it). With --replay it plays
// the far end of one recorded session instead (replay.h).
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "hostsim/modem.h"
#include "hostsim/pty_line.h"
#include "hostsim/replay.h"
#include "hostsim/scenario.h"
#include "hostsim/service.h"
#include "hostsim/trace_log.h"

namespace {

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char b = 1;
  const ssize_t ignored = write(stop_pipe[1], &b, 1);
  (void)ignored;
}

void usage(std::FILE* to) {
  std::fputs(
      "usage: hostsim [-d DIR] [-p N] [-s SCENARIO] [-l LOG] [-u SPOOL] [-1]\n"
      "       hostsim --listen HOST:PORT [--raw] [-s SCENARIO] [-l LOG] [-u SPOOL] [-1]\n"
      "       hostsim --replay FILE [--pace PACE] [-d DIR] [-p N] [--listen HOST:PORT [--raw]]"
      " [-l LOG]\n"
      "       hostsim --print-scenario | --help | --version\n"
      "Plays a Hayes modem and the mail service on a pseudo-terminal linked as DIR/COM<N>,\n"
      "or on TCP connections to HOST:PORT.\n"
      "  -d DIR       directory of the COM link (default: the current directory)\n"
      "  -p N         COM port number, 1 to 35 (default 2)\n"
      "  -s SCENARIO  what to play (default: the built-in scenario)\n"
      "  -l LOG       append the trace of the line here (default: standard error)\n"
      "  -u SPOOL     directory for uploads and outbox.txt (default: the current directory)\n"
      "  -1, --once   end when the first program using the line closes it\n"
      "  --listen HOST:PORT  take calls over TCP with telnet negotiation instead\n"
      "               (an IPv6 address in brackets; port 0 picks a free one)\n"
      "  --raw        with --listen: plain TCP, no telnet negotiation\n"
      "  --replay FILE  play the far end of the session recorded in FILE (sessionrun\n"
      "               --record FILE) for one call, and end; exit 1 when the session\n"
      "               sent what the recording did not, 2 for a refused recording\n"
      "  --pace PACE  with --replay: recorded (the default) keeps the recorded gaps,\n"
      "               fast drops them, a number N stretches them N times\n"
      "  --print-scenario  print the built-in scenario and exit\n"
      "  --version    print the version and exit\n"
      "On start it prints the ln -s command that points a COM2 elsewhere at it.\n",
      to);
}

// One line on standard error for a command line that cannot be run.
int refuse_option(const char* what, const char* arg) {
  std::fprintf(stderr, "hostsim: %s %s (see hostsim --help)\n", what, arg);
  return 1;
}

// The option getopt stopped at, as the user wrote it ("-x", "--name").
std::string option_text(char** argv) {
  const std::string word = argv[optind - 1];
  if (word.rfind("--", 0) == 0) return word.substr(0, word.find('='));
  return std::string("-") + static_cast<char>(optopt);
}

// "HOST:PORT" or "[V6]:PORT" into its parts.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || end == text.c_str() + colon + 1 || p < 0 || p > 65535 || host.empty())
    return false;
  port = static_cast<uint16_t>(p);
  return true;
}

bool read_text(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

struct Options {
  std::string dir = ".";
  std::string scenario_path;
  std::string log_path;
  std::string spool = ".";
  long com = 2;
  bool once = false;
  bool listen = false;
  std::string listen_host;
  uint16_t listen_port = 0;
  bool raw = false;
  std::string replay_path;
  bool pace_given = false;
  ReplayPace pace;
};

// Reads the command line into `o`. Result: -1 to go on, else the exit code.
int read_options(int argc, char** argv, Options& o) {
  static const option long_options[] = {{"once", no_argument, nullptr, '1'},
                                        {"listen", required_argument, nullptr, 'L'},
                                        {"raw", no_argument, nullptr, 'R'},
                                        {"replay", required_argument, nullptr, 'Y'},
                                        {"pace", required_argument, nullptr, 'A'},
                                        {"print-scenario", no_argument, nullptr, 'P'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {nullptr, 0, nullptr, 0}};
  int opt = 0;
  opterr = 0;  // every refusal is one line of our own, under our own name
  while ((opt = getopt_long(argc, argv, ":d:p:s:l:u:1h", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'd': o.dir = optarg; break;
      case 's': o.scenario_path = optarg; break;
      case 'l': o.log_path = optarg; break;
      case 'u': o.spool = optarg; break;
      case '1': o.once = true; break;
      case 'p': {
        char* end = nullptr;
        o.com = std::strtol(optarg, &end, 10);
        if (*end != '\0' || o.com < 1 || o.com > 35) {
          std::fprintf(stderr, "hostsim: the COM port number is 1 to 35, not %s\n", optarg);
          return 1;
        }
        break;
      }
      case 'L':
        if (!split_host_port(optarg, o.listen_host, o.listen_port)) {
          std::fprintf(stderr, "hostsim: --listen takes HOST:PORT, not %s\n", optarg);
          return 1;
        }
        o.listen = true;
        break;
      case 'R': o.raw = true; break;
      case 'Y': o.replay_path = optarg; break;
      case 'A':
        if (!read_pace(optarg, o.pace)) {
          std::fprintf(stderr,
                       "hostsim: --pace takes recorded, fast or a number above 0 up to 1000, "
                       "not %s\n",
                       optarg);
          return 1;
        }
        o.pace_given = true;
        break;
      case 'P': std::fputs(kDefaultScenario, stdout); return 0;
      case 'h': usage(stdout); return 0;
      case 'V': std::fputs("hostsim 0.1.0\n", stdout); return 0;
      case ':': return refuse_option("an argument is needed after", option_text(argv).c_str());
      default:
        if (std::strchr(argv[optind - 1], '=') != nullptr && optopt != 0) {
          return refuse_option("no argument is taken by", option_text(argv).c_str());
        }
        return refuse_option("unknown option", option_text(argv).c_str());
    }
  }
  if (optind != argc) return refuse_option("unexpected argument", argv[optind]);
  if (o.raw && !o.listen) {
    // A pseudo-terminal carries no telnet either way: --raw alone is a slip.
    std::fputs("hostsim: --raw only goes with --listen HOST:PORT (see hostsim --help)\n", stderr);
    return 1;
  }
  if (o.replay_path.empty() && o.pace_given) {
    std::fputs("hostsim: --pace only goes with --replay FILE (see hostsim --help)\n", stderr);
    return 1;
  }
  if (!o.replay_path.empty() && (!o.scenario_path.empty() || o.spool != ".")) {
    // The recording is the whole far end: a scenario or a spool would be ignored.
    std::fputs("hostsim: --replay plays the recording alone; -s and -u do not go with it\n",
               stderr);
    return 1;
  }
  return -1;
}

// Reads the recording whole before the line is opened. Result: 0, or 2
// with the reason given.
int load_recording(const Options& o, Recording& recording) {
  std::string text;
  if (!read_text(o.replay_path.c_str(), text)) {
    std::fprintf(stderr, "hostsim: cannot replay %s: %s\n", o.replay_path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  std::string why;
  if (!read_recording(text, recording, why)) {
    std::fprintf(stderr, "hostsim: cannot replay %s: %s\n", o.replay_path.c_str(), why.c_str());
    return 2;
  }
  return 0;
}

// Reads the scenario and opens the log. Result: 0, or the exit code.
int load_world(const Options& o, ServiceWorld& world) {
  world.spool_dir = o.spool;
  std::string text = kDefaultScenario;
  std::string base;
  if (!o.scenario_path.empty()) {
    if (!read_text(o.scenario_path.c_str(), text)) {
      std::fprintf(stderr, "hostsim: cannot read %s: %s\n", o.scenario_path.c_str(),
                   std::strerror(errno));
      return 1;
    }
    const size_t slash = o.scenario_path.rfind('/');
    base = slash == std::string::npos ? "." : o.scenario_path.substr(0, slash);
  }
  std::string error;
  const int bad = parse_scenario(text, base, world.scenario, error);
  if (bad != 0) {
    std::fprintf(stderr, "hostsim: %s:%d: %s\n",
                 o.scenario_path.empty() ? "built-in scenario" : o.scenario_path.c_str(), bad,
                 error.c_str());
    return 1;
  }
  if (trace_open(o.log_path.c_str()) != 0) {
    std::fprintf(stderr, "hostsim: cannot open the log %s: %s\n", o.log_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

// SIGINT, SIGTERM and SIGHUP make the stop pipe readable. False: no pipe.
bool catch_stop_signals() {
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "hostsim: cannot make the stop pipe: %s\n", std::strerror(errno));
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// Makes the line and waits for the first call over the network. Result:
// -1 to go on, else the exit code.
int open_line(const Options& o, PtyLine& line, const std::string& link) {
  if (o.listen) {
    const int port = line_listen(line, o.listen_host, o.listen_port, !o.raw);
    if (port < 0) return 2;
    const bool v6 = o.listen_host.find(':') != std::string::npos;
    std::printf("hostsim: listening on %s%s%s:%d\n", v6 ? "[" : "", o.listen_host.c_str(),
                v6 ? "]" : "", port);
    // The scheme must match the mode: a tcp:// link to a telnet listener
    // (or the other way round) fails every transfer block.
    std::printf("hostsim: point a COM2 at it with: ln -sfn %s://%s%s%s:%d COM2\n",
                o.raw ? "tcp" : "telnet", v6 ? "[" : "", o.listen_host.c_str(), v6 ? "]" : "",
                port);
    std::fflush(stdout);
    if (line_accept(line) != kLineOk) {
      line_close(line);
      trace_close();
      return 0;
    }
    return -1;
  }
  if (line_open(line, link) != 0) return 2;
  std::printf("hostsim: %s -> %s\n", link.c_str(), line.slave_name.c_str());
  // Each call gets a fresh pseudo-terminal under the same link, so a COM2
  // elsewhere points at the link, not at today's /dev/pts name.
  char absolute[PATH_MAX];
  if (realpath(o.dir.c_str(), absolute) != nullptr) {
    std::printf("hostsim: point a COM2 elsewhere at it with: ln -sfn %s/COM%ld COM2\n", absolute,
                o.com);
  }
  std::fflush(stdout);
  return -1;
}

// Plays call after call until stopped (or the first call ends, --once).
// Result: the exit code.
int serve_calls(const Options& o, PtyLine& line, ServiceWorld& world, const std::string& link) {
  ModemState modem;
  for (;;) {
    int r = run_modem(line, world.scenario, modem);
    if (r == kLineOk) {
      r = run_service(line, world);
      trace_event("call ended");
    }
    if (r == kLineStopped) return 0;
    if (!line.hung_up) continue;  // ATH: the line is still open, back to command mode
    if (o.once) return 0;
    if (line.master < 0 && o.listen) {
      if (line_accept(line) != kLineOk) return 0;
      continue;
    }
    if (line.master < 0) {
      // Dropped by a fault: a fresh line takes the old one's place.
      if (line_open(line, link) != 0) return 2;
      continue;
    }
    if (o.listen) {
      if (line_wait_reopen(line) == kLineStopped) return 0;
      continue;
    }
    // The program closed the line: the next call gets a fresh
    // pseudo-terminal, since the old one keeps what that program set on it
    // (TIOCEXCL among it) for as long as its master is open.
    if (line_open(line, link) != 0) return 2;
  }
}

}  // namespace

// Plays the recording for the first call. Result: the exit code.
int replay_call(PtyLine& line, const Recording& recording, ReplayPace pace) {
  const int r = run_replay(line, recording, pace);
  return r == kLineStopped ? 0 : r;
}

int main(int argc, char** argv) {
  Options o;
  if (const int code = read_options(argc, argv, o); code >= 0) return code;
  Recording recording;
  if (!o.replay_path.empty()) {
    if (const int code = load_recording(o, recording); code != 0) return code;
  }
  ServiceWorld world;
  if (const int code = load_world(o, world); code != 0) return code;
  if (!catch_stop_signals()) return 2;

  PtyLine line;
  line.stop_fd = stop_pipe[0];
  line.escape_handler = modem_escape;
  const std::string link = o.dir + "/COM" + std::to_string(o.com);
  if (const int code = open_line(o, line, link); code >= 0) return code;
  const int code = o.replay_path.empty() ? serve_calls(o, line, world, link)
                                         : replay_call(line, recording, o.pace);
  line_close(line);
  trace_event("hostsim ends");
  trace_close();
  return code;
}
