// SPDX-License-Identifier: MIT
#include "hostsim/xmodem_peer.h"
#include "hostsim/monotonic_clock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "hostsim/trace_log.h"

namespace {

// Runs a file transfer by starting sx or rx as a child process and carrying bytes between its
// pipes and the line. send_with_sx and receive_with_rx start the child, hand it to relay, then
// reap it with finish_child. Bytes waiting in line.pending go to the child first, which is how a
// start character already read still reaches sx. A negative relay result means the line went away,
// and 1 a failure, the time limit or a planned cancel; either has the child killed.
constexpr int kStartWaitMs = 60000;
constexpr int kTransferLimitMs = 600000;
constexpr char kCan = 0x18;
constexpr int kAnswerWaitMs = 15000;

struct Child {
  pid_t pid = -1;
  int to_child = -1;    // its standard input
  int from_child = -1;  // its standard output
};

// Starts `argv` in `dir` with its standard input and output on pipes and
// its diagnostics thrown away. Returns 0, or -1.
int start_child(const std::vector<std::string>& argv, const std::string& dir, Child& child) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // input open and never see it end. The copies dup2 makes on 0 and 1 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when exec failed. start_child still returns 0 in the parent, so the failure shows up
    // as status 127 from finish_child.
    _exit(127);
  }
  close(in[0]);
  // With this copy of the write end left open, read on from_child would never return 0 and
  // relay_bytes would not notice the child's end.
  close(out[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  child = {pid, in[1], out[0]};
  return 0;
}

// Closes the pipes before waiting, so a child still reading its input sees the end of it and can
// finish. Gives the exit code, or 128 plus the signal number: a child killed here gives 128 + 9 =
// 137. Returns -1 when there is no child.
int finish_child(Child& child, bool kill_it) {
  if (child.to_child >= 0) close(child.to_child);
  if (child.from_child >= 0) close(child.from_child);
  child.to_child = child.from_child = -1;
  if (child.pid < 0) return -1;
  if (kill_it) kill(child.pid, SIGKILL);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {}
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status)
                           : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int relay_bytes(PtyLine& line, Child& child, int64_t cancel_after, bool count_child_output,
                bool& cancelled);

// Relays between the line and the child until the child ends its output.
// Counts the bytes the child sent (count_child_output) or was given;
// the far end cancels once the counted side reaches `cancel_after`.
int relay(PtyLine& line, Child& child, int64_t cancel_after, bool count_child_output,
          bool& cancelled) {
  cancelled = false;
  // Set around the one call because relay_bytes returns from several places, and the flag must be
  // off again after each.
  trace.summarise = true;
  const int r = relay_bytes(line, child, cancel_after, count_child_output, cancelled);
  trace.summarise = false;
  return r;
}

int relay_bytes(PtyLine& line, Child& child, int64_t cancel_after, bool count_child_output,
                bool& cancelled) {
  int64_t counted = 0;
  std::string to_child = line.pending;  // bytes already received belong to the transfer
  line.pending.clear();
  const int64_t deadline = now_ms() + kTransferLimitMs;
  bool child_open = true;
  while (child_open) {
    if (now_ms() > deadline) {
      trace_event("transfer took too long; stopped");
      return 1;
    }
    if (!to_child.empty() && child.to_child >= 0) {
      const ssize_t n = write(child.to_child, to_child.data(), to_child.size());
      if (n > 0) {
        if (!count_child_output) counted += n;
        to_child.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EPIPE) {
        to_child.clear();
      }
    }
    // Checked before the poll, so a limit of 0 cancels before any child output reaches the line; a
    // negative limit never cancels.
    if (cancel_after >= 0 && counted >= cancel_after) {
      cancelled = true;
      return 1;
    }
    // POLLOUT is asked for just while bytes wait, since a pipe with room is ready at once and the
    // loop would spin. The 1000 ms timeout brings the deadline check round on a quiet line.
    pollfd p[3] = {{child.from_child, POLLIN, 0},
                   {line.master, POLLIN, 0},
                   {child.to_child, static_cast<short>(to_child.empty() ? 0 : POLLOUT), 0}};
    if (poll(p, 3, 1000) < 0 && errno != EINTR) return 1;
    if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[2048];
      const ssize_t n = read(child.from_child, buf, sizeof buf);
      if (n > 0) {
        size_t give = static_cast<size_t>(n);
        // Cuts the last piece so that exactly cancel_after bytes go out: with a limit of 1000, 900
        // counted and 300 read, 100 are sent and the next pass cancels.
        if (count_child_output && cancel_after >= 0 && counted + n > cancel_after) {
          give = static_cast<size_t>(cancel_after - counted);
        }
        if (line_send_raw(line, std::string_view(buf, give)) != kLineOk) return kLineHungUp;
        if (count_child_output) counted += static_cast<int64_t>(give);
      } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        child_open = false;
      }
    }
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const int r = line_fill(line, 0);
      if (r < 0) return r;
      to_child += line.pending;
      line.pending.clear();
    }
  }
  return 0;
}

