// SPDX-License-Identifier: MIT
// The graphics kit: adapter detection, display types and modes, image
// stores (conventional memory, EMS, disk swap), PCX header read and image
// load, and drawing a region of a stored image into a screen window.
//
// Operations return a signed 16-bit result, 0 for success and a small
// negative code for failure (the kit_error values below), unless their
// contract says otherwise.
//
// The kit comes in two halves linked together: kit_graphics (stores, PCX,
// the emulated screen that image_draw writes) and a display half that puts
// that screen in front of the user and reads keys: kit_graphics_sdl (an SDL2
// window, SDL opened at run time) in the program, kit_graphics_sim
// (scripted) in tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// 0..25, -1 for none. Known here: 1 (640x200), 4 (640x350), 5 (640x350,
// 16 colours, 4 planes), 6 (640x480), 9 (720x348); 1 bit per pixel.
using DisplayType = int16_t;
inline constexpr DisplayType display_none = -1;
inline constexpr DisplayType display_type_most = 25;
inline constexpr DisplayType display_cga = 1;
inline constexpr DisplayType display_ega_mono = 4;
inline constexpr DisplayType display_ega = 5;
inline constexpr DisplayType display_vga = 6;
inline constexpr DisplayType display_hercules = 9;

// Adapter codes and monitor codes as adapter_detect reports them.
inline constexpr uint8_t adapter_absent = 0;
inline constexpr uint8_t adapter_cga = 2;
inline constexpr uint8_t adapter_ega = 3;
inline constexpr uint8_t adapter_vga = 5;
inline constexpr uint8_t adapter_hercules = 0x80;
inline constexpr uint8_t monitor_mono = 1;
inline constexpr uint8_t monitor_colour = 2;

struct AdapterInfo {
  uint8_t active = adapter_absent;
  uint8_t active_monitor = 0;
  uint8_t second = adapter_absent;
  uint8_t second_monitor = 0;
};

// The 128-byte ZSoft PCX header, decoded field by field from the file's
// little-endian bytes.
struct PcxHeader {
  uint8_t manufacturer = 0;  // 10 for PCX
  uint8_t version = 0;
  uint8_t encoding = 0;  // 1: run-length
  uint8_t bits_per_pixel = 0;
  int16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  int16_t hdpi = 0, vdpi = 0;
  uint8_t colormap[48] = {};
  uint8_t reserved = 0;
  uint8_t planes = 0;
  uint16_t bytes_per_line = 0;
  int16_t palette_info = 0;
  int16_t hscreen = 0, vscreen = 0;
  uint8_t filler[54] = {};
};
static_assert(sizeof(PcxHeader) == 128);

enum ImageStore : int16_t {
  store_conventional = 0,
  store_ems = 1,
  store_disk = 2,
};

// The kit's descriptor of one stored image; the caller owns the record, the
// kit the storage behind it until image_free.
struct StoredImage {
  int16_t loaded = 0;  // 1 from a successful pcx_load_image to image_free
  ImageStore store = store_conventional;
  DisplayType type = display_none;
  int16_t width = 0;
  int16_t height = 0;
  int16_t planes = 0;         // planes of the type's layout
  int32_t row_bytes = 0;      // bytes of one plane of one row
  int32_t bytes = 0;          // image_bytes_needed for it
  int32_t pages = 0;          // EMS and disk: 16384-byte pages held
  uint8_t* memory = nullptr;  // conventional and EMS
  int64_t disk_offset = 0;    // disk: where the first row starts in the swap file
  uint32_t disk_serial = 0;   // disk: the swap file it lives in
};

// Failure codes of the kit.
enum KitError : int16_t {
  kit_error_type = -1,      // no such display type, or none current
  kit_error_mode = -2,      // the current mode is not the type's graphics mode
  kit_error_argument = -3,  // an argument out of range
  kit_error_room = -4,      // the store has no room
  kit_error_file = -5,      // missing, unreadable or short file
  kit_error_format = -6,    // not a PCX the kit can load, or a malformed one
  kit_error_store = -7,     // the store is not open or failed
  kit_error_display = -8,   // no display can be opened
};

inline constexpr int32_t store_page_bytes = 16384;
inline constexpr int32_t conventional_bytes = 600000;
inline constexpr int32_t ems_bytes = 16 * 1024 * 1024;
inline constexpr int32_t disk_transfer_bytes = 65536;

