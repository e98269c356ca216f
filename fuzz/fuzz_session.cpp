// SPDX-License-Identifier: MIT
// A whole session on the simulated kit: an arbitrary script against a far
// end that sends arbitrary bytes, keys and carrier changes.
//
// Input: the script, two zero bytes, then the far end's stream of chunks
// (a control byte, then up to 31 bytes). Control bits: 0x1F length,
// 0x20 wait 20 ticks before the chunk, 0x40 toggle carrier, 0x80 the next
// byte is a key.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "kits/sim/sim_kit.h"
#include "sessionrun/script/session_entry.h"

namespace {

fuzzsupport::ChunkStream stream;
bool carrier_level;

void far_end(const sim::PeerEvent& e) {
  if (e.kind != sim::PeerEvent::tick) return;
  const int control = stream.next_control();
  if (control < 0) return;
  if (control & 0x20) stream.wait_ticks = 20;
  if (control & 0x40) {
    carrier_level = !carrier_level;
    sim::at(e.now, sim::carrier(carrier_level));
  }
  if (control & 0x80) {
    if (const int k = stream.take_byte(); k >= 0) sim::key_at(e.now, static_cast<int16_t>(k));
  }
  stream.send(static_cast<std::size_t>(control & 0x1F));
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The process's descriptors and what each names, but the directory's own,
// which are counted instead.
struct Descriptors {
  std::map<int, std::string> names;
  int directory = 0;
};

Descriptors open_descriptors(const std::string& directory) {
  Descriptors d;
  DIR* list = opendir("/proc/self/fd");
  if (list == nullptr) std::abort();
  while (const dirent* e = readdir(list)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(list)) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    const std::string name(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (name == directory) {
      ++d.directory;
    } else {
      d.names[fd] = name;
    }
  }
  closedir(list);
  return d;
}

void print_descriptors(const char* when, const Descriptors& d) {
  std::fprintf(stderr, "descriptors %s the session (and %d of the directory):\n", when,
               d.directory);
  for (const auto& [fd, name] : d.names) std::fprintf(stderr, "  %d %s\n", fd, name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find(std::string_view("\0\0", 2));
  if (split == std::string_view::npos) split = input.size();
  const std::string_view script = input.substr(0, split);
  // Scripts name files; keep every one inside the scratch directory.
  if (script.find('/') != std::string_view::npos) return 0;
  stream = {split + 2 <= input.size() ? input.substr(split + 2) : std::string_view()};
  carrier_level = true;

  fuzzsupport::enter_scratch_dir();
  fuzzsupport::clear_scratch_dir();
  fuzzsupport::write_file("script.bed", reinterpret_cast<const uint8_t*>(script.data()),
                          script.size());
  static const char kText[] =
      "Hello there.\r\n.\r\nA longer line of text that wraps around "
      "the width of the service's text entry, and then some more.\r\n";
  fuzzsupport::write_file("msg.txt", reinterpret_cast<const uint8_t*>(kText), sizeof kText - 1);

  sim::reset();
  sim::set_tick_limit(200'000);
  sim::set_peer(far_end);
  // A session that is still talking after a long time is ended the way a
  // user would end it; one that ignores that is a hang.
  constexpr uint32_t kUserGivesUp = 40'000;
  sim::at(kUserGivesUp, sim::carrier(false));
  for (int i = 0; i < 4; ++i) {
    sim::key_at(kUserGivesUp, 27);
    sim::key_at(kUserGivesUp, 24);
  }

  const int mode = stream.bytes.empty() ? 1 : static_cast<uint8_t>(stream.bytes[0]) % 4;
  std::string words[] = {"sessionrun", std::to_string(mode), "2400", "2", "1", "x", "y", "First",
                         "Last"};
  char* argv[10];
  for (int i = 0; i < 9; ++i) argv[i] = words[i].data();
  argv[9] = nullptr;
  // A session closes every descriptor it opened but the directory's lock,
  // which it keeps for the next: one left open would reach later inputs.
  char here[512];
  const std::string directory = getcwd(here, sizeof here) != nullptr ? here : "";
  const Descriptors before = open_descriptors(directory);
  const int code = run_session(9, argv);
  const Descriptors after = open_descriptors(directory);
  if (after.names != before.names || after.directory > 1) {
    print_descriptors("before", before);
    print_descriptors("after", after);
    __builtin_trap();
  }
  if (code != 0) __builtin_trap();

  // script.res always ends with the feedback statement.
  std::string result;
  if (std::FILE* f = std::fopen("script.res", "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
      result.append(buffer, n);
    std::fclose(f);
  }
  if (!ends_with(result, "put \"OK,\" into feedback\r\n") &&
      !ends_with(result, "put \"aborted,\" into feedback\r\n"))
    __builtin_trap();
  // Leave nothing allocated behind: an input that ends with more blocks
  // than it began with is run again under the leak checker.
  sim::reset();
  return 0;
}
