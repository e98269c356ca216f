// SPDX-License-Identifier: MIT
// PCX files: the work buffer, the header, and the load of an image into a
// store, step by step: open and read the header, check the sizes against
// the file and the display type, take room in the store, decode the scan
// lines into the stored layout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kits/graphics/emulated_screen.h"
#include "kits/graphics/kit_state.h"
#include "kits/graphics/pcx_decode.h"
#include "kits/graphics/store_access.h"
#include "kits/support/check.h"

namespace {

constexpr size_t work_buffer_least = 2048;
constexpr int32_t longest_run = 63;

uint8_t default_work_buffer[work_buffer_least];
std::span<uint8_t> work_buffer{default_work_buffer};

// One scan line of the file: up to four planes of up to 65535 bytes.
uint8_t scan_line[4 * 65535];
// One row in the stored layout.
uint8_t stored_row[stored_row_max_bytes];

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's bytes after the header, through the work buffer.
struct FileReader {
  int fd;
  size_t pos = 0;
  size_t len = 0;
  bool failed = false;

  std::span<const uint8_t> unread() const { return {work_buffer.data() + pos, len - pos}; }
  void consume(size_t n) { pos += n; }
  // Keeps the unread bytes (at most a count byte waiting for its value) at
  // the front and reads more behind them. False at the end of the file or
  // on a read error.
  bool refill() {
    if (failed) return false;
    const size_t kept = len - pos;
    SR_CHECK(kept < work_buffer.size());
    std::memmove(work_buffer.data(), work_buffer.data() + pos, kept);
    pos = 0;
    len = kept;
    for (;;) {
      const ssize_t got = ::read(fd, work_buffer.data() + kept, work_buffer.size() - kept);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failed = true;
        return false;
      }
      len = kept + static_cast<size_t>(got);
      return true;
    }
  }
};

