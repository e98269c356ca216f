// SPDX-License-Identifier: MIT
// Throughput of the 1K transfers over a pseudo-terminal, against lrzsz's
// own pair in the same run, each direction in the mode each side would use
// and with one relay (pipes copied to the master, see ptyend::spawn) on
// every path:
//   lrzsz in:  sx -k (master) -> rx -c (slave, through the relay)
//   ours in:   sx -k (master, through the relay) -> xfer_1k_receive (slave,
//              the Linux serial kit)
//   lrzsz out: sx -k (slave) -> rx -c (master, through the relay)
//   ours out:  send_1k (slave, the Linux serial kit) -> rx (master, through
//              the relay; checksum, as send_1k starts on "K" or NAK only)
// Each is run five times on the same file, the four taking turns so that a
// machine that gets busier or quieter part way weighs on all alike; the
// median counts. A ratio above 1 means ours is faster. The bound is the
// ping-pong of a 1029-byte frame and its ACK over the bare pseudo-terminal,
// once per block: no XMODEM transfer over it can be faster.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kits/serial/serial_kit.h"
#include "sessionrun/link/send_1k.h"
#include "tests/link/pty_far_end.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr std::size_t kFileSize = 4u << 20;
constexpr int kRuns = 5;
constexpr int kPingPongs = 500;

