// SPDX-License-Identifier: MIT
#include "tests/soak/storage_faults.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kits/sim/sim_kit.h"

extern "C" ssize_t __real_write(int fd, const void* data, size_t size);
extern "C" int __real_fallocate(int fd, int mode, off_t offset, off_t length);

namespace storage_faults {
namespace {

struct State {
  bool armed = false;
  Fault fault;
  std::string directory;
  Outcome outcome;
  bool disk_full = false;
  off_t result_room_end = 0;  // how far script.res's room on the disk goes
  // A write_all that takes up the rest of a cut write again: not new bytes.
  const char* rest_at = nullptr;
  size_t rest_size = 0;
} state;

// Which output file `fd` is, or -1 for one off the faulty disk.
int output_file(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return -1;
  path[n] = '\0';
  if (std::strncmp(path, state.directory.c_str(), state.directory.size()) != 0) return -1;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (std::strcmp(name, "Session.TMP") == 0) return session_log;
  if (std::strcmp(name, "mail.tmp") == 0) return mail_capture;
  if (std::strcmp(name, "frm.txt") == 0) return forum_capture;
  if (std::strcmp(name, "data.bin") == 0 || std::strncmp(name, "SAV", 3) == 0)
    return download_target;
  if (std::strcmp(name, "script.res") == 0) return result_script;
  return -2;  // another file on the same disk
}

int error_of(Kind k) { return k == no_space ? ENOSPC : k == too_big ? EFBIG : EIO; }

ssize_t fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

void arm(const Fault& fault, const std::string& directory) {
  state = State{};
  state.armed = true;
  state.fault = fault;
  state.directory = directory;
}

Outcome disarm() {
  state.armed = false;
  return state.outcome;
}

const char* file_name(File f) {
  static const char* const kNames[] = {"Session.TMP", "mail.tmp", "forum capture",
                                       "download target", "script.res"};
  return kNames[f];
}

const char* kind_name(Kind k) {
  static const char* const kNames[] = {"ENOSPC", "EFBIG", "EIO"};
  return kNames[k];
}

}  // namespace storage_faults

using namespace storage_faults;

extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (!state.armed || size == 0) return __real_write(fd, data, size);
  const int file = output_file(fd);
  if (file == -1) return __real_write(fd, data, size);
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return __real_write(fd, data, size);
  const char* bytes = static_cast<const char*>(data);

  const bool hit = file == state.fault.file;
  if (hit && file == result_script) {
    if (bytes != state.rest_at || size != state.rest_size)
      state.outcome.result_meant.append(bytes, size);
    state.rest_at = nullptr;
  }

  // The drawn byte: the disk fills there, or the file meets its limit or a
  // bad sector. On a full disk no file grows any more, except into the room
  // the program reserved behind script.res.
  const bool crosses = at + static_cast<off_t>(size) > state.fault.at;
  if (hit && crosses && !state.outcome.fired) {
    state.outcome.fired = true;
    state.outcome.fired_at = sim::now();
    if (state.fault.kind == no_space) state.disk_full = true;
    state.outcome.result_room = state.result_room_end;
  }
  off_t limit = -1;
  int error = ENOSPC;
  if (hit && state.fault.kind != no_space) {
    limit = state.fault.at;
    error = error_of(state.fault.kind);
  } else if (state.disk_full) {
    struct stat st {};
    const off_t end = fstat(fd, &st) == 0 ? st.st_size : at;
    limit = std::max(end, at);
    if (hit) limit = std::max(limit, state.fault.at);
    if (file == result_script) limit = std::max(limit, state.result_room_end);
  }
  if (limit < 0 || at + static_cast<off_t>(size) <= limit) return __real_write(fd, data, size);
  if (at >= limit) return fail(error);
  // What fits goes; the rest fails on the next call, as a disk does.
  const ssize_t went = __real_write(fd, data, static_cast<size_t>(limit - at));
  if (went > 0 && hit && file == result_script) {
    state.rest_at = bytes + went;
    state.rest_size = size - static_cast<size_t>(went);
  }
  return went;
}

// Room the program reserves behind script.res is the room it finds on a full
// disk; the full disk refuses more.
extern "C" int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
  if (!state.armed || output_file(fd) != result_script)
    return __real_fallocate(fd, mode, offset, length);
  if (mode & FALLOC_FL_PUNCH_HOLE) {
    state.result_room_end = std::min(state.result_room_end, offset);
  } else {
    if (state.disk_full && offset + length > state.result_room_end) {
      errno = ENOSPC;
      return -1;
    }
    state.result_room_end = std::max(state.result_room_end, offset + length);
  }
  return __real_fallocate(fd, mode, offset, length);
}
