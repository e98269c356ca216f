// SPDX-License-Identifier: MIT
// Opens SDL2 and resolves its functions at run time; the X11 connection's
// fatal error handler.
#include "kits/graphics/sdl_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace {

// SDL as this process has it: looked for once, then kept for the process
// (the display's windows come and go, the library stays).
struct LoadedSdl {
  SdlLibrary functions;
  int16_t state = 0;  // 0 not tried yet, 1 open, -1 not there
};

LoadedSdl sdl;

// A symbol of a library as a function of type F, or nullptr.
template <typename F>
F function_of(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  F function = nullptr;
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

struct XDisplay;  // Xlib's Display, only passed through
using XIoErrorHandler = int (*)(XDisplay*);
using XSetIoErrorHandler = XIoErrorHandler (*)(XIoErrorHandler);

// Xlib calls this once the connection is gone and ends the program if it
// returns. Nothing may touch the display any more: no exit handlers, only
// the one line and the exit code.
int display_lost(XDisplay*) {
  static constexpr char gone[] = ": the display has gone away; the view ends\n";
  const char* program = program_invocation_short_name;
  if (write(STDERR_FILENO, program, std::strlen(program)) < 0 ||
      write(STDERR_FILENO, gone, sizeof gone - 1) < 0) {
    // Nowhere left to say it.
  }
  _exit(1);
}

}  // namespace

const SdlLibrary* sdl_library() {
  if (sdl.state == 0) {
    sdl.state = -1;
    if (void* handle = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL)) {
      bool all = true;
#define SR_SDL_RESOLVE(name)                                                            \
  sdl.functions.name = function_of<decltype(sdl.functions.name)>(handle, "SDL_" #name); \
  all = all && sdl.functions.name != nullptr;
      SR_SDL_FUNCTIONS(SR_SDL_RESOLVE)
#undef SR_SDL_RESOLVE
      if (all) {
        sdl.state = 1;
      } else {
        sdl.functions = SdlLibrary{};
        dlclose(handle);
      }
    }
  }
  return sdl.state == 1 ? &sdl.functions : nullptr;
}

void sdl_guard_x11_connection() {
  // SDL has loaded libX11 for its driver; this only finds it.
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (x11 == nullptr) return;
  if (const auto set = function_of<XSetIoErrorHandler>(x11, "XSetIOErrorHandler"))
    set(display_lost);
  dlclose(x11);
}
