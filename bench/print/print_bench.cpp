// SPDX-License-Identifier: MIT
// Prints 4800x6400 one-bit PCX files into LPT1 (a file) with pcxshow's
// LPRINT and DPRINT, and converts the same files with netpbm in the same run:
// pcxtoppm | ppmtopgm | pgmtopbm -threshold | pbmtolj against LPRINT, and
// the same cut to the 1024 dots a DPRINT line holds (pamcut -width 1024 |
// pbmtoepson) against DPRINT. The images: a page of text lines and a
// picture, the tests' mixed pattern, and noise. Each side runs as its own
// processes, interleaved turn by turn, so wall time and peak memory are
// measured alike; medians count. The bound each print is held against is
// cat copying the print's own output into a file: the bytes have to be
// written at least that once. Prints the times, the ratios, the peak memory
// of each process, and the shared libraries a print maps (read from /proc
// while the print waits for a FIFO printer).
//
//   print_bench [runs] [pcxshow program]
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
#include <functional>
#include <string>
#include <vector>

#include "tests/printer/pcx_maker.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/xorshift.h"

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
pid_t spawn(const std::vector<std::string>& args, int in, int out,
            const std::vector<int>& close_fds) {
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
Measure run_pipeline(const std::vector<std::vector<std::string>>& commands,
                     const std::string& output) {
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

// The median of the runs' times, with the peaks of the run that gave it.
Measure median_of(std::vector<Measure> runs) {
  for (const Measure& m : runs) {
    if (!m.ok) return m;
  }
  std::sort(runs.begin(), runs.end(),
            [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  return runs.empty() ? Measure{} : runs[runs.size() / 2];
}

// The shared libraries of a print, read from /proc/<pid>/maps while it waits
// for a FIFO printer that is not read yet. Empty if the print never waited.
std::vector<std::string> libraries_of_a_print(const std::string& program, const char* keyword) {
  std::vector<std::string> libraries;
  std::remove("LPT1");
  if (mkfifo("LPT1", 0600) != 0) return libraries;
  const int printer = open("LPT1", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const pid_t pid = printer < 0 ? -1 : spawn({program, "page.pcx", keyword}, -1, -1, {});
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
        if (std::find(libraries.begin(), libraries.end(), name) == libraries.end())
          libraries.push_back(name);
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

// The same pixels on every run.
using Random = testsupport::Xorshift32;

// A printed page: white, with margins; lines of text (words of glyph-sized
// strokes, black pixels in short runs) and a grey picture made of dots.
pcxtest::Image page_image() {
  pcxtest::Image image;
  image.width = kWidth;
  image.height = kHeight;
  image.bpl = (kWidth + 7) / 8;
  image.data.assign(static_cast<std::size_t>(image.bpl * kHeight), 0xFF);
  Random random{7};
  const auto black = [&](int x, int y) {
    image.data[static_cast<std::size_t>(y * image.bpl + x / 8)] &=
        static_cast<uint8_t>(~(0x80u >> (x % 8)));
  };
  constexpr int kMargin = 300, kLine = 50, kGlyph = 28, kPitch = 30;
  for (int top = kMargin; top + kLine < kHeight - kMargin; top += kLine) {
    const bool picture = top > 2400 && top < 3600;
    for (int y = top; y < top + (picture ? kLine : kGlyph); ++y) {
      int x = kMargin;
      while (x < kWidth - kMargin) {
        if (picture) {
          if ((x + y) % 3 == 0 && random.next() % 2 == 0) black(x, y);
          ++x;
          continue;
        }
        // A word of 2 to 9 glyphs, each a few vertical and horizontal strokes.
        Random glyphs{static_cast<uint32_t>(top * 131 + x * 7 + 1)};
        const int letters = 2 + static_cast<int>(glyphs.next() % 8);
        for (int g = 0; g < letters && x + kPitch < kWidth - kMargin; ++g, x += kPitch) {
          const uint32_t shape = glyphs.next();
          for (int k = 0; k < 24; ++k) {
            const bool stroke = (shape >> (k % 32)) & 1;
            if (stroke && ((k < 8 && (y - top) % 9 < 3) ||
                           (k >= 8 && (k - 8) * 2 < kGlyph && (y - top) >= (k - 8) * 2 - 3))) {
              black(x + k, y);
            }
          }
        }
        x += kPitch;  // the space after the word
      }
    }
  }
  return image;
}

// Every pixel a coin toss.
pcxtest::Image noise_image() {
  pcxtest::Image image;
  image.width = kWidth;
  image.height = kHeight;
  image.bpl = (kWidth + 7) / 8;
  image.data.resize(static_cast<std::size_t>(image.bpl * kHeight));
  Random random{99};
  for (uint8_t& byte : image.data) byte = static_cast<uint8_t>(random.next() >> 11);
  return image;
}

// Writes the image as `name` in a child of its own: a spawned process starts
// its peak memory from its parent's, so the parent stays small.
bool write_image(const char* name, const std::function<pcxtest::Image()>& make) {
  if (const pid_t maker = fork(); maker == 0) {
    const std::string pcx = pcxtest::encode_pcx(make());
    std::ofstream(name, std::ios::binary)
        .write(pcx.data(), static_cast<std::streamsize>(pcx.size()));
    _exit(0);
  } else {
    return maker > 0 && waitpid(maker, nullptr, 0) == maker;
  }
}

struct Row {
  const char* label;
  Measure ours, netpbm, floor;
  std::uintmax_t bytes = 0;
};

void print_row(const Row& row) {
  std::printf(
      "  %-26s ours %7.2f ms  netpbm %7.2f ms  %5.1fx   cat floor %6.2f ms (ours %4.2fx it)\n",
      row.label, row.ours.seconds * 1e3, row.netpbm.seconds * 1e3,
      row.netpbm.seconds / row.ours.seconds, row.floor.seconds * 1e3,
      row.ours.seconds / row.floor.seconds);
  std::printf(
      "  %-26s %ju bytes; peak ours %.1f MiB, netpbm largest stage %.1f MiB (ours/largest %.2f), "
      "all stages %.1f MiB%s\n",
      "", row.bytes, mib(row.ours.peak_kib), mib(row.netpbm.peak_kib),
      static_cast<double>(row.ours.peak_kib) /
          static_cast<double>(std::max(1L, row.netpbm.peak_kib)),
      mib(row.netpbm.total_peak_kib),
      row.ours.ok && row.netpbm.ok && row.floor.ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string program =
      argc > 2 ? std::filesystem::absolute(argv[2]).string() : PCXSHOW_PROGRAM;

  const std::filesystem::path dir = testsupport::make_temp_dir("print_bench");
  if (dir.empty()) return 1;
  std::filesystem::current_path(dir);

  struct Picture {
    const char* file;
    const char* name;
    std::function<pcxtest::Image()> make;
  };
  const Picture pictures[] = {
      {"page.pcx", "page", page_image},
      {"mixed.pcx", "mixed", [] { return pcxtest::make_image(kWidth, kHeight, 20240601); }},
      {"noise.pcx", "noise", noise_image},
  };
  std::printf("print bench: %dx%d one-bit PCX files, median of %d interleaved runs, %s\n", kWidth,
              kHeight, runs, program.c_str());
  bool all_ok = true;
  for (const Picture& picture : pictures) {
    if (!write_image(picture.file, picture.make)) return 1;
    std::printf(" %s: %ju bytes\n", picture.name,
                static_cast<std::uintmax_t>(std::filesystem::file_size(picture.file)));
    const std::vector<std::string> to_gray = {"ppmtopgm"};
    const std::vector<std::vector<std::string>> netpbm_lj = {
        {"pcxtoppm", picture.file}, to_gray, {"pgmtopbm", "-threshold"}, {"pbmtolj"}};
    const std::vector<std::vector<std::string>> netpbm_epson = {{"pcxtoppm", picture.file},
                                                                to_gray,
                                                                {"pgmtopbm", "-threshold"},
                                                                {"pamcut", "-width", "1024"},
                                                                {"pbmtoepson"}};
    for (const char* keyword : {"LPRINT", "DPRINT"}) {
      const bool laser = keyword[0] == 'L';
      std::vector<Measure> ours, netpbm, floor;
      std::uintmax_t bytes = 0;
      for (int i = 0; i < runs; ++i) {
        std::fclose(std::fopen("LPT1", "wb"));  // LPT1 a regular file, appended to
        ours.push_back(run_pipeline({{program, picture.file, keyword}}, "print.out"));
        bytes = std::filesystem::file_size("LPT1");
        netpbm.push_back(run_pipeline(laser ? netpbm_lj : netpbm_epson, "netpbm.out"));
        floor.push_back(run_pipeline({{"cat", "LPT1"}}, "cat.out"));
      }
      char label[64];
      std::snprintf(label, sizeof label, "%s %s", picture.name, keyword);
      const Row row{label, median_of(ours), median_of(netpbm), median_of(floor), bytes};
      print_row(row);
      all_ok = all_ok && row.ours.ok && row.netpbm.ok && row.floor.ok;
    }
  }
  const std::vector<std::string> libraries = libraries_of_a_print(program, "LPRINT");
  std::printf("  a print maps %zu shared libraries:", libraries.size());
  for (const std::string& name : libraries) std::printf(" %s", name.c_str());
  std::printf("%s\n",
              libraries.empty() ? " (not seen: the print did not wait for its printer)" : "");
  std::filesystem::current_path("/");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return all_ok ? 0 : 1;
}
