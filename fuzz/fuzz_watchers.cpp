// SPDX-License-Identifier: MIT
// The prompt, forum and listing watchers and the date comparison on
// arbitrary received lines.
//
// Input: flags byte, then the selection up to the first LF, then the line.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kits/serial/serial_kit.h"
#include "kits/sim/sim_kit.h"
#include "sessionrun/dialogue/forum_reading.h"
#include "sessionrun/dialogue/listing_date.h"
#include "sessionrun/dialogue/listing_watch.h"
#include "sessionrun/dialogue/login_dialogue.h"
#include "sessionrun/session/session_state.h"

namespace {

// Cuts the text to room - 1 bytes so the closing zero fits. room must be at least 1, since room -
// 1 would wrap at zero. Zero bytes in the input are copied too, so a string reader may see less
// than n bytes.
void copy_text(char* to, std::size_t room, const uint8_t* from, std::size_t n) {
  n = std::min(n, room - 1);
  std::memcpy(to, from, n);
  to[n] = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzzsupport::enter_scratch_dir();
  const uint8_t flags = data[0];
  ++data;
  --size;
  // With no LF the selection is empty and the whole rest is the line. For "ab\ncd" the selection
  // is 2 bytes and the line, after the LF, 2 more.
  const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  const std::size_t selection_size = lf ? static_cast<std::size_t>(lf - data) : 0;
  const uint8_t* line_data = lf ? lf + 1 : data;
  const std::size_t line_size = size - static_cast<std::size_t>(line_data - data);

  sim::reset();
  // The session is global and outlives one input, so it is set afresh for a crash to repeat from
  // its input alone.
  session = SessionState{};
  reset_session_flags();
  session.port = 1;
  session.running = 1;
  session.online = flags & 1;
  session.classified_mode = (flags >> 1) & 1;
  session.listing_stop = (flags >> 2) & 1;
  session.fax_line = (flags >> 3) & 1;
  std::strcpy(session.user_name.data(), "First Last");
  port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1);

  char selection[256];
  char line[256];
  char entry[256];
  copy_text(selection, sizeof selection, data, selection_size);

  // Each watcher gets a fresh copy, so nothing an earlier one does to the buffer reaches the next.
  copy_text(line, sizeof line, line_data, line_size);
  watch_login_line(line);
  copy_text(line, sizeof line, line_data, line_size);
  watch_message_line(line);
  copy_text(line, sizeof line, line_data, line_size);
  watch_dialect_line(line);
  copy_text(line, sizeof line, line_data, line_size);
  const int16_t listing =
      watch_listing_line(selection, line, static_cast<int16_t>((flags >> 4) & 1));
  if (listing < 0 || listing > 3) __builtin_trap();
  copy_text(line, sizeof line, line_data, line_size);
  // & binds tighter than ?:, so bit 5 picks 50 or 0.
  const int16_t forum = watch_forum_line(line, (flags >> 5) & 1 ? 50 : 0);
  // 3 is not an accepted result here, unlike for the listing.
  if (forum != 0 && forum != 1 && forum != 2 && forum != 4) __builtin_trap();

  // The listing watcher was handed this buffer too, so it is refilled.
  copy_text(selection, sizeof selection, data, selection_size);
  copy_text(entry, sizeof entry, line_data, line_size);
  const int16_t compared = compare_listing_date(selection, entry);
  if (compared < 0 || compared > 2) __builtin_trap();
  port_close(1);
  return 0;
}
