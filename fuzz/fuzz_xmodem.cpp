// SPDX-License-Identifier: MIT
// The XMODEM receive engines against an arbitrary sender, and the senders
// against an arbitrary receiver.
//
// Input: engine selector, file-size byte, then the far end's stream of
// chunks (a control byte: 0x3F length, 0x40 wait 18 ticks first, 0x80 a stop
// request comes with it; then the bytes). Whatever the far end does, a
// received file holds whole blocks only, and a stop request ends the
// transfer within a few seconds.
#include <algorithm>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kits/serial/serial_kit.h"
#include "kits/sim/sim_kit.h"
#include "sessionrun/link/send_1k.h"

namespace {

fuzzsupport::ChunkStream stream;
constexpr uint32_t kNoStop = 0xFFFFFFFF;
uint32_t stop_tick = kNoStop;  // when the first stop request came

void far_end(const sim::PeerEvent& e) {
  if (e.kind != sim::PeerEvent::tick) return;
  const int control = stream.next_control();
  if (control < 0) return;
  if ((control & 0x80) && stop_tick == kNoStop) {
    stop_tick = e.now;
    sim::at(e.now, sim::stop_request());
  }
  if (control & 0x40) stream.wait_ticks = 18;
  stream.send(static_cast<std::size_t>(control & 0x3F));
}

int16_t quiet(const char*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  fuzzsupport::enter_scratch_dir();
  const int engine = data[0] % 4;
  const std::size_t file_size = static_cast<std::size_t>(data[1]) * 23;
  stream = {std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2)};

  sim::reset();
  stop_tick = kNoStop;
  sim::set_tick_limit(1'000'000);
  sim::set_peer(far_end);
  port_open(1, 3, kRxRingSize, kTxRingSize, 2400, 0, 1, 8, 1, 1);

  std::vector<uint8_t> content(file_size);
  for (std::size_t i = 0; i < file_size; ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
  fuzzsupport::write_file("out.bin", content.data(), content.size());

  int16_t r = 0;
  switch (engine) {
    case 0: r = xfer_xmodem_receive(1, "in.bin", quiet, nullptr, 24); break;
    case 1: r = xfer_1k_receive(1, "in.bin", quiet, nullptr, 24); break;
    case 2: r = send_1k(1, "out.bin", quiet, nullptr, 24); break;
    case 3: r = xfer_xmodem_send(1, "out.bin", quiet, nullptr, 24); break;
  }
  if (r > 0) __builtin_trap();
  // Stopped: soon (the longest wait between two looks, the cancel
  // sequence's pause). A transfer whose last answer came with the request
  // may still have ended well.
  if (stop_tick != kNoStop && sim::now() - stop_tick > 4 * 18) __builtin_trap();
  // A receive writes whole blocks only.
  if (engine < 2 && fuzzsupport::file_size("in.bin") % 128 != 0) __builtin_trap();
  port_close(1);
  sim::set_peer(nullptr);
  return 0;
}