// Opens a regular file (never blocking on a FIFO or device) and reads its
// header. On success `fd` is open just after the header and `size` holds the
// file's size.
int16_t open_pcx(const char* file_name, PcxHeader& header, Fd& file, off_t& size) {
  if (file_name == nullptr || file_name[0] == '\0') return kit_error_file;
  file.fd = ::open(file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) return kit_error_file;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return kit_error_file;
  size = st.st_size;
  uint8_t bytes[pcx_header_bytes];
  size_t have = 0;
  while (have < pcx_header_bytes) {
    const ssize_t got = ::read(file.fd, bytes + have, pcx_header_bytes - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return kit_error_file;
    have += static_cast<size_t>(got);
  }
  if (bytes[0] != pcx_manufacturer) return kit_error_format;
  pcx_decode_header(bytes, header);
  return 0;
}

// Checks the header against the display type's layout and the file's size
// before anything is allocated, and fills the image's sizes. 0, or the
// failure of the load.
int16_t check_sizes(const PcxHeader& h, const DisplayLayout& layout, off_t file_size,
                    StoredImage& image) {
  if (h.encoding != 1 || h.bits_per_pixel != 1) return kit_error_format;
  if ((h.planes != 1 && h.planes != 4) || h.planes > layout.planes) return kit_error_format;
  const int32_t width = int32_t{h.xmax} - h.xmin + 1;
  const int32_t height = int32_t{h.ymax} - h.ymin + 1;
  if (width < 1 || width > 32767 || height < 1 || height > 32767) return kit_error_format;
  if (h.bytes_per_line < (width + 7) / 8) return kit_error_format;
  // A run covers at most 63 bytes in two bytes of the file: a file shorter
  // than that cannot hold the image.
  const int64_t decoded = int64_t{h.bytes_per_line} * h.planes * height;
  if (file_size - static_cast<off_t>(pcx_header_bytes) < 2 * (decoded / longest_run))
    return kit_error_file;

  image.type = layout.type;
  image.width = static_cast<int16_t>(width);
  image.height = static_cast<int16_t>(height);
  image.planes = layout.planes;
  image.row_bytes = width / 8 + 2;
  image.bytes = image_bytes_needed(layout.type, image.width, image.height);
  return 0;
}

// Decodes the next scan line (line_bytes bytes) into scan_line. A run may go
// on into the next line. False when the file ends first or cannot be read.
bool decode_line(FileReader& in, PcxRunState& runs, int32_t line_bytes) {
  SR_CHECK(line_bytes > 0 && static_cast<size_t>(line_bytes) <= sizeof scan_line);
  const uint32_t length = static_cast<uint32_t>(line_bytes);
  runs.filled = 0;
  for (;;) {
    in.consume(pcx_decode_runs(in.unread(), {scan_line, length}, length, runs));
    if (runs.filled == length) return true;
    if (!in.refill()) return false;
  }
}

// Puts the decoded line into stored_row in the image's layout: each plane's
// image bytes, the bits past the width cleared.
void store_line(const PcxHeader& h, const StoredImage& image) {
  const int32_t data_bytes = (image.width + 7) / 8;
  const uint8_t tail_mask = static_cast<uint8_t>(0xFF << ((8 - image.width % 8) % 8));
  for (int32_t p = 0; p < image.planes; ++p) {
    // A one-plane file on a four-plane type shows in colour 15 on 0.
    const int32_t from = (p < h.planes) ? p : 0;
    uint8_t* dst = stored_row + p * image.row_bytes;
    std::memcpy(dst, scan_line + from * h.bytes_per_line, static_cast<size_t>(data_bytes));
    dst[data_bytes - 1] &= tail_mask;
  }
}

// Decodes every row of the file into the reserved image. 0, kit_error_file
// (truncated or unreadable) or kit_error_store.
int16_t decode_rows(const PcxHeader& h, int fd, StoredImage& image) {
  FileReader in{fd};
  PcxRunState runs;
  const int32_t line_bytes = int32_t{h.bytes_per_line} * h.planes;
  SR_CHECK(image.row_bytes * image.planes <= stored_row_max_bytes);
  std::memset(stored_row, 0, static_cast<size_t>(image.row_bytes * image.planes));
  for (int32_t row = 0; row < image.height; ++row) {
    if (!decode_line(in, runs, line_bytes)) return kit_error_file;
    store_line(h, image);
    if (store_put_row(image, row, stored_row) != 0) return kit_error_store;
  }
  return store_finish(image) == 0 ? 0 : kit_error_store;
}

}  // namespace

int16_t work_buffer_set(std::span<uint8_t> buffer) {
  if (buffer.size() < work_buffer_least) return kit_error_argument;
  work_buffer = buffer;
  return 0;
}

void work_buffer_reset() { work_buffer = std::span<uint8_t>{default_work_buffer}; }

int16_t pcx_read_header(const char* file_name, PcxHeader& header) {
  Fd file;
  off_t size = 0;
  PcxHeader read{};
  const int16_t result = open_pcx(file_name, read, file, size);
  if (result == 0) header = read;
  return result;
}

int16_t pcx_load_image(int16_t store, const char* file_name, StoredImage& image, DisplayType type) {
  if (image.loaded) return kit_error_argument;  // free it first
  image = StoredImage{};
  const DisplayLayout* layout = display_layout(type);
  if (layout == nullptr) return kit_error_type;

  Fd file;
  off_t file_size = 0;
  PcxHeader h{};
  if (const int16_t result = open_pcx(file_name, h, file, file_size); result != 0) return result;
  if (const int16_t result = check_sizes(h, *layout, file_size, image); result != 0) {
    image = StoredImage{};
    return result;
  }
  if (const int16_t result = store_reserve(store, image); result != 0) {
    store_release(image);
    return result;
  }
  if (const int16_t result = decode_rows(h, file.fd, image); result != 0) {
    store_release(image);
    return result;
  }
  image.loaded = 1;
  return type;
}