// The far end gives up. A sender cancels in answer to the receiver's next
// NAK or ACK, where a receiver expects a block to begin; a receiver
// cancels at once.
void cancel_on_line(PtyLine& line, bool as_sender) {
  trace_event("far end cancels the transfer");
  if (as_sender) {
    line.pending.clear();
    uint8_t answer = 0;
    line_read_byte(line, kAnswerWaitMs, answer);
  }
  line_send_raw(line, std::string(8, kCan));
}

}  // namespace

int send_with_sx(PtyLine& line, const std::string& name, const std::string& content,
                 int64_t cancel_after) {
  // The content goes to sx from a private temporary file.
  char path[] = "/tmp/hostsim-sx.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!written) {
    unlink(path);
    return 1;
  }
  // The receiver's start character decides the block size; it is handed to
  // sx as the first byte it reads.
  int start = -1;
  const int64_t until = now_ms() + kStartWaitMs;
  while (start != 0x15 && start != 'C') {
    const int64_t left = until - now_ms();
    if (left <= 0) {
      unlink(path);
      trace_event("no start character for %s", name.c_str());
      return 1;
    }
    uint8_t got = 0;
    const int r = line_read_byte(line, static_cast<int>(left), got);
    if (r == kLineHungUp || r == kLineStopped) {
      unlink(path);
      return r;
    }
    if (r == kLineOk) start = got;
  }
  std::vector<std::string> argv{"sx"};
  if (start == 'C') argv.push_back("-k");
  argv.push_back(path);
  Child child;
  if (start_child(argv, "", child) != 0) {
    unlink(path);
    return 1;
  }
  trace_event("sx%s started for %s (%zu bytes)", start == 'C' ? " -k" : "", name.c_str(),
              content.size());
  line.pending.insert(line.pending.begin(), static_cast<char>(start));
  bool cancelled = false;
  const int r = relay(line, child, cancel_after, true, cancelled);
  const int status = finish_child(child, r != 0);
  unlink(path);
  if (r < 0) return r;
  if (cancelled) {
    cancel_on_line(line, true);
    line_purge(line, 1500);
    return 1;
  }
  trace_event("sx ended with status %d", status);
  return r == 0 && status == 0 ? 0 : 1;
}

int receive_with_rx(PtyLine& line, const std::string& dir, const std::string& name,
                    int64_t cancel_after, int64_t& size) {
  size = 0;
  Child child;
  // "--": a name is never read as an option, whatever it looks like.
  if (start_child({"rx", "--", name}, dir, child) != 0) return 1;
  trace_event("rx started for %s/%s", dir.c_str(), name.c_str());
  bool cancelled = false;
  const int r = relay(line, child, cancel_after, false, cancelled);
  const int status = finish_child(child, r != 0);
  if (r < 0) return r;
  if (cancelled) {
    cancel_on_line(line, false);
    line_purge(line, 1500);
    return 1;
  }
  trace_event("rx ended with status %d", status);
  struct stat st {};
  const std::string path = dir + "/" + name;
  // Also filled in when rx failed but left a file; a cancelled transfer or a lost line leaves size
  // at 0.
  if (stat(path.c_str(), &st) == 0) size = st.st_size;
  return r == 0 && status == 0 ? 0 : 1;
}
