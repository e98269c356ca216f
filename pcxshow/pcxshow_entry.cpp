// SPDX-License-Identifier: MIT
// pcxshow's entry: the command line, the print call, and the display path
// from the file's header to the exit code.
#include "pcxshow/pcxshow_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kits/console/console_kit.h"
#include "kits/graphics/graphics_kit.h"
#include "kits/printer/printer_port.h"
#include "pcxshow/printer_output.h"
#include "pcxshow/scroll_view.h"

namespace {

// pcxshow_main refuses a name of 64 or more characters before it copies one, so the name and its
// zero always fit in viewer.file_name.
constexpr size_t file_name_size = 64;  // 63 characters and the zero
constexpr size_t work_buffer_size = 5000;

constexpr const char* usage_text =
    "usage: pcxshow FILE [DPRINT | LPRINT]\n"
    "  Shows the PCX image FILE in a window: the cursor keys, PgUp, PgDn, Home, End\n"
    "  and their Ctrl forms move the view, + and - change the step, Enter, Space or\n"
    "  Esc end. With DPRINT (Epson-style dot matrix) or LPRINT (LaserJet) a one-bit\n"
    "  PCX is printed instead, on LPT1 in the current directory if that name exists,\n"
    "  else /dev/lp0. Exit code 0 after a print or a view, 1 when the image cannot\n"
    "  be shown; a refusal says why on standard error. See pcxshow(1).\n";

struct ViewerState {
  char file_name[file_name_size] = {};
  AdapterInfo adapter{};
  DisplayType display_type = display_none;
  int16_t screen_max_x = 0;
  int16_t screen_max_y = 0;
  PcxHeader header{};
  int16_t width = 0;  // the image's, from its header
  int16_t height = 0;
  std::array<uint8_t, work_buffer_size> work_buffer{};
  StoredImage image{};
  // Failure is the starting value: show_file has many early returns, and only a finished view sets
  // this to 0.
  int16_t exit_code = 1;
};

ViewerState viewer;

bool same_word_nocase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char ca = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 32) : *a;
    const char cb = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 32) : *b;
    if (ca != cb) return false;
  }
  return *a == *b;
}

// One line on standard error; control characters of the name are not
// passed to the terminal.
void report(const char* name, const char* what) {
  // Holds 127 characters and the zero; a longer name is cut for display. A null or empty name
  // leaves n at 0, which selects the form without a name.
  char shown[file_name_size * 2];
  size_t n = 0;
  for (const char* p = name; p != nullptr && *p != '\0' && n + 1 < sizeof shown; ++p) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast keeps them, so a UTF-8 name is shown unchanged.
    const unsigned char c = static_cast<unsigned char>(*p);
    shown[n++] = (c < 0x20 || c == 0x7F) ? '?' : *p;
  }
  shown[n] = '\0';
  if (n > 0) {
    std::fprintf(stderr, "pcxshow: %s: %s\n", shown, what);
  } else {
    std::fprintf(stderr, "pcxshow: %s\n", what);
  }
}

DisplayType display_type_for(const AdapterInfo& adapter) {
  switch (adapter.active) {
    case adapter_cga: return display_cga;
    case adapter_ega:
      return adapter.active_monitor == monitor_mono ? display_ega_mono : display_ega;
    case adapter_vga: return display_vga;
    case adapter_hercules: return display_hercules;
    default: return display_none;
  }
}

void screen_limits(DisplayType type, int16_t& max_x, int16_t& max_y) {
  switch (type) {
    case display_cga:
      max_x = 639;
      max_y = 199;
      break;
    case display_vga:
      max_x = 639;
      max_y = 479;
      break;
    case display_hercules:
      max_x = 719;
      max_y = 347;
      break;
    default:
      max_x = 639;
      max_y = 349;
      break;
  }
}

