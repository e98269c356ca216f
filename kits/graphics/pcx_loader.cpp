// PCX files: the work buffer, the header and the run-length decoder that
// fills a stored image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kits/graphics/emulated_screen.h"
#include "kits/graphics/store_access.h"

namespace {

constexpr size_t work_buffer_least = 2048;
constexpr int32_t header_bytes = 128;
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

// Bytes of the file through the work buffer.
struct FileReader {
  int fd;
  size_t pos = 0;
  size_t len = 0;
  bool failed = false;

  // The next byte, or -1 at the end of the file or on a read error.
  int next() {
    if (pos == len && !refill()) return -1;
    return work_buffer[pos++];
  }
  bool refill() {
    if (failed) return false;
    for (;;) {
      const ssize_t got = ::read(fd, work_buffer.data(), work_buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failed = true;
        return false;
      }
      pos = 0;
      len = static_cast<size_t>(got);
      return true;
    }
  }
};

int16_t le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

void decode_header(const uint8_t* b, PcxHeader& h) {
  h.manufacturer = b[0];
  h.version = b[1];
  h.encoding = b[2];
  h.bits_per_pixel = b[3];
  h.xmin = le16(b + 4);
  h.ymin = le16(b + 6);
  h.xmax = le16(b + 8);
  h.ymax = le16(b + 10);
  h.hdpi = le16(b + 12);
  h.vdpi = le16(b + 14);
  std::memcpy(h.colormap, b + 16, sizeof h.colormap);
  h.reserved = b[64];
  h.planes = b[65];
  h.bytes_per_line = static_cast<uint16_t>(b[66] | (b[67] << 8));
  h.palette_info = le16(b + 68);
  h.hscreen = le16(b + 70);
  h.vscreen = le16(b + 72);
  std::memcpy(h.filler, b + 74, sizeof h.filler);
}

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
  uint8_t bytes[header_bytes];
  int32_t have = 0;
  while (have < header_bytes) {
    const ssize_t got = ::read(file.fd, bytes + have, static_cast<size_t>(header_bytes - have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return kit_error_file;
    have += static_cast<int32_t>(got);
  }
  if (bytes[0] != 10) return kit_error_format;
  decode_header(bytes, header);
  return 0;
}

}  // namespace

int16_t work_buffer_set(std::span<uint8_t> buffer) {
  if (buffer.size() < work_buffer_least) return kit_error_argument;
  work_buffer = buffer;
  return 0;
}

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

  // Everything about the sizes is checked before anything is allocated.
  if (h.encoding != 1 || h.bits_per_pixel != 1) return kit_error_format;
  if ((h.planes != 1 && h.planes != 4) || h.planes > layout->planes) return kit_error_format;
  const int32_t width = int32_t{h.xmax} - h.xmin + 1;
  const int32_t height = int32_t{h.ymax} - h.ymin + 1;
  if (width < 1 || width > 32767 || height < 1 || height > 32767) return kit_error_format;
  const int32_t data_bytes = (width + 7) / 8;
  if (h.bytes_per_line < data_bytes) return kit_error_format;
  // A run covers at most 63 bytes in two bytes of the file: a file shorter
  // than that cannot hold the image.
  const int64_t decoded = int64_t{h.bytes_per_line} * h.planes * height;
  if (file_size - header_bytes < 2 * (decoded / longest_run)) return kit_error_file;

  image.type = type;
  image.width = static_cast<int16_t>(width);
  image.height = static_cast<int16_t>(height);
  image.planes = layout->planes;
  image.row_bytes = width / 8 + 2;
  image.bytes = image_bytes_needed(type, image.width, image.height);
  if (const int16_t result = store_reserve(store, image); result != 0) {
    store_release(image);
    return result;
  }

  FileReader in{file.fd};
  const int32_t line_bytes = int32_t{h.bytes_per_line} * h.planes;
  const int32_t row_size = image.row_bytes * image.planes;
  const uint8_t tail_mask = static_cast<uint8_t>(0xFF << ((8 - width % 8) % 8));
  int32_t run = 0;  // a run may go on into the next line
  uint8_t run_value = 0;
  std::memset(stored_row, 0, static_cast<size_t>(row_size));

  for (int32_t row = 0; row < height; ++row) {
    int32_t filled = 0;
    while (filled < line_bytes) {
      if (run > 0) {
        const int32_t n = std::min(run, line_bytes - filled);
        std::memset(scan_line + filled, run_value, static_cast<size_t>(n));
        filled += n;
        run -= n;
        continue;
      }
      const int c = in.next();
      if (c < 0) break;
      if ((c & 0xC0) == 0xC0) {
        const int v = in.next();
        if (v < 0) break;
        run = c & 0x3F;
        run_value = static_cast<uint8_t>(v);
      } else {
        scan_line[filled++] = static_cast<uint8_t>(c);
      }
    }
    if (filled < line_bytes) {  // truncated or unreadable
      store_release(image);
      return kit_error_file;
    }
    for (int32_t p = 0; p < image.planes; ++p) {
      // A one-plane file on a four-plane type shows in colour 15 on 0.
      const int32_t from = (p < h.planes) ? p : 0;
      uint8_t* dst = stored_row + p * image.row_bytes;
      std::memcpy(dst, scan_line + from * h.bytes_per_line, static_cast<size_t>(data_bytes));
      dst[data_bytes - 1] &= tail_mask;
    }
    if (store_put_row(image, row, stored_row) != 0) {
      store_release(image);
      return kit_error_store;
    }
  }
  if (store_finish(image) != 0) {
    store_release(image);
    return kit_error_store;
  }
  image.loaded = 1;
  return type;
}
