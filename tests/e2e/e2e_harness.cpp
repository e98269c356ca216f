// SPDX-License-Identifier: MIT
#include "tests/e2e/e2e_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "hostsim/scenario.h"
#include "tests/support/program_start.h"
#include "tests/support/scratch_dir.h"

namespace e2e {

namespace {

// Runs sessionrun against hostsim in a temporary directory and collects exit codes, run times and
// output files for tests to compare. hostsim is started first, because sessionrun reaches it
// through the COM2 link in that directory, which hostsim or the harness makes. run_session_on_line
// does a whole session in one blocking call. start_replay only launches the pair, and
// finish_replays then polls many such runs in one loop, so they can overlap. Both build on the
// same fork, wait and keyboard helpers, where an exit code below zero means no normal result.
constexpr int kSessionLimitSeconds = 110;
constexpr int kHostsimGraceSeconds = 10;

double now_seconds() {
  // The monotonic clock keeps the limits and run times right when the system's time of day is
  // changed during a test.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Starts a program in `cwd` with standard input from /dev/null, standard
// output to `out_path` (or the pipe `out_fd`) and, when `err_path` is given,
// standard error to it.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
            const std::string& out_path, const std::string& err_path = {}, int out_fd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int in = open("/dev/null", O_RDONLY);
  const int out = out_fd >= 0 ? out_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Without an error path the child keeps descriptor 2, so its messages appear in the test's own
  // output; dup2(2, 2) further down then changes nothing.
  const int err = err_path.empty() ? 2 : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // _exit rather than exit: the forked child must not flush stdio buffers or run exit handlers it
  // copied from the test program. 126 means the setup failed, 127 below that the program could not
  // be executed.
  if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// The exit code, or -1 when the program did not end in time and was killed.
int wait_for(pid_t pid, int limit_seconds) {
  const double until = now_seconds() + limit_seconds;
  int status = 0;
  while (now_seconds() < until) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A program ended by a signal also gives -1, the same as one killed here for running too long.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(20'000);
  }
  kill(pid, SIGKILL);
  // The second waitpid blocks until the killed child is reaped, so that no zombie is left behind.
  waitpid(pid, &status, 0);
  return -1;
}

// Starts sessionrun in `cwd` at the keyboard's terminal, with standard
// error to `err_path`.
pid_t spawn_at_terminal(const std::vector<std::string>& argv, const std::string& cwd,
                        const ptytest::Typist& keyboard, const std::string& err_path) {
  testsupport::ProgramStreams streams;
  streams.terminal = keyboard.pty().slave_path();
  streams.dir = cwd;
  streams.err = err_path;
  return testsupport::start_program(argv, streams);
}

// As wait_for, typing at the keyboard meanwhile.
int wait_typing(pid_t pid, ptytest::Typist& keyboard, int limit_seconds) {
  const double until = now_seconds() + limit_seconds;
  int status = 0;
  while (now_seconds() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    keyboard.run_for(20);
  }
  // With a limit of 0 the loop in wait_for is skipped, so the program is killed and reaped at
  // once.
  return wait_for(pid, 0);
}

// What the program showed at its terminal, once it has ended, as screen.txt.
void keep_screen(ptytest::Typist& keyboard, const std::string& dir) {
  // The wait loops stop as soon as the program has ended, so the terminal gets one more turn for
  // output not yet taken in before the screen is saved.
  keyboard.run_for(200);
  write_file(dir + "/screen.txt", keyboard.screen());
}

// Waits up to `limit_seconds` for the child without killing it: its exit
// code, or -1 while it still runs.
int poll_exit(pid_t pid, double limit_seconds) {
  const double until = now_seconds() + limit_seconds;
  int status = 0;
  for (;;) {
    // Death by signal is 999 here, not -1, because finish_replays reads a negative value as still
    // running and would go on polling a child already reaped.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 999;
    if (now_seconds() >= until) return -1;
    usleep(20'000);
  }
}

}  // namespace

// Reads up to the first line end, one byte at a time: what follows is not ours.
std::string listened_port(int out) {
  std::string line;
  pollfd p{out, POLLIN, 0};
  char ch = 0;
  // The 5000 ms limit starts afresh for each byte. A closed pipe makes read return 0, which ends
  // the loop too.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0 && read(out, &ch, 1) == 1)
    line += ch;
  close(out);
  const size_t colon = line.rfind(':');
  return colon == std::string::npos ? "" : line.substr(colon + 1, line.size() - colon - 2);
}

ReplayRun start_replay(const ReplaySetup& setup) {
  ReplayRun run;
  run.dir = testsupport::make_temp_dir("sr-replay");
  if (run.dir.empty()) return run;
  write_file(run.dir + "/script.bed", setup.script);
  for (const auto& [name, content] : setup.files) write_file(run.dir + "/" + name, content);
  std::vector<std::string> host{HOSTSIM_PATH, "--replay", setup.recording,         "--pace",
                                setup.pace,   "-l",       run.dir + "/hostsim.log"};
  if (setup.listen) {
    host.insert(host.end(), {"--listen", "127.0.0.1:0"});
    int p[2] = {-1, -1};
    if (pipe2(p, O_CLOEXEC) != 0) return run;
    run.hostsim = spawn(host, run.dir, "", run.dir + "/hostsim.err", p[1]);
    // The parent's copy of the write end must go before reading: while it is open, a hostsim that
    // dies early would not give end of file.
    close(p[1]);
    const std::string port = listened_port(p[0]);
    if (symlink(("telnet://127.0.0.1:" + port).c_str(), (run.dir + "/COM2").c_str()) != 0) {
      return run;
    }
  } else {
    host.insert(host.end(), {"-d", run.dir});
    run.hostsim = spawn(host, run.dir, run.dir + "/hostsim.out", run.dir + "/hostsim.err");
    struct stat st {};
    // lstat looks at the link itself, so it counts as soon as it exists, whatever it points to.
    // After 100 tries of 50 ms, about five seconds, the session is started regardless.
    for (int i = 0; i < 100 && lstat((run.dir + "/COM2").c_str(), &st) != 0; ++i) usleep(50'000);
  }
  std::vector<std::string> argv{SESSIONRUN_PATH};
  argv.insert(argv.end(), setup.args.begin(), setup.args.end());
  run.started = now_seconds();
  if (setup.typing.empty()) {
    run.sessionrun = spawn(argv, run.dir, run.dir + "/screen.txt", run.dir + "/stderr.txt");
  } else {
    // The run shares ownership of the keyboard, so the terminal outlives this function and
    // finish_replays can go on typing.
    run.keyboard = std::make_shared<ptytest::Typist>(setup.typing);
    run.sessionrun = spawn_at_terminal(argv, run.dir, *run.keyboard, run.dir + "/stderr.txt");
  }
  return run;
}

void finish_replays(std::vector<ReplayRun>& runs, double settle_seconds) {
  // One limit covers all the runs together, counted from this call and not from each start.
  const double until = now_seconds() + kSessionLimitSeconds;
  std::vector<double> hostsim_ended(runs.size(), 0);
  for (bool waiting = true; waiting && now_seconds() < until; usleep(20'000)) {
    waiting = false;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ReplayRun& r = runs[i];
      // A run that failed to start has a pid of -1, and waitpid with -1 would reap any child,
      // taking another run's exit status.
      if (r.sessionrun <= 0 || r.hostsim <= 0) continue;
      if (r.keyboard && r.exit_code < 0) r.keyboard->run_for(0);
      // With a limit of 0 poll_exit checks once without sleeping, so no run holds up the others.
      // The test for a negative code first keeps a reaped pid from being polled again.
      if (r.hostsim_exit < 0 && (r.hostsim_exit = poll_exit(r.hostsim, 0)) >= 0) {
        hostsim_ended[i] = now_seconds();
      }
      if (r.exit_code < 0 && (r.exit_code = poll_exit(r.sessionrun, 0)) >= 0) {
        r.seconds = now_seconds() - r.started;
      }
      // hostsim ends first after a divergence (it hangs up); the session
      // is then given `settle_seconds` to name its step, and stopped.
      if (r.exit_code < 0 && settle_seconds > 0 && r.hostsim_exit >= 0 &&
          now_seconds() > hostsim_ended[i] + settle_seconds) {
        kill(r.sessionrun, SIGTERM);
        r.exit_code = wait_for(r.sessionrun, kHostsimGraceSeconds);
        r.seconds = now_seconds() - r.started;
      }
      if (r.exit_code < 0 || r.hostsim_exit < 0) waiting = true;
    }
  }
  for (ReplayRun& r : runs) {
    if (r.sessionrun > 0 && r.exit_code < 0) r.exit_code = wait_for(r.sessionrun, 0);
    // This also ends a hostsim whose sessionrun was never started, which the loop above skipped.
    if (r.hostsim > 0 && r.hostsim_exit < 0) r.hostsim_exit = wait_for(r.hostsim, 0);
    if (r.keyboard) keep_screen(*r.keyboard, r.dir);
  }
}

SessionRun run_session_on_line(const SessionSetup& setup) {
  SessionRun run;
  run.dir = testsupport::make_temp_dir("sr-e2e");
  if (run.dir.empty()) return run;
  mkdir((run.dir + "/spool").c_str(), 0755);
  write_file(run.dir + "/script.bed", setup.script);
  for (const auto& [name, content] : setup.files) write_file(run.dir + "/" + name, content);

  std::vector<std::string> host{
      HOSTSIM_PATH, "--once",          "-d", run.dir, "-l", run.dir + "/hostsim.log",
      "-u",         run.dir + "/spool"};
  if (!setup.scenario.empty()) {
    write_file(run.dir + "/scenario.txt", setup.scenario);
    host.push_back("-s");
    host.push_back(run.dir + "/scenario.txt");
  }
  const pid_t hostsim = spawn(host, run.dir, run.dir + "/hostsim.out");
  struct stat st {};
  for (int i = 0; i < 100 && lstat((run.dir + "/COM2").c_str(), &st) != 0; ++i) usleep(50'000);

  // SR_E2E_WRAPPER runs sessionrun under a checker, e.g. "/usr/bin/valgrind
  // --error-exitcode=99 -q": its words go in front of the program.
  std::vector<std::string> argv;
  if (const char* wrapper = std::getenv("SR_E2E_WRAPPER")) {
    std::istringstream words(wrapper);
    // The words are split at white space only; quotes have no special meaning.
    for (std::string w; words >> w;) argv.push_back(w);
  }
  argv.push_back(SESSIONRUN_PATH);
  argv.insert(argv.end(), setup.args.begin(), setup.args.end());
  const double start = now_seconds();
  if (setup.typing.empty()) {
    // No error path here: sessionrun's messages go to the test's own standard error, and
    // stderr.txt is written only for a session with typing.
    const pid_t sessionrun = spawn(argv, run.dir, run.dir + "/screen.txt");
    run.exit_code = wait_for(sessionrun, kSessionLimitSeconds);
  } else {
    ptytest::Typist keyboard(setup.typing);
    const pid_t sessionrun = spawn_at_terminal(argv, run.dir, keyboard, run.dir + "/stderr.txt");
    run.exit_code = wait_typing(sessionrun, keyboard, kSessionLimitSeconds);
    keep_screen(keyboard, run.dir);
  }
  run.seconds = now_seconds() - start;
  // True only when hostsim exits with 0 within the grace time; one that had to be killed gives -1
  // and so false.
  run.hostsim_ended = wait_for(hostsim, kHostsimGraceSeconds) == 0;
  return run;
}

void remove_run(const SessionRun& run) {
  std::error_code ec;
  // The error_code overload reports a failed removal in `ec`, which is ignored, instead of
  // throwing.
  if (!run.dir.empty()) std::filesystem::remove_all(run.dir, ec);
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing file and an empty one look
  // alike to the caller.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::string without_time_stamps(std::string_view result_script) {
  // For example, logger "9:05 Online!" becomes logger "H:MM Online!"; the rest of the text is left
  // as it was.
  static const std::regex stamp("logger \"[0-9]{1,2}:[0-9]{2} ");
  return std::regex_replace(std::string(result_script), stamp, "logger \"H:MM ");
}

std::string dos_text(std::string_view unix_text) {
  std::string out;
  for (const char c : unix_text) {
    // A CR goes before every LF, even one that already has it: "a\n" becomes "a\r\n", but "a\r\n"
    // becomes "a\r\r\n".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string builtin_scenario() {
  std::string out;
  // HOSTSIM_PATH is a string literal joined to the option at compile time. popen hands the command
  // to a shell, and a program that fails to start there yields an empty text, as a failed popen
  // does.
  std::FILE* p = popen(HOSTSIM_PATH " --print-scenario", "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string offered_pattern(size_t size) {
  ::OfferedFile file;
  // Only the size is set; the other fields keep their defaults.
  file.size = static_cast<int64_t>(size);
  std::string out;
  ::offered_file_content(file, out);
  return out;
}

}  // namespace e2e
