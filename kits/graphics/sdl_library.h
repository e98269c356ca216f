// SPDX-License-Identifier: MIT
// SDL2, opened at run time. Only the display path needs it: a print or a
// refusal never maps SDL and the dozens of libraries behind it. The header
// gives the functions' types; the functions come from libSDL2-2.0.so.0.
#pragma once

#include <SDL.h>

// The SDL functions the display uses, without their SDL_ prefix, one a line
// (clang-format rewraps a list of bare macro calls differently on each run).
// clang-format off
#define SR_SDL_FUNCTIONS(X) \
  X(CreateRenderer) \
  X(CreateTexture) \
  X(CreateWindow) \
  X(DestroyRenderer) \
  X(DestroyTexture) \
  X(DestroyWindow) \
  X(GetCurrentVideoDriver) \
  X(GetNumVideoDisplays) \
  X(InitSubSystem) \
  X(Quit) \
  X(QuitSubSystem) \
  X(RenderClear) \
  X(RenderCopy) \
  X(RenderPresent) \
  X(RenderSetIntegerScale) \
  X(RenderSetLogicalSize) \
  X(SetHint) \
  X(SetRenderDrawColor) \
  X(UpdateTexture) \
  X(WaitEvent)
// clang-format on

struct SdlLibrary {
#define SR_SDL_POINTER(name) decltype(&::SDL_##name) name = nullptr;
  SR_SDL_FUNCTIONS(SR_SDL_POINTER)
#undef SR_SDL_POINTER
};

// Opens the library on the first call. Its functions, all of them resolved,
// or nullptr when the library or one of them is not there (no display then).
const SdlLibrary* sdl_library();

// Once SDL's X11 driver is up: a connection to the X server that breaks
// (the server ends, the display is killed) ends the program at once with
// exit code 1 and one line on standard error, instead of Xlib's exit into
// the exit handlers, which would talk to the dead server and abort.
void sdl_guard_x11_connection();
