// SPDX-License-Identifier: MIT
// Throughput of the 1K transfers over RFC 2217 through ser2net, against
// lrzsz through the same ser2net in the same run. One ser2net serves one
// pseudo-terminal pair; lrzsz's program on the master side is the far end
// every time:
//   ours in:    sx -k  -> ser2net (rfc2217) -> xfer_1k_receive (serial kit, COM2 -> rfc2217://)
//   ours out:   send_1k (serial kit)  -> ser2net (rfc2217) -> rx (checksum: send_1k
//               starts on "K" or NAK only)
//   lrzsz in:   sx -k  -> ser2net (tcp) -> socat -> rx -c
//   lrzsz out:  socat -> sx -k -> ser2net (tcp) -> rx -c
// lrzsz cannot speak telnet, so its side takes ser2net's raw TCP accepter
// on the same device; ours pays for the telnet layer (IAC doubling) on top.
// The four take turns, five times over, so that a machine that gets busier
// or quieter part way weighs on all alike; the medians count. A ratio above
// 1 means ours is faster. Besides the time, the CPU each near end spends
// per MB: our process against socat and its lrzsz program together (the far
// end's sx or rx, and ser2net, are the same for both; a ratio above 1 means
// ours spends less). The bound is the ping-pong of a 1029-byte frame and
// its ACK through ser2net's raw accepter, once per block: no XMODEM
// transfer over that line can be faster.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_cpu.h"
#include "kits/serial/serial_kit.h"
#include "sessionrun/link/send_1k.h"
#include "tests/link/pty_far_end.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr std::size_t kFileSize = 1u << 20;
constexpr int kRuns = 5;
constexpr int kPingPongs = 200;
constexpr int32_t kBaud = 115200;

uint16_t rfc_port = 0;
uint16_t tcp_port = 0;
int master = -1;

using testsupport::free_port;

using testsupport::listening;

bool same_prefix(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  std::string x(kFileSize, '\0');
  std::string y(kFileSize, '\0');
  fa.read(x.data(), static_cast<std::streamsize>(kFileSize));
  fb.read(y.data(), static_cast<std::streamsize>(kFileSize));
  return fa.gcount() == static_cast<std::streamsize>(kFileSize) && x == y;
}