// Puts the whole kit back as it was at program start: no current display
// type, text mode, empty stores with the disk store closed, the kit's own
// work buffer, the plain caption. Images still stored are forgotten: their
// records must not be drawn or freed afterwards. For tests, so that one
// that failed half-way leaves nothing to the next.
void graphics_kit_reset();

// --- files -------------------------------------------------------------------

// Files are read through this buffer from now on. 0; kit_error_argument when
// it holds fewer than 2048 bytes (the previous buffer stays).
int16_t work_buffer_set(std::span<uint8_t> buffer);

// Reads the first 128 bytes of the file. 0 with the header; kit_error_file
// if the file is missing, not a regular file, unreadable or under 128 bytes;
// kit_error_format if byte 0 is not 10.
int16_t pcx_read_header(const char* file_name, PcxHeader& header);

// --- stores --------------------------------------------------------------------

// (width / 8 + 2) x bits per pixel x planes x height, as signed 32 bits.
// kit_error_type for a type the kit does not know, kit_error_argument for a
// width or height below 1.
int32_t image_bytes_needed(DisplayType type, int16_t width, int16_t height);

// Free bytes of the store: conventional, the room left of 600,000 bytes;
// EMS and disk, whole free 16384-byte pages. Negative on error (the disk
// store not open, an unknown store).
int32_t store_free_bytes(int16_t store);

// 0: an EMS memory manager answers (always, here).
int16_t ems_present();

// Opens the disk store: a swap file made in `directory` ("" is the current
// one). 0 when ready or already open. Flags 0 also allocate the 65536-byte
// transfer buffer. kit_error_store if no temporary file can be made there.
// The swap file's name is removed from the directory at once, so nothing is
// left behind however the program ends.
int16_t disk_store_open(const char* directory, int16_t flags);

// 0 when the disk store is open, kit_error_store otherwise.
int16_t disk_store_is_open();

// Closes the disk store; with flags 0 the transfer buffer is freed too.
// Images still in it can no longer be drawn. 0.
int16_t disk_store_close(int16_t flags);

// Creates the image in the store in the type's layout and decodes the file
// into it. Returns the type (0..25) on success. Failures (nothing allocated,
// `image` left unloaded): kit_error_type (type not supported here),
// kit_error_format (other bits per pixel, more planes than the type, not
// run-length encoded, malformed sizes), kit_error_room, kit_error_file
// (unreadable, truncated data), kit_error_store.
int16_t pcx_load_image(int16_t store, const char* file_name, StoredImage& image, DisplayType type);

// Releases the image's storage. 0; kit_error_argument for an image not loaded.
int16_t image_free(StoredImage& image);

// --- display ---------------------------------------------------------------------

// Fills `info`, active adapter first. 0.
int16_t adapter_detect(AdapterInfo& info);

// Why the last adapter_detect found no adapter, as a short text for a
// message ("neither DISPLAY nor WAYLAND_DISPLAY is set"); "" when it found
// one or has not run.
const char* adapter_absent_reason();

// Port 0x3BF := value if 1 or 3, else 1. Recorded only: no Hercules card
// is programmed here. 0.
int16_t hercules_allow_graphics(int16_t value);

// The type (0..25) becomes current. 0, or kit_error_type (no change).
int16_t display_set_type(DisplayType type);

// The current display type, or display_none.
DisplayType display_current_type();

// Caption of the display's window: the program's and the file's name. Bytes
// that cannot be shown become '?'. Takes effect at the next display_set_mode(1).
void display_set_title(std::string_view program, std::string_view file_name);

// 1: the current type's graphics mode, screen cleared (the window opens).
// 0: text mode (the window closes). kit_error_type without a valid type
// (no change); kit_error_display when the window cannot be opened.
int16_t display_set_mode(int16_t mode);

// Copies the region of the image whose top-left point is (vx, vy) into the
// screen window (x1, y1)-(x2, y2), clipped to the screen and the image.
// 0; kit_error_type or kit_error_mode when no valid type is current, the mode
// is not the type's or the image was made for another type;
// kit_error_argument for an image not loaded, a page other than 0 or an
// empty window; kit_error_store when a disk image cannot be read.
int16_t image_draw(const StoredImage& image, int16_t vx, int16_t vy, int16_t x1, int16_t y1,
                   int16_t x2, int16_t y2, int16_t page);

// Shows what was drawn and waits for a key of the display: a character
// (Esc 27, Enter 13, Space 32, "+", "-", other printable characters), or
// scan code x 256 for the cursor and editing keys. Closing the window gives
// Esc, as does a display that is gone. Never returns 0.
int16_t display_key_wait();
