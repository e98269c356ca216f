// SPDX-License-Identifier: MIT
// The display half of the graphics kit on Linux: an SDL2 window showing the
// emulated screen, and the window's keys. SDL is opened at run time, by the
// first adapter_detect or display_set_mode(1).
//
// There is an adapter (VGA, colour monitor) only when SDL can talk to a real
// display, X11 or Wayland; its offscreen and dummy drivers do not count.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kits/graphics/display_title.h"
#include "kits/graphics/emulated_screen.h"
#include "kits/graphics/sdl_library.h"
#include "kits/graphics/x11_window_watch.h"

namespace {

const SdlLibrary* sdl = nullptr;  // set once SDL is open
const char* absent_reason = "";   // why video_start or the probe failed

void window_close();

// A window still open at exit goes first, while SDL and our X error handler
// are still there (the display record's destructor would come after Quit).
void quit_sdl() {
  window_close();
  sdl->Quit();
}

struct WindowDeleter {
  void operator()(SDL_Window* w) const { sdl->DestroyWindow(w); }
};
struct RendererDeleter {
  void operator()(SDL_Renderer* r) const { sdl->DestroyRenderer(r); }
};
struct TextureDeleter {
  void operator()(SDL_Texture* t) const { sdl->DestroyTexture(t); }
};

struct Display {
  bool video_up = false;
  bool quit_registered = false;
  std::unique_ptr<SDL_Window, WindowDeleter> window;
  std::unique_ptr<SDL_Renderer, RendererDeleter> renderer;
  std::unique_ptr<SDL_Texture, TextureDeleter> texture;
  const DisplayLayout* layout = nullptr;
  uint32_t shown_generation = 0;
  bool shown = false;
  std::array<uint32_t, screen_max_width * screen_max_height> pixels{};
};

Display display;

// The adapter's default colours: two-colour modes show 1 as white; the
// sixteen-colour mode has the EGA's default palette.
constexpr uint32_t black = 0xFF000000u, white = 0xFFFFFFFFu;
constexpr std::array<uint32_t, 16> ega_palette{0xFF000000u, 0xFF0000AAu, 0xFF00AA00u, 0xFF00AAAAu,
                                               0xFFAA0000u, 0xFFAA00AAu, 0xFFAA5500u, 0xFFAAAAAAu,
                                               0xFF555555u, 0xFF5555FFu, 0xFF55FF55u, 0xFF55FFFFu,
                                               0xFFFF5555u, 0xFFFF55FFu, 0xFFFFFF55u, 0xFFFFFFFFu};

bool real_display_driver() {
  const char* driver = sdl->GetCurrentVideoDriver();
  return driver != nullptr &&
         (std::strcmp(driver, "x11") == 0 || std::strcmp(driver, "wayland") == 0);
}

bool video_start() {
  if (display.video_up) return true;
  // Only the real displays the session names are tried (unless the user asks
  // SDL for a driver): probing an absent one costs time and noise, and
  // without one SDL is not even opened.
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  const char* drivers = nullptr;
  if (asked == nullptr || asked[0] == '\0') {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool has_x11 = x11 != nullptr && x11[0] != '\0';
    const bool has_wayland = wayland != nullptr && wayland[0] != '\0';
    if (!has_x11 && !has_wayland) {
      absent_reason = "neither DISPLAY nor WAYLAND_DISPLAY is set";
      return false;
    }
    drivers = has_x11 && has_wayland ? "x11,wayland" : has_x11 ? "x11" : "wayland";
  }
  sdl = sdl_library();
  if (sdl == nullptr) {
    absent_reason = "the SDL2 library (libSDL2-2.0.so.0) cannot be loaded";
    return false;
  }
  if (drivers != nullptr) sdl->SetHint(SDL_HINT_VIDEODRIVER, drivers);
  const char* x11_display = std::getenv("DISPLAY");
  if (x11_display != nullptr && x11_display[0] != '\0') x11_handle_protocol_errors();
  // Signals end the program as they always do, not as a window event.
  sdl->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // A 640x480 frame needs no GPU: software all the way, so the window gets
  // no GL context and the program no driver threads.
  sdl->SetHint(SDL_HINT_RENDER_DRIVER, "software");
  sdl->SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (sdl->InitSubSystem(SDL_INIT_VIDEO) != 0) {
    absent_reason = "no X11 or Wayland display answers";
    return false;
  }
  if (!real_display_driver() || sdl->GetNumVideoDisplays() < 1) {
    absent_reason = "SDL found no X11 or Wayland display to use";
    sdl->QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  if (std::strcmp(sdl->GetCurrentVideoDriver(), "x11") == 0) {
    sdl_guard_x11_connection();
    x11_handle_protocol_errors();
  }
  if (!display.quit_registered) {
    std::atexit(quit_sdl);
    display.quit_registered = true;
  }
  display.video_up = true;
  return true;
}

void window_close() {
  display.texture.reset();
  display.renderer.reset();
  display.window.reset();
  x11_window_closed();
  display.layout = nullptr;
  display.shown = false;
}

// Puts the emulated screen into the window.
void present() {
  const DisplayLayout* layout = display.layout;
  if (layout == nullptr || !display.texture) return;
  const int32_t w = layout->width, h = layout->height;
  uint32_t* out = display.pixels.data();
  for (int32_t y = 0; y < h; ++y) {
    if (layout->planes == 1) {
      const uint8_t* row = screen_plane_row(0, y);
      for (int32_t x = 0; x < w; ++x) *out++ = (row[x >> 3] & (0x80 >> (x & 7))) ? white : black;
    } else {
      for (int32_t x = 0; x < w; ++x) *out++ = ega_palette[screen_pixel(x, y) & 15];
    }
  }
  sdl->UpdateTexture(display.texture.get(), nullptr, display.pixels.data(), w * 4);
  sdl->SetRenderDrawColor(display.renderer.get(), 0, 0, 0, 255);
  sdl->RenderClear(display.renderer.get());
  sdl->RenderCopy(display.renderer.get(), display.texture.get(), nullptr, nullptr);
  sdl->RenderPresent(display.renderer.get());
  display.shown_generation = screen_generation();
  display.shown = true;
}

// BIOS scan codes of the cursor and editing keys, plain and with Ctrl.
struct ScanKey {
  SDL_Keycode sym;
  SDL_Keycode keypad;  // the same key on the keypad with Num Lock off
  uint8_t plain;
  uint8_t ctrl;
};
constexpr std::array<ScanKey, 10> scan_keys{{
    {SDLK_UP, SDLK_KP_8, 0x48, 0x8D},
    {SDLK_DOWN, SDLK_KP_2, 0x50, 0x91},
    {SDLK_LEFT, SDLK_KP_4, 0x4B, 0x73},
    {SDLK_RIGHT, SDLK_KP_6, 0x4D, 0x74},
    {SDLK_PAGEUP, SDLK_KP_9, 0x49, 0x84},
    {SDLK_PAGEDOWN, SDLK_KP_3, 0x51, 0x76},
    {SDLK_HOME, SDLK_KP_7, 0x47, 0x77},
    {SDLK_END, SDLK_KP_1, 0x4F, 0x75},
    {SDLK_INSERT, SDLK_KP_0, 0x52, 0x92},
    {SDLK_DELETE, SDLK_KP_PERIOD, 0x53, 0x93},
}};

// The key word of a key press that gives no text, or 0.
int16_t key_of(const SDL_Keysym& ks) {
  switch (ks.sym) {
    case SDLK_ESCAPE: return 27;
    case SDLK_RETURN:
    case SDLK_RETURN2:
    case SDLK_KP_ENTER: return 13;
    case SDLK_BACKSPACE: return 8;
    case SDLK_TAB: return 9;
    default: break;
  }
  const bool ctrl = (ks.mod & KMOD_CTRL) != 0;
  const bool num_lock = (ks.mod & KMOD_NUM) != 0;
  for (const ScanKey& k : scan_keys) {
    if (ks.sym == k.sym || (ks.sym == k.keypad && !num_lock)) {
      return static_cast<int16_t>(static_cast<uint16_t>((ctrl ? k.ctrl : k.plain) << 8));
    }
  }
  return 0;
}

}  // namespace

int16_t adapter_detect(AdapterInfo& info) {
  info = AdapterInfo{};
  // The adapter is there when a window can be made on the display.
  bool window_possible = false;
  if (video_start()) {
    SDL_Window* probe = sdl->CreateWindow("pcxshow", SDL_WINDOWPOS_UNDEFINED,
                                          SDL_WINDOWPOS_UNDEFINED, 1, 1, SDL_WINDOW_HIDDEN);
    window_possible = probe != nullptr;
    if (probe != nullptr) sdl->DestroyWindow(probe);
  }
  if (window_possible) {
    info.active = adapter_vga;
    info.active_monitor = monitor_colour;
    absent_reason = "";
  } else if (display.video_up) {
    absent_reason = "no window can be opened on the display";
  }
  return 0;
}

const char* adapter_absent_reason() { return absent_reason; }

int16_t display_set_mode(int16_t mode) {
  const DisplayLayout* layout = display_layout(display_current_type());
  if (layout == nullptr) return kit_error_type;
  if (mode == 0) {
    window_close();
    screen_enter_text();
    return 0;
  }
  window_close();
  screen_enter_text();
  if (!video_start()) return kit_error_display;
  display.window.reset(sdl->CreateWindow(display_title(), SDL_WINDOWPOS_UNDEFINED,
                                         SDL_WINDOWPOS_UNDEFINED, layout->width, layout->height,
                                         SDL_WINDOW_RESIZABLE));
  if (display.window) {
    display.renderer.reset(sdl->CreateRenderer(display.window.get(), -1, SDL_RENDERER_SOFTWARE));
    if (!display.renderer) display.renderer.reset(sdl->CreateRenderer(display.window.get(), -1, 0));
  }
  if (display.renderer) {
    // A larger window shows the screen at a whole scale, centred.
    sdl->RenderSetLogicalSize(display.renderer.get(), layout->width, layout->height);
    sdl->RenderSetIntegerScale(display.renderer.get(), SDL_TRUE);
    display.texture.reset(sdl->CreateTexture(display.renderer.get(), SDL_PIXELFORMAT_ARGB8888,
                                             SDL_TEXTUREACCESS_STREAMING, layout->width,
                                             layout->height));
  }
  if (!display.texture) {
    window_close();
    return kit_error_display;
  }
  display.layout = layout;
  // Another client may destroy the window on X11: that ends the view too.
  if (std::strcmp(sdl->GetCurrentVideoDriver(), "x11") == 0) x11_watch_window(display.window.get());
  screen_enter_graphics();
  present();
  return 0;
}

int16_t display_key_wait() {
  if (!display.window) return 27;
  for (;;) {
    if (!display.shown || display.shown_generation != screen_generation()) present();
    SDL_Event e;
    if (sdl->WaitEvent(&e) == 0) return 27;
    if (x11_window_gone(e)) return 27;  // destroyed by another client: as Esc
    switch (e.type) {
      case SDL_QUIT: return 27;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) return 27;
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
            e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
          display.shown = false;
        }
        break;
      case SDL_KEYDOWN:
        if (const int16_t key = key_of(e.key.keysym); key != 0) return key;
        break;
      case SDL_TEXTINPUT: {
        // Printable characters arrive as text, so "+" is "+" on any layout.
        const unsigned char c = static_cast<unsigned char>(e.text.text[0]);
        if (c == ' ') return 32;
        if (c > ' ' && c < 0x7F) return c;
        break;
      }
      default: break;
    }
  }
}
