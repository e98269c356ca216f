// Prints a 4800x6400 one-bit PCX into LPT1 (a file) with pcxshow's LPRINT
// and DPRINT, and converts the same file with netpbm's pcxtoppm | ppmtopgm |
// pgmtopbm | pbmtolj in the same run. Each side runs as its own processes,
// so wall time and peak memory are measured alike; the best of a few runs
// counts. Prints the times, the ratio, the peak memory of each process, and
// the shared libraries a print maps (read from /proc while the print waits
// for a FIFO printer).
//
//   print_bench [runs]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/printer/pcx_maker.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace {

constexpr int kWidth = 4800;
constexpr int kHeight = 6400;

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Peak memory is each process's VmHWM, sampled from /proc while it runs
// (it only grows, so the last sample is the peak up to the last
// millisecond). ru_maxrss from wait4 would do, but a spawned process starts
// it from its parent's peak, which hides a small program's own figure.
struct Measure {
  double seconds = 0;
  long peak_kib = 0;        // the largest process
  long total_peak_kib = 0;  // all processes of a pipeline together (they run at once)
  std::vector<long> peaks;  // each process's own
  bool ok = false;
};

long high_water_kib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Starts argv with standard input from `in` and standard output to `out`
// (file descriptors, -1 for /dev/null). Returns the pid or -1.
pid_t spawn(const std::vector<std::string>& args, int in, int out, const std::vector<int>& close_fds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  for (const int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs the commands as one pipeline, the last one writing `output`.
Measure run_pipeline(const std::vector<std::vector<std::string>>& commands, const std::string& output) {
  Measure m;
  const int sink = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (sink < 0) return m;
  const double start = now_seconds();
  std::vector<pid_t> pids;
  int in = -1;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    int fds[2] = {-1, -1};
    const bool last = i + 1 == commands.size();
    if (!last && pipe2(fds, O_CLOEXEC) != 0) break;
    const pid_t pid = spawn(commands[i], in, last ? sink : fds[1], {});
    if (in >= 0) close(in);
    if (!last) close(fds[1]);
    in = last ? -1 : fds[0];
    if (pid < 0) break;
    pids.push_back(pid);
  }
  if (in >= 0) close(in);
  close(sink);
  bool all_ok = pids.size() == commands.size();
  std::vector<long> peaks(pids.size(), 0);
  std::vector<bool> running(pids.size(), true);
  double end = start;
  for (std::size_t left = pids.size(); left > 0;) {
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (!running[i]) continue;
      peaks[i] = std::max(peaks[i], high_water_kib(pids[i]));
      int status = 0;
      const pid_t done = waitpid(pids[i], &status, WNOHANG);
      if (done == 0) continue;
      end = now_seconds();
      running[i] = false;
      --left;
      if (done != pids[i] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) all_ok = false;
    }
    if (left > 0) {
      const timespec pause{0, 200'000};
      nanosleep(&pause, nullptr);
    }
  }
  for (const long kib : peaks) {
    m.peak_kib = std::max(m.peak_kib, kib);
    m.total_peak_kib += kib;
  }
  m.peaks = peaks;
  m.seconds = end - start;
  m.ok = all_ok;
  return m;
}

Measure best_of(int runs, const std::vector<std::vector<std::string>>& commands, const std::string& output) {
  Measure best;
  for (int i = 0; i < runs; ++i) {
    const Measure m = run_pipeline(commands, output);
    if (!m.ok) return m;
    if (!best.ok || m.seconds < best.seconds) best = m;
  }
  return best;
}

// The shared libraries of a print, read from /proc/<pid>/maps while it waits
// for a FIFO printer that is not read yet. Empty if the print never waited.
std::vector<std::string> libraries_of_a_print(const char* keyword) {
  std::vector<std::string> libraries;
  std::remove("LPT1");
  if (mkfifo("LPT1", 0600) != 0) return libraries;
  const int printer = open("LPT1", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const pid_t pid = printer < 0 ? -1 : spawn({PCXSHOW_PROGRAM, "page.pcx", keyword}, -1, -1, {});
  pollfd p{printer, POLLIN, 0};
  if (pid > 0 && poll(&p, 1, 10000) == 1) {
    const timespec settle{0, 50'000'000};  // the pipe fills and the print waits
    nanosleep(&settle, nullptr);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    if (std::FILE* maps = std::fopen(path, "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, maps) != nullptr) {
        const char* slash = std::strrchr(line, '/');
        if (slash == nullptr || std::strstr(slash, ".so") == nullptr) continue;
        std::string name(slash + 1);
        name.erase(name.find_last_not_of("\n") + 1);
        if (std::find(libraries.begin(), libraries.end(), name) == libraries.end()) libraries.push_back(name);
      }
      std::fclose(maps);
    }
  }
  // Drain the printer so the print can end.
  char buffer[65536];
  for (;;) {
    pollfd q{printer, POLLIN, 0};
    if (printer < 0 || poll(&q, 1, 10000) != 1 || read(printer, buffer, sizeof buffer) <= 0) break;
  }
  if (printer >= 0) close(printer);
  if (pid > 0) waitpid(pid, nullptr, 0);
  std::remove("LPT1");
  return libraries;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  const std::filesystem::path dir = testsupport::make_temp_dir("print_bench");
  if (dir.empty()) return 1;
  std::filesystem::current_path(dir);

  // The image is made in a child of its own: a spawned process starts its
  // peak memory from its parent's, so the parent stays small.
  if (const pid_t maker = fork(); maker == 0) {
    const pcxtest::Image image = pcxtest::make_image(kWidth, kHeight, 20240601);
    const std::string pcx = pcxtest::encode_pcx(image);
    std::ofstream("page.pcx", std::ios::binary).write(pcx.data(), static_cast<std::streamsize>(pcx.size()));
    _exit(0);
  } else if (maker < 0 || waitpid(maker, nullptr, 0) != maker) {
    return 1;
  }
  std::printf("print bench: %dx%d one-bit PCX, %ju bytes, best of %d runs\n", kWidth, kHeight,
              static_cast<uintmax_t>(std::filesystem::file_size("page.pcx")), runs);

  // LPT1 a regular file, emptied before each print (it is appended to).
  const auto print_into_file = [&](const char* keyword) {
    Measure best;
    for (int i = 0; i < runs; ++i) {
      std::fclose(std::fopen("LPT1", "wb"));
      const Measure m = run_pipeline({{PCXSHOW_PROGRAM, "page.pcx", keyword}}, "print.out");
      if (!m.ok) return m;
      if (!best.ok || m.seconds < best.seconds) best = m;
    }
    return best;
  };
  const Measure lprint = print_into_file("LPRINT");
  const auto lprint_bytes = std::filesystem::file_size("LPT1");
  const Measure dprint = print_into_file("DPRINT");
  const auto dprint_bytes = std::filesystem::file_size("LPT1");
  const std::vector<std::string> libraries = libraries_of_a_print("LPRINT");
  const Measure netpbm =
      best_of(runs, {{"pcxtoppm", "page.pcx"}, {"ppmtopgm"}, {"pgmtopbm"}, {"pbmtolj"}}, "netpbm.lj");

  std::printf("  pcxshow LPRINT  %8.3f s  peak %6.1f MiB  %zu bytes%s\n", lprint.seconds, mib(lprint.peak_kib),
              static_cast<std::size_t>(lprint_bytes), lprint.ok ? "" : "  FAILED");
  std::printf("  pcxshow DPRINT  %8.3f s  peak %6.1f MiB  %zu bytes (1024 dots a line)%s\n", dprint.seconds,
              mib(dprint.peak_kib), static_cast<std::size_t>(dprint_bytes), dprint.ok ? "" : "  FAILED");
  if (netpbm.ok) {
    std::printf(
        "  netpbm pcxtoppm | ppmtopgm | pgmtopbm | pbmtolj  %8.3f s  peak %6.1f MiB (largest stage), "
        "%6.1f MiB (all stages)\n",
        netpbm.seconds, mib(netpbm.peak_kib), mib(netpbm.total_peak_kib));
    std::printf("  netpbm stages' peaks:");
    const char* stages[] = {"pcxtoppm", "ppmtopgm", "pgmtopbm", "pbmtolj"};
    for (std::size_t i = 0; i < netpbm.peaks.size() && i < 4; ++i) {
      std::printf(" %s %.1f MiB%s", stages[i], mib(netpbm.peaks[i]), i + 1 < netpbm.peaks.size() ? "," : "\n");
    }
    std::printf("  ratio netpbm / LPRINT: %.1fx   netpbm / DPRINT: %.1fx\n", netpbm.seconds / lprint.seconds,
                netpbm.seconds / dprint.seconds);
    std::printf("  peak LPRINT / netpbm's largest stage: %.2f   DPRINT / largest stage: %.2f\n",
                static_cast<double>(lprint.peak_kib) / static_cast<double>(netpbm.peak_kib),
                static_cast<double>(dprint.peak_kib) / static_cast<double>(netpbm.peak_kib));
  } else {
    std::printf("  netpbm pipeline did not run (is netpbm installed? tools/deps.sh)\n");
  }
  std::printf("  a print maps %zu shared libraries:", libraries.size());
  for (const std::string& name : libraries) std::printf(" %s", name.c_str());
  std::printf("%s\n", libraries.empty() ? " (not seen: the print did not wait for its printer)" : "");
  std::filesystem::current_path("/");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return lprint.ok && dprint.ok ? 0 : 1;
}