// Why a file cannot be read, for the one line of a refusal: from what the
// file system says of it now.
void describe_unreadable(const char* name, char* out, size_t size) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone is reported as no such file.
  if (stat(name, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      std::snprintf(out, size, "no such file");
    } else {
      std::snprintf(out, size, "cannot be read: %s", std::strerror(errno));
    }
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    std::snprintf(out, size, "is a directory, not an image");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    std::snprintf(out, size, "not a regular file");
    return;
  }
  // Opening is the test of permission; nothing is read. O_NONBLOCK keeps the call from hanging
  // should the name have become a FIFO since stat looked at it.
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::snprintf(out, size, "cannot be read: %s", std::strerror(errno));
    return;
  }
  close(fd);
  // A PCX header alone takes 128 bytes. The size is looked at after the open, so a short file that
  // may not be opened is reported for its permission.
  if (st.st_size < 128) {
    std::snprintf(out, size, "too short for a PCX file (%lld bytes)",
                  static_cast<long long>(st.st_size));
  } else {
    // report_print compares against exactly this text to tell that no particular cause was found;
    // change both together.
    std::snprintf(out, size, "cannot be read");
  }
}

// What kept the printer from being ready, the first cause found, and how to
// give pcxshow one: the port is LPT1 here when that name exists, else
// /dev/lp0.
void describe_no_printer(char* out, size_t size) {
  constexpr const char* kHow = "; link one with: ln -s /dev/usb/lp0 LPT1";
  struct stat st {};
  if (lstat("LPT1", &st) == 0) {
    char target[128] = {};
    const bool link = S_ISLNK(st.st_mode) && readlink("LPT1", target, sizeof target - 1) > 0;
    char where[160];
    std::snprintf(where, sizeof where, "LPT1%s%s", link ? " -> " : "", link ? target : "");
    // A network printer's cause is the kit's: opening the link as a file
    // would only say there is no such file.
    if (const char* trouble = printer_trouble(0); link && trouble[0] != 0) {
      std::snprintf(out, size, "printer %s: %s; nothing printed", where, trouble);
      return;
    }
    const int fd = open("LPT1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) close(fd);
    if (fd < 0 && error == ENXIO) {
      std::snprintf(out, size, "printer %s: a FIFO with no program reading it; nothing printed",
                    where);
    } else if (fd < 0) {
      std::snprintf(out, size, "printer %s: %s; nothing printed%s", where, std::strerror(error),
                    kHow);
    } else {
      std::snprintf(out, size, "printer %s reports out of paper or an error; nothing printed",
                    where);
    }
    return;
  }
  const int fd = open("/dev/lp0", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int error = errno;
  if (fd >= 0) {
    close(fd);
    std::snprintf(
        out, size,
        "printer /dev/lp0 (no LPT1 here) reports out of paper or an error; nothing printed");
  } else if (error == ENOENT || error == ENXIO || error == ENODEV) {
    std::snprintf(out, size, "no printer: no LPT1 here and no /dev/lp0; nothing printed%s", kHow);
  } else {
    std::snprintf(out, size, "printer /dev/lp0 (no LPT1 here): %s; nothing printed%s",
                  std::strerror(error), kHow);
  }
}

// The line for a print that printed nothing or not all of the image; none
// after a whole print or Esc that the printer took to the last byte.
void report_print(int16_t result) {
  char why[320];
  switch (result) {
    case kPrintDone:
    case kEscaped:
      if (const uint8_t trouble = print_undelivered(); trouble != 0) {
        report(
            nullptr,
            trouble == printer::kTimeOut
                ? "printer LPT1 stopped taking bytes (time-out); the print is incomplete"
                : "printer LPT1 failed during the print (I/O error, or the connection was reset); "
                  "the print is incomplete");
      }
      return;
    case kPrintNoFile:
    case kPrintCannotOpen:
      describe_unreadable(viewer.file_name, why, sizeof why);
      std::strncat(why, "; nothing printed", sizeof why - std::strlen(why) - 1);
      report(viewer.file_name, why);
      return;
    case kPrintNotPcx:
      report(viewer.file_name, "not a PCX file, or its header gives no image; nothing printed");
      return;
    case kPrintNotMonochrome:
      report(viewer.file_name, "not a one-plane, one-bit PCX image; nothing printed");
      return;
    case kPrintNotReady:
      describe_no_printer(why, sizeof why);
      report(nullptr, why);
      return;
    case kPrintReadFailed:
      if (print_rows_printed() == 0) {
        describe_unreadable(viewer.file_name, why, sizeof why);
        if (std::strcmp(why, "cannot be read") == 0) {
          std::snprintf(why, sizeof why,
                        "the image data ends or cannot be read before the first row");
        }
        std::strncat(why, "; nothing printed", sizeof why - std::strlen(why) - 1);
      } else {
        std::snprintf(
            why, sizeof why,
            "the image data ends or cannot be read after %u rows; the print is incomplete",
            static_cast<unsigned>(print_rows_printed()));
      }
      report(viewer.file_name, why);
      return;
    default: report(viewer.file_name, "the print failed"); return;
  }
}

void print_file(bool dot_matrix) {
  // The print watches the keyboard (standard input) for Esc between rows.
  console_open();
  int16_t result = print_setup(0, dot_matrix ? 1 : 0, 1, 0, 1, 1);
  // A failed setup skips the print, and its code goes to report_print just as a code from the
  // print would.
  if (result == 0) result = print_pcx_file(viewer.file_name, 0, 0);
  console_close();
  report_print(result);
}

// Also gets the positive values above 25 that show_file refuses; they fall to the default text.
const char* load_failure(int16_t result) {
  switch (result) {
    case kit_error_format: return "not a one-bit PCX image that this display can show";
    case kit_error_file: return "the image data is cut short or cannot be read";
    case kit_error_room: return "no room to load the image";
    default: return "the image store failed";
  }
}

// The file's header: true, or false after saying why it cannot be read.
// The file comes first: a missing or broken image is what the user needs
// to hear of, whether or not there is a display.
bool read_header() {
  const int16_t read = pcx_read_header(viewer.file_name, viewer.header);
  if (read == 0) return true;
  char why[160];
  if (read == kit_error_format) {
    std::snprintf(why, sizeof why, "not a PCX file");
  } else {
    describe_unreadable(viewer.file_name, why, sizeof why);
  }
  report(viewer.file_name, why);
  return false;
}

// The display the image is shown on: true, or false after saying why
// there is none.
bool find_display() {
  adapter_detect(viewer.adapter);
  viewer.display_type = display_type_for(viewer.adapter);
  if (viewer.display_type == display_none) {
    char why[160];
    const char* reason = adapter_absent_reason();
    std::snprintf(why, sizeof why, "no graphics display to show the image on%s%s",
                  reason[0] ? ": " : "", reason);
    report(nullptr, why);
    return false;
  }
  if (viewer.display_type == display_hercules) hercules_allow_graphics(0);
  return true;
}

// The image in the first store with room for it: true, or false after
// saying why it could not be loaded.
bool load_image() {
  viewer.width = static_cast<int16_t>(viewer.header.xmax - viewer.header.xmin + 1);
  viewer.height = static_cast<int16_t>(viewer.header.ymax - viewer.header.ymin + 1);
  const int32_t needed = image_bytes_needed(viewer.display_type, viewer.width, viewer.height);
  const int16_t store = choose_image_store(needed);
  if (store < 0) {
    report(viewer.file_name, needed < 0 ? "the header's image sizes are out of range"
                                        : "no store has room for the image");
    return false;
  }
  const int16_t loaded = pcx_load_image(store, viewer.file_name, viewer.image, viewer.display_type);
  if (loaded < 0 || loaded > display_type_most) {
    report(viewer.file_name, load_failure(loaded));
    return false;
  }
  return true;
}

// The loaded image in a window as large as the image or the screen, until
// a key ends the view; the image is freed. The view's result.
int16_t view_image() {
  screen_limits(viewer.display_type, viewer.screen_max_x, viewer.screen_max_y);
  const int16_t x2 = viewer.width - 1 < viewer.screen_max_x ? static_cast<int16_t>(viewer.width - 1)
                                                            : viewer.screen_max_x;
  const int16_t y2 = viewer.height - 1 < viewer.screen_max_y
                         ? static_cast<int16_t>(viewer.height - 1)
                         : viewer.screen_max_y;
  display_set_type(viewer.display_type);
  display_set_title("pcxshow", viewer.file_name);
  display_set_mode(1);
  const int16_t viewed = scroll_view(viewer.image, viewer.width, viewer.height, 0, 0, x2, y2, 0);
  image_free(viewer.image);
  display_set_mode(0);
  return viewed;
}

// From the header to the end of the view; the exit code is left in viewer.
void show_file() {
  work_buffer_set(viewer.work_buffer);
  if (!read_header() || !find_display() || !load_image()) return;
  const int16_t viewed = view_image();
  if (viewed == 0 || viewed == kEscaped) {
    viewer.exit_code = 0;
  } else {
    report(viewer.file_name,
           "cannot show the image: the window cannot be opened or the draw failed");
  }
}

}  // namespace

// Tries conventional memory, then EMS, then disk, moving on only while the image is larger than
// the free room. For 200000 bytes with 150000 free in conventional memory and 400000 in EMS, it
// returns store_ems and never opens the disk store. Returns -1 for a negative size or when no
// store has the room.
int16_t choose_image_store(int32_t needed) {
  if (needed < 0) return -1;
  int16_t store = store_conventional;
  int32_t free_bytes = store_free_bytes(store_conventional);
  if (needed > free_bytes && ems_present() == 0) {
    store = store_ems;
    free_bytes = store_free_bytes(store_ems);
  }
  // A zero return means the store is open. It is left open for the load and the view; pcxshow_main
  // closes it.
  if (needed > free_bytes && disk_store_open("", 0) == 0) {
    store = store_disk;
    free_bytes = store_free_bytes(store_disk);
  }
  // store and free_bytes change together, so this tests the store that is returned. If EMS or disk
  // is absent, the figure of the last store reached still stands and the test refuses it.
  return free_bytes > needed ? store : -1;
}

int pcxshow_main(int argc, char** argv) {
  // Clears what an earlier call in the same process left, the exit code included.
  viewer = ViewerState{};
  // The options count only as the sole argument; with a second word after it, --help is taken as a
  // file name.
  if (argc == 2 && argv[1] != nullptr &&
      (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("pcxshow " PCXSHOW_VERSION "\n", stdout);
    return 0;
  }
  if (argc < 2 || argv[1] == nullptr) {
    report(nullptr, "no image file given (usage: pcxshow FILE [DPRINT | LPRINT]; pcxshow --help)");
    return 1;
  }
  // A second word that is neither DPRINT nor LPRINT leaves both flags false, and the image is
  // shown in the window. Further arguments are not looked at.
  const bool dot_matrix = argc > 2 && argv[2] != nullptr && same_word_nocase(argv[2], "DPRINT");
  const bool laser =
      argc > 2 && argv[2] != nullptr && !dot_matrix && same_word_nocase(argv[2], "LPRINT");
  // A cut name would name another file: a long one is refused.
  if (std::strlen(argv[1]) >= file_name_size) {
    report(nullptr, (dot_matrix || laser) ? "file name longer than 63 characters; nothing printed"
                                          : "file name longer than 63 characters");
    // A print request ends with 0 even when refused, the same as after print_file; the message on
    // standard error is what tells the outcome.
    return (dot_matrix || laser) ? 0 : 1;
  }
  std::memcpy(viewer.file_name, argv[1], std::strlen(argv[1]) + 1);

  if (dot_matrix || laser) {
    print_file(dot_matrix);
    return 0;
  }

  viewer.exit_code = 1;
  show_file();
  // Zero means open here. choose_image_store may have opened the disk store even if the load or
  // the view then failed, so closing it here covers every return from show_file.
  if (disk_store_is_open() == 0) disk_store_close(0);
  return viewer.exit_code;
}
