// hostsim: a simulated Hayes modem and mail service on a pseudo-terminal.
//
//   hostsim [-d DIR] [-p N] [-s SCENARIO] [-l LOG] [-u SPOOL] [-1]
//
// Links the pseudo-terminal's slave as DIR/COM<N> and plays the modem and
// the service on it, call after call, until stopped (or, with -1, until the
// first program using the line closes it).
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
      "       hostsim --print-scenario\n"
      "Plays a Hayes modem and the mail service on a pseudo-terminal linked as DIR/COM<N>.\n"
      "  -d DIR       directory of the COM link (default: the current directory)\n"
      "  -p N         COM port number, 1 to 35 (default 2)\n"
      "  -s SCENARIO  what to play (default: the built-in scenario)\n"
      "  -l LOG       append the trace of the line here (default: standard error)\n"
      "  -u SPOOL     directory for uploads and outbox.txt (default: the current directory)\n"
      "  -1, --once   end when the first program using the line closes it\n"
      "  --print-scenario  print the built-in scenario and exit\n",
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

bool read_text(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  std::string scenario_path;
  std::string log_path;
  std::string spool = ".";
  long com = 2;
  bool once = false;
  static const option long_options[] = {{"once", no_argument, nullptr, '1'},
                                        {"print-scenario", no_argument, nullptr, 'P'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  int opt = 0;
  opterr = 0;  // every refusal is one line of our own, under our own name
  while ((opt = getopt_long(argc, argv, ":d:p:s:l:u:1h", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'd': dir = optarg; break;
      case 's': scenario_path = optarg; break;
      case 'l': log_path = optarg; break;
      case 'u': spool = optarg; break;
      case '1': once = true; break;
      case 'p': {
        char* end = nullptr;
        com = std::strtol(optarg, &end, 10);
        if (*end != '\0' || com < 1 || com > 35) {
          std::fprintf(stderr, "hostsim: the COM port number is 1 to 35, not %s\n", optarg);
          return 1;
        }
        break;
      }
      case 'P': std::fputs(kDefaultScenario, stdout); return 0;
      case 'h': usage(stdout); return 0;
      case ':': return refuse_option("an argument is needed after", option_text(argv).c_str());
      default:
        if (std::strchr(argv[optind - 1], '=') != nullptr && optopt != 0) {
          return refuse_option("no argument is taken by", option_text(argv).c_str());
        }
        return refuse_option("unknown option", option_text(argv).c_str());
    }
  }
  if (optind != argc) return refuse_option("unexpected argument", argv[optind]);

  ServiceWorld world;
  world.spool_dir = spool;
  std::string text = kDefaultScenario;
  std::string base;
  if (!scenario_path.empty()) {
    if (!read_text(scenario_path.c_str(), text)) {
      std::fprintf(stderr, "hostsim: cannot read %s: %s\n", scenario_path.c_str(), std::strerror(errno));
      return 1;
    }
    const size_t slash = scenario_path.rfind('/');
    base = slash == std::string::npos ? "." : scenario_path.substr(0, slash);
  }
  std::string error;
  const int bad = parse_scenario(text, base, world.scenario, error);
  if (bad != 0) {
    std::fprintf(stderr, "hostsim: %s:%d: %s\n", scenario_path.empty() ? "built-in scenario" : scenario_path.c_str(),
                 bad, error.c_str());
    return 1;
  }
  if (trace_open(log_path.c_str()) != 0) {
    std::fprintf(stderr, "hostsim: cannot open the log %s: %s\n", log_path.c_str(), std::strerror(errno));
    return 1;
  }

  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "hostsim: cannot make the stop pipe: %s\n", std::strerror(errno));
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  PtyLine line;
  line.stop_fd = stop_pipe[0];
  line.escape_handler = modem_escape;
  const std::string link = dir + "/COM" + std::to_string(com);
  if (line_open(line, link) != 0) return 2;
  std::printf("hostsim: %s -> %s\n", link.c_str(), line.slave_name.c_str());
  std::fflush(stdout);

  ModemState modem;
  int code = 0;
  for (;;) {
    int r = run_modem(line, world.scenario, modem);
    if (r == kLineOk) {
      r = run_service(line, world);
      trace_event("call ended");
    }
    if (r == kLineStopped) break;
    if (!line.hung_up) continue;  // ATH: the line is still open, back to command mode
    if (once) break;
    if (line.master < 0) {
      // Dropped by a fault: a fresh line takes the old one's place.
      if (line_open(line, link) != 0) {
        code = 2;
        break;
      }
      continue;
    }
    if (line_wait_reopen(line) == kLineStopped) break;
  }
  line_close(line);
  trace_event("hostsim ends");
  trace_close();
  return code;
}
