// Throughput of the 1K transfers over RFC 2217 through ser2net, against
// lrzsz through the same ser2net in the same run. One ser2net serves one
// pseudo-terminal pair; lrzsz's program on the master side is the far end
// every time:
//   ours in:    sx -k  -> ser2net (rfc2217) -> xfer_1k_receive (serial kit, COM2 -> rfc2217://)
//   ours out:   send_1k (serial kit)  -> ser2net (rfc2217) -> rx
//   lrzsz in:   sx -k  -> ser2net (tcp) -> socat -> rx -c
//   lrzsz out:  socat -> sx -k -> ser2net (tcp) -> rx
// lrzsz cannot speak telnet, so its side takes ser2net's raw TCP accepter
// on the same device; ours pays for the telnet layer (IAC doubling) on top.
// Each is run three times on the same file; the median counts. A ratio
// above 1 means ours is faster. Until the serial kit takes URL links, our
// half is skipped with a message and only lrzsz's figures are printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sessionrun/link/send_1k.h"
#include "kits/serial/serial_kit.h"
#include "tests/link/pty_far_end.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr std::size_t kFileSize = 1u << 20;
constexpr int kRuns = 3;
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

double lrzsz_in() {
  settle();
  std::filesystem::remove("dst.bin");
  const double start = ptyend::wall_seconds();
  const pid_t rx = spawn_plain({"socat", "-b", "8192", tcp_address(), "EXEC:rx -c dst.bin"});
  const pid_t sx = ptyend::spawn({"sx", "-k", "src.bin"}, master);
  const int a = ptyend::finish(sx, 120);
  const int b = ptyend::finish(rx, 120);
  const double t = ptyend::wall_seconds() - start;
  return (a == 0 && b == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0;
}

double lrzsz_out() {
  settle();
  std::filesystem::remove("dst.bin");
  const double start = ptyend::wall_seconds();
  const pid_t rx = ptyend::spawn({"rx", "-c", "dst.bin"}, master, nullptr, true);
  const pid_t sx = spawn_plain({"socat", "-b", "8192", tcp_address(), "EXEC:sx -k src.bin"});
  const int a = ptyend::finish(sx, 120);
  const int b = ptyend::finish(rx, 120);
  const double t = ptyend::wall_seconds() - start;
  return (a == 0 && b == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0;
}

double ours_in() {
  settle();
  std::filesystem::remove("dst.bin");
  if (port_open(1, 3, kRxRingSize, kTxRingSize, kBaud, 0, 1, 8, 1, 1) != 0) return 0;
  const double start = ptyend::wall_seconds();
  const pid_t sx = ptyend::spawn({"sx", "-k", "src.bin"}, master);
  const int16_t r = xfer_1k_receive(1, "dst.bin", nullptr, nullptr, 24);
  const int status = ptyend::finish(sx, 120);
  const double t = ptyend::wall_seconds() - start;
  port_close(1);
  return (r == 0 && status == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0;
}

double ours_out() {
  settle();
  std::filesystem::remove("dst.bin");
  if (port_open(1, 3, kRxRingSize, kTxRingSize, kBaud, 0, 1, 8, 1, 1) != 0) return 0;
  const double start = ptyend::wall_seconds();
  const pid_t rx = ptyend::spawn({"rx", "dst.bin"}, master, nullptr, true);
  const int16_t r = send_1k(1, "src.bin", nullptr, nullptr, 24);
  const int status = ptyend::finish(rx, 120);
  const double t = ptyend::wall_seconds() - start;
  port_close(1);
  return (r == 0 && status == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0;
}

double median(double (*run)()) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const double t = run();
    if (t <= 0) return 0;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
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
      yaml << "connection: &line" << i << "\n  accepter: " << accepters[i] << ",127.0.0.1," << ports[i]
           << "\n  enable: on\n  options:\n    kickolduser: true\n  connector: serialdev," << line.slave_path()
           << "," << kBaud << "n81,local\n";
    }
  }
  const pid_t ser2net = spawn_plain({"/usr/sbin/ser2net", "-n", "-c", "ser2net.yaml", "-P", "ser2net.pid"});
  for (int i = 0; i < 100 && !(listening(rfc_port) && listening(tcp_port)); ++i) usleep(50'000);
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(rfc_port);
  if (symlink(url.c_str(), "COM2") != 0) {
    std::perror("net xfer: COM2");
    return 1;
  }

  // "net_xfer_bench in" or "net_xfer_bench out" times one of ours once
  // (for profiling); without an argument everything runs.
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "in" || only == "out") {
    const double t = only == "in" ? ours_in() : ours_out();
    std::printf("net xfer: ours %s %.3f s\n", only.c_str(), t);
    kill(ser2net, SIGTERM);
    ptyend::finish(ser2net, 5);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return t > 0 ? 0 : 1;
  }
  const double lin = median(lrzsz_in);
  const double lout = median(lrzsz_out);
  int16_t probe = 0;
  const bool ours = kit_takes_urls(probe);
  const double in = ours ? median(ours_in) : 0;
  const double out = ours ? median(ours_out) : 0;
  kill(ser2net, SIGTERM);
  ptyend::finish(ser2net, 5);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);

  const double mb = static_cast<double>(kFileSize) / 1e6;
  std::printf("net xfer: %zu bytes through ser2net at %d bit/s over a pseudo-terminal, median of %d runs\n",
              kFileSize, static_cast<int>(kBaud), kRuns);
  if (lin <= 0 || lout <= 0) {
    std::printf("  an lrzsz transfer failed (in %.3f s, out %.3f s)\n", lin, lout);
    return 1;
  }
  std::printf("  in:  sx -k -> ser2net tcp -> socat rx -c  %7.3f s  %8.3f MB/s\n", lin, mb / lin);
  std::printf("  out: socat sx -k -> ser2net tcp -> rx -c  %7.3f s  %8.3f MB/s\n", lout, mb / lout);
  if (!ours) {
    std::printf("  ours skipped: the serial kit does not reach COM2 -> %s yet (port_open gave %d)\n", url.c_str(),
                probe);
    return 0;
  }
  if (in <= 0 || out <= 0) {
    std::printf("  a transfer of ours failed (in %.3f s, out %.3f s)\n", in, out);
    return 1;
  }
  std::printf("  in:  sx -k -> rfc2217 -> xfer_1k_receive  %7.3f s  %8.3f MB/s  ratio %.2f\n", in, mb / in, lin / in);
  std::printf("  out: send_1k -> rfc2217 -> rx             %7.3f s  %8.3f MB/s  ratio %.2f\n", out, mb / out,
              lout / out);
  return 0;
}
