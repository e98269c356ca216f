// The script reader, the tokeniser and decode_command over arbitrary
// script.bed bytes.
#include <cstdio>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "sessionrun/core/command_language.h"
#include "sessionrun/core/script_reader.h"
#include "sessionrun/core/session_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzzsupport::enter_scratch_dir();
  fuzzsupport::write_file("script.bed", data, size);
  session = SessionState{};
  reset_session_flags();
  session.script_file = std::fopen("script.bed", "rb");
  if (session.script_file == nullptr) return 0;
  // Each call reads at least one byte, so the input bounds the loop.
  for (std::size_t lines = 0; lines <= size + 1 && read_script_line() == 0; ++lines) {
    const int16_t code = decode_command(token_text(0));
    if (code < 0 || code > 21) __builtin_trap();
    std::size_t arguments = 0;
    for (int k = 1; k < session.token_count; ++k) arguments += std::strlen(token_text(k));
    rejoin_tokens();
    if (std::strlen(token_text(1)) > 255 || arguments > 255) __builtin_trap();
  }
  std::fclose(session.script_file);
  session.script_file = nullptr;
  return 0;
}