// ser2net lets the device go between connections.
void settle() { usleep(300'000); }

pid_t spawn_plain(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}
// nodelay: each ACK leaves at once, as ours does (the back-end sets
// TCP_NODELAY); without it Nagle holds every ACK behind the last block.
std::string tcp_address() { return "TCP:127.0.0.1:" + std::to_string(tcp_port) + ",nodelay"; }

// One timed transfer: wall seconds (0 when it failed) and the near end's
// CPU seconds.
struct Run {
  double seconds = 0;
  double cpu = 0;
};

using benchcpu::cpu_of;
using benchcpu::self_cpu;

Run lrzsz_in() {
  settle();
  std::filesystem::remove("dst.bin");
  const double start = ptyend::wall_seconds();
  const pid_t rx = spawn_plain({"socat", "-b", "8192", tcp_address(), "EXEC:rx -c dst.bin"});
  const pid_t sx = ptyend::spawn({"sx", "-k", "src.bin"}, master);
  double near = 0;
  const int a = ptyend::finish(sx, 120);
  const int b = ptyend::finish(rx, 120, &near);
  const double t = ptyend::wall_seconds() - start;
  return {(a == 0 && b == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0, near};
}

Run lrzsz_out() {
  settle();
  std::filesystem::remove("dst.bin");
  const double start = ptyend::wall_seconds();
  const pid_t rx = ptyend::spawn({"rx", "-c", "dst.bin"}, master, nullptr, true);
  const pid_t sx = spawn_plain({"socat", "-b", "8192", tcp_address(), "EXEC:sx -k src.bin"});
  double near = 0;
  const int a = ptyend::finish(sx, 120, &near);
  const int b = ptyend::finish(rx, 120);
  const double t = ptyend::wall_seconds() - start;
  return {(a == 0 && b == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0, near};
}

Run ours_in() {
  settle();
  std::filesystem::remove("dst.bin");
  if (port_open(1, 3, kRxRingSize, kTxRingSize, kBaud, 0, 1, 8, 1, 1) != 0) return {};
  const double start = ptyend::wall_seconds();
  const double cpu = self_cpu();
  const pid_t sx = ptyend::spawn({"sx", "-k", "src.bin"}, master);
  const int16_t r = xfer_1k_receive(1, "dst.bin", nullptr, nullptr, 24);
  const int status = ptyend::finish(sx, 120);
  const double t = ptyend::wall_seconds() - start;
  port_close(1);
  const double used = self_cpu() - cpu;
  return {(r == 0 && status == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0, used};
}

Run ours_out() {
  settle();
  std::filesystem::remove("dst.bin");
  if (port_open(1, 3, kRxRingSize, kTxRingSize, kBaud, 0, 1, 8, 1, 1) != 0) return {};
  const double start = ptyend::wall_seconds();
  const double cpu = self_cpu();
  // rx starts with NAK: send_1k answers only the service's "K" or a NAK.
  const pid_t rx = ptyend::spawn({"rx", "dst.bin"}, master, nullptr, true);
  const int16_t r = send_1k(1, "src.bin", nullptr, nullptr, 24);
  const int status = ptyend::finish(rx, 120);
  const double t = ptyend::wall_seconds() - start;
  port_close(1);
  const double used = self_cpu() - cpu;
  return {(r == 0 && status == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0, used};
}

// The ping-pong of a frame and its ACK between the device and a TCP client
// of ser2net's raw accepter.
double ping_pong() {
  settle();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(tcp_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  double t = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    usleep(100'000);  // ser2net opens the device
    t = ptyend::ping_pong(master, fd, kPingPongs);
  }
  close(fd);
  return t;
}

// Whether the serial kit reaches COM2 -> rfc2217:// at all.
bool kit_takes_urls(int16_t& result) {
  settle();
  result = port_open(1, 3, kRxRingSize, kTxRingSize, kBaud, 0, 1, 8, 1, 1);
  if (result == 0) port_close(1);
  return result == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int null = open("/dev/null", O_RDONLY);  // no keys for the engines
  if (null >= 0) dup2(null, 0);
  signal(SIGPIPE, SIG_IGN);
  if (access("/usr/sbin/ser2net", X_OK) != 0 || system("command -v socat >/dev/null") != 0) {
    std::printf("net xfer: needs ser2net and socat (tools/deps.sh)\n");
    return 1;
  }
  const std::string dir = testsupport::make_temp_dir("netxferbench");
  if (dir.empty() || chdir(dir.c_str()) != 0) return 1;
  {
    std::FILE* f = std::fopen("src.bin", "wb");
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < kFileSize; ++i) std::fputc(static_cast<int>(rng() & 0xFF), f);
    std::fclose(f);
  }
  ptyend::Line line;
  if (!line.ok()) return 1;
  master = line.master();
  rfc_port = free_port();
  tcp_port = free_port();
  {
    std::ofstream yaml("ser2net.yaml");
    // nodelay: ser2net sends each read of the device at once, as a UART
    // would, instead of holding the tail of a block until the last is acked.
    const char* accepters[] = {"telnet(rfc2217),tcp(nodelay)", "tcp(nodelay)"};
    const uint16_t ports[] = {rfc_port, tcp_port};
    for (int i = 0; i < 2; ++i) {
      yaml << "connection: &line" << i << "\n  accepter: " << accepters[i] << ",127.0.0.1,"
           << ports[i]
           << "\n  enable: on\n  options:\n    kickolduser: true\n  connector: serialdev,"
           << line.slave_path() << "," << kBaud << "n81,local\n";
    }
  }
  const pid_t ser2net =
      spawn_plain({"/usr/sbin/ser2net", "-n", "-c", "ser2net.yaml", "-P", "ser2net.pid"});
  for (int i = 0; i < 100 && !(listening(rfc_port) && listening(tcp_port)); ++i) usleep(50'000);
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(rfc_port);
  if (symlink(url.c_str(), "COM2") != 0) {
    std::perror("net xfer: COM2");
    return 1;
  }

  // "net_xfer_bench in" or "out" times one of ours once, "lrzsz-in" or
  // "lrzsz-out" one of lrzsz's (for profiling); without an argument
  // everything runs.
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "in" || only == "out" || only == "lrzsz-in" || only == "lrzsz-out") {
    const Run r = only == "in"         ? ours_in()
                  : only == "out"      ? ours_out()
                  : only == "lrzsz-in" ? lrzsz_in()
                                       : lrzsz_out();
    std::printf("net xfer: %s %.3f s, near end CPU %.3f s\n", only.c_str(), r.seconds, r.cpu);
    kill(ser2net, SIGTERM);
    ptyend::finish(ser2net, 5);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return r.seconds > 0 ? 0 : 1;
  }
  int16_t probe = 0;
  if (!kit_takes_urls(probe)) {
    std::printf("net xfer: the serial kit does not reach COM2 -> %s (port_open gave %d)\n",
                url.c_str(), probe);
    return 1;
  }
  const double pong = ping_pong();
  // Turns: lrzsz in, ours in, lrzsz out, ours out, five times over.
  Run (*const runs[4])() = {lrzsz_in, ours_in, lrzsz_out, ours_out};
  const char* const names[4] = {"lrzsz in", "ours in", "lrzsz out", "ours out"};
  std::array<std::vector<double>, 4> times, cpus;
  bool failed = false;
  for (int i = 0; i < kRuns && !failed; ++i) {
    for (std::size_t k = 0; k < 4 && !failed; ++k) {
      const Run r = runs[k]();
      if (r.seconds <= 0) {
        std::printf("net xfer: %s failed in turn %d\n", names[k], i + 1);
        failed = true;
      }
      times[k].push_back(r.seconds);
      cpus[k].push_back(r.cpu);
    }
  }
  kill(ser2net, SIGTERM);
  ptyend::finish(ser2net, 5);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  if (failed || pong <= 0) {
    if (pong <= 0) std::printf("net xfer: the ping-pong through ser2net failed\n");
    return 1;
  }
  std::array<double, 4> t{}, c{};
  for (std::size_t k = 0; k < 4; ++k) {
    std::sort(times[k].begin(), times[k].end());
    std::sort(cpus[k].begin(), cpus[k].end());
    t[k] = times[k][kRuns / 2];
    c[k] = cpus[k][kRuns / 2];
  }
  const double mb = static_cast<double>(kFileSize) / 1e6;
  const double blocks = static_cast<double>(kFileSize / 1024);
  const double bound = blocks * pong;
  std::printf(
      "net xfer: %zu bytes through ser2net at %d bit/s over a pseudo-terminal, medians of %d "
      "turns\n",
      kFileSize, static_cast<int>(kBaud), kRuns);
  std::printf(
      "  bound: %.0f blocks x %.1f us (1029-byte frame and its ACK through ser2net tcp) = %.3f s\n",
      blocks, pong * 1e6, bound);
  std::printf("  %-38s %7s %9s %8s %9s %7s %9s\n", "", "s", "MB/s", "of bound", "CPU s/MB", "ratio",
              "CPU ratio");
  const char* const rows[4] = {
      "in:  sx -k -> ser2net tcp -> socat rx -c", "in:  sx -k -> rfc2217 -> xfer_1k_receive",
      "out: socat sx -k -> ser2net tcp -> rx -c", "out: send_1k -> rfc2217 -> rx"};
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t peer = k & ~std::size_t{1};  // lrzsz's row of the same direction
    std::printf("  %-38s %7.3f %9.3f %8.2f %9.4f", rows[k], t[k], mb / t[k], bound / t[k],
                c[k] / mb);
    if (k != peer) std::printf(" %7.2f %9.2f", t[peer] / t[k], c[k] > 0 ? c[peer] / c[k] : 0.0);
    std::printf("\n");
  }
  return 0;
}
