// SPDX-License-Identifier: MIT
// Storage faults for the soak: write(2) is wrapped at link time
// (-Wl,--wrap=write), so the program's own writes to one of its output files
// fail as a real disk's do, at a chosen byte: a full disk (ENOSPC), the
// file-size limit (EFBIG) or a failing device (EIO). The program is
// unchanged; only this binary's link differs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace storage_faults {

// The output files a fault can hit.
enum File : int { session_log, mail_capture, forum_capture, download_target, result_script, files };
enum Kind : int { no_space, too_big, io_error, kinds };

struct Fault {
  File file = session_log;
  Kind kind = no_space;
  off_t at = 0;  // the first byte of the file that does not go in
};

// What came of the armed fault.
struct Outcome {
  bool fired = false;        // a write reached the drawn byte
  uint32_t fired_at = 0;     // the tick it did
  std::string result_meant;  // script.res as the program wrote it, when it is the file hit
  off_t result_room = 0;     // the end of script.res's reserved room when the fault came
};

// Only files under `directory` are on the faulty disk.
void arm(const Fault& fault, const std::string& directory);
Outcome disarm();

const char* file_name(File f);
const char* kind_name(Kind k);

}  // namespace storage_faults