bool same_prefix(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  for (std::size_t i = 0; same && i < kFileSize; ++i) same = std::fgetc(fa) == std::fgetc(fb);
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

// One timed transfer; the time is 0 when it failed.
double ours_in() {
  std::filesystem::remove("dst.bin");
  ptyend::Line line;
  if (!line.ok() || !line.link_as("COM2")) return 0;
  if (port_open(1, 3, kRxRingSize, kTxRingSize, 115200, 0, 1, 8, 1, 1) != 0) return 0;
  const double start = ptyend::wall_seconds();
  const pid_t sx = ptyend::spawn({"sx", "-k", "src.bin"}, line.master(), nullptr, true);
  const int16_t r = xfer_1k_receive(1, "dst.bin", nullptr, nullptr, 24);
  const int status = ptyend::finish(sx, 60);
  const double t = ptyend::wall_seconds() - start;
  port_close(1);
  return (r == 0 && status == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0;
}

double ours_out() {
  std::filesystem::remove("dst.bin");
  ptyend::Line line;
  if (!line.ok() || !line.link_as("COM2")) return 0;
  if (port_open(1, 3, kRxRingSize, kTxRingSize, 115200, 0, 1, 8, 1, 1) != 0) return 0;
  const double start = ptyend::wall_seconds();
  const pid_t rx = ptyend::spawn({"rx", "dst.bin"}, line.master(), nullptr, true);
  const int16_t r = send_1k(1, "src.bin", nullptr, nullptr, 24);
  const int status = ptyend::finish(rx, 60);
  const double t = ptyend::wall_seconds() - start;
  port_close(1);
  return (r == 0 && status == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0;
}

// lrzsz against itself, sx on one side and rx (through the relay, as
// above) on the other: "in" puts sx on the master, "out" on the slave.
double lrzsz_pair(bool sx_on_master) {
  std::filesystem::remove("dst.bin");
  ptyend::Line line;
  if (!line.ok()) return 0;
  const int slave = open(line.slave_path().c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) return 0;
  const int rx_fd = sx_on_master ? slave : line.master();
  const int sx_fd = sx_on_master ? line.master() : slave;
  const double start = ptyend::wall_seconds();
  const pid_t rx = ptyend::spawn({"rx", "-c", "dst.bin"}, rx_fd, nullptr, true);
  const pid_t sx = ptyend::spawn({"sx", "-k", "src.bin"}, sx_fd);
  const int a = ptyend::finish(sx, 60);
  const int b = ptyend::finish(rx, 60);
  const double t = ptyend::wall_seconds() - start;
  close(slave);
  return (a == 0 && b == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0;
}

double lrzsz_in() { return lrzsz_pair(true); }
double lrzsz_out() { return lrzsz_pair(false); }

// The ping-pong of a frame and its ACK over a bare pseudo-terminal.
double ping_pong() {
  ptyend::Line line;
  if (!line.ok()) return 0;
  const int slave = open(line.slave_path().c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) return 0;
  const double t = ptyend::ping_pong(line.master(), slave, kPingPongs);
  close(slave);
  return t;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The medians of lrzsz in, ours in, lrzsz out and ours out, in turns; 0
// for one whose transfer failed.
std::array<double, 4> medians() {
  double (*const runs[4])() = {lrzsz_in, ours_in, lrzsz_out, ours_out};
  const char* const names[4] = {"lrzsz in", "ours in", "lrzsz out", "ours out"};
  std::array<std::vector<double>, 4> times;
  for (int i = 0; i < kRuns; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      const double t = runs[k]();
      if (t <= 0) {
        std::fprintf(stderr, "xfer: %s failed in turn %d\n", names[k], i + 1);
        return {};
      }
      times[k].push_back(t);
    }
  }
  return {median(times[0]), median(times[1]), median(times[2]), median(times[3])};
}

}  // namespace

int main(int argc, char** argv) {
  const int null = open("/dev/null", O_RDONLY);  // no keys for the engines
  if (null >= 0) dup2(null, 0);
  const std::string dir = testsupport::make_temp_dir("xferbench");
  if (dir.empty() || chdir(dir.c_str()) != 0) return 1;
  {
    std::FILE* f = std::fopen("src.bin", "wb");
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < kFileSize; ++i) std::fputc(static_cast<int>(rng() & 0xFF), f);
    std::fclose(f);
  }

  // "xfer_bench in", "out", "lrzsz-in" or "lrzsz-out" times one transfer
  // alone (for profiling); without an argument everything runs.
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "in" || only == "out" || only == "lrzsz-in" || only == "lrzsz-out") {
    const double t = only == "in"         ? ours_in()
                     : only == "out"      ? ours_out()
                     : only == "lrzsz-in" ? lrzsz_in()
                                          : lrzsz_out();
    std::printf("xfer: %s %.3f s\n", only.c_str(), t);
    return t > 0 ? 0 : 1;
  }
  const double pong = ping_pong();
  const auto [lin, in, lout, out] = medians();
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  if (pong <= 0 || lin <= 0 || in <= 0 || lout <= 0 || out <= 0) {
    std::printf(
        "xfer: a run failed (ping-pong %.6f s, lrzsz in %.3f s, ours in %.3f s, lrzsz out %.3f s, "
        "ours out %.3f s)\n",
        pong, lin, in, lout, out);
    return 1;
  }
  const double mb = static_cast<double>(kFileSize) / 1e6;
  const double bound = static_cast<double>(kFileSize / 1024) * pong;
  std::printf("xfer: %zu bytes over a pseudo-terminal, median of %d turns\n", kFileSize, kRuns);
  std::printf("  bound: %zu blocks x %.1f us (1029-byte frame and its ACK) = %.3f s\n",
              kFileSize / 1024, pong * 1e6, bound);
  std::printf("  in:  lrzsz sx -k -> rx -c      %7.3f s  %8.2f MB/s  %.2f of bound\n", lin,
              mb / lin, bound / lin);
  std::printf("  in:  sx -k -> xfer_1k_receive  %7.3f s  %8.2f MB/s  %.2f of bound  ratio %.2f\n",
              in, mb / in, bound / in, lin / in);
  std::printf("  out: lrzsz sx -k -> rx -c      %7.3f s  %8.2f MB/s  %.2f of bound\n", lout,
              mb / lout, bound / lout);
  std::printf("  out: send_1k -> rx             %7.3f s  %8.2f MB/s  %.2f of bound  ratio %.2f\n",
              out, mb / out, bound / out, lout / out);
  return 0;
}
