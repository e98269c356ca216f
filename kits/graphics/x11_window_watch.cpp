// SPDX-License-Identifier: MIT
// The viewer's window on X11 (see x11_window_watch.h). libSDL2 is the one
// the display has open; libX11 is SDL's, or loaded here just before SDL.
#include "kits/graphics/x11_window_watch.h"

#include <dlfcn.h>

#include <cstring>

// Last: Xlib's macros (None, True, Status...) must not reach the headers above.
#include <SDL_syswm.h>

namespace {

// The viewer's window as X11 knows it, watched for its end.
struct WatchedWindow {
  Display* display = nullptr;  // the connection SDL drew it on
  Window window = 0;           // the X window of the viewer, 0 when none
  bool gone = false;
};

WatchedWindow watched;

// A function of an already loaded library, or nullptr.
template <typename F>
F loaded_function(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* symbol = dlsym(handle, name);
  F function = nullptr;
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  dlclose(handle);  // still loaded: the display holds it
  return function;
}

// Called by Xlib for every X protocol error, in place of its default
// handler. It only takes note: nothing may call Xlib from in here.
int protocol_error(Display*, XErrorEvent* error) {
  if (watched.window != 0 && error->resourceid == watched.window &&
      (error->error_code == BadWindow || error->error_code == BadDrawable)) {
    watched.gone = true;
  }
  return 0;
}

}  // namespace

void x11_handle_protocol_errors() {
  // Loaded here if SDL has not yet: it stays for the process, as SDL's does.
  static void* const x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr) return;
  using SetErrorHandler = XErrorHandler (*)(XErrorHandler);
  if (const auto set = loaded_function<SetErrorHandler>("libX11.so.6", "XSetErrorHandler")) {
    set(protocol_error);
  }
}

void x11_watch_window(SDL_Window* window) {
  watched = WatchedWindow{};
  const auto wm_info =
      loaded_function<decltype(&SDL_GetWindowWMInfo)>("libSDL2-2.0.so.0", "SDL_GetWindowWMInfo");
  const auto event_state =
      loaded_function<decltype(&SDL_EventState)>("libSDL2-2.0.so.0", "SDL_EventState");
  if (wm_info == nullptr || event_state == nullptr) return;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (wm_info(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  watched.display = info.info.x11.display;
  watched.window = info.info.x11.window;
  event_state(SDL_SYSWMEVENT, SDL_ENABLE);
}

void x11_window_closed() {
  if (watched.display != nullptr) {
    using Sync = int (*)(Display*, Bool);
    if (const auto sync = loaded_function<Sync>("libX11.so.6", "XSync"))
      sync(watched.display, False);
  }
  watched = WatchedWindow{};
}

bool x11_window_gone(const SDL_Event& event) {
  if (watched.window == 0) return false;
  if (event.type == SDL_SYSWMEVENT && event.syswm.msg != nullptr &&
      event.syswm.msg->subsystem == SDL_SYSWM_X11) {
    const XEvent& x = event.syswm.msg->msg.x11.event;
    if (x.type == DestroyNotify && x.xdestroywindow.window == watched.window) watched.gone = true;
  }
  return watched.gone;
}
