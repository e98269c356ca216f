// SPDX-License-Identifier: MIT
// The three image stores and their budgets: conventional memory (600,000
// bytes), EMS (16 MiB in 16384-byte pages) and the disk swap file (the file
// system's free space in whole pages).
#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "kits/graphics/emulated_screen.h"
#include "kits/graphics/kit_state.h"
#include "kits/graphics/store_access.h"
#include "kits/support/check.h"
#include "kits/support/write_all.h"

namespace {

// An owned file descriptor.
struct Fd {
  // Negative while nothing is held. Copying is deleted because two owners would close the same
  // descriptor twice, and the second close could hit a file opened since.
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Closes what is held before taking over next, so next must not be the descriptor already held:
  // it would be kept after being closed.
  void reset(int next = -1) {
    if (fd >= 0) ::close(fd);
    fd = next;
  }
};

struct DiskStore {
  Fd file;
  uint32_t serial = 0;  // changes with every open, so stale images are refused
  // First page past the space handed out. A new image starts here, so freed pages below it are not
  // reused until this number drops.
  int32_t next_page = 0;
  int32_t images = 0;
  std::unique_ptr<uint8_t[]> transfer;  // flags 0: rows gathered before writing
  int32_t transfer_used = 0;
  int64_t transfer_offset = 0;  // file offset of transfer[0]
};

// Conventional memory is charged by the byte and EMS by the whole page, so store_release must
// subtract the same unit that store_reserve added.
struct Stores {
  int32_t conventional_used = 0;
  int32_t ems_pages_used = 0;
  DiskStore disk;
};

Stores stores;

constexpr int32_t ems_pages = ems_bytes / store_page_bytes;

// Rounds up to whole pages: 16384 bytes take 1 page, 16385 take 2.
int32_t pages_for(int32_t bytes) { return (bytes + store_page_bytes - 1) / store_page_bytes; }

bool read_all(int fd, uint8_t* data, int64_t size, int64_t offset) {
  while (size > 0) {
    const ssize_t done = ::pread(fd, data, static_cast<size_t>(size), offset);
    if (done < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the file, so a row that is only partly there counts as a
    // failure.
    if (done <= 0) return false;
    data += done;
    size -= done;
    offset += done;
  }
  return true;
}

// Writes the gathered rows in one go. The buffer is emptied and its offset moved on even when the
// write fails, so those rows are gone and the caller has to give up the load.
bool flush_transfer() {
  DiskStore& disk = stores.disk;
  if (disk.transfer_used == 0) return true;
  const bool ok = write_all_at(disk.file.fd, disk.transfer.get(),
                               static_cast<std::size_t>(disk.transfer_used), disk.transfer_offset);
  disk.transfer_offset += disk.transfer_used;
  disk.transfer_used = 0;
  return ok;
}

// The planes of a row lie one after another, so a row is read and written as one block and
// image_draw finds plane p at p * row_bytes.
int32_t row_size(const StoredImage& image) { return image.row_bytes * image.planes; }

}  // namespace

// Closing the disk store changes its serial, so older disk records are refused. Memory images have
// no such mark: releasing one after this would take its size from a counter already at 0.
void stores_reset() {
  disk_store_close(0);
  stores.conventional_used = 0;
  stores.ems_pages_used = 0;
}

// The two extra bytes per plane row hold a last partial byte and the slack that fetch8 reads past
// the end. A 640x350 image of type 5 needs (80 + 2) x 4 x 350 = 114,800 bytes.
int32_t image_bytes_needed(DisplayType type, int16_t width, int16_t height) {
  const DisplayLayout* layout = display_layout(type);
  if (layout == nullptr) return kit_error_type;
  if (width < 1 || height < 1) return kit_error_argument;
  // At most 4098 x 4 x 32767, well inside 32 bits.
  return (int32_t{width} / 8 + 2) * 1 * layout->planes * height;
}

int32_t store_free_bytes(int16_t store) {
  switch (store) {
    case store_conventional: return conventional_bytes - stores.conventional_used;
    case store_ems: return (ems_pages - stores.ems_pages_used) * store_page_bytes;
    case store_disk: {
      if (stores.disk.file.fd < 0) return kit_error_store;
      struct statvfs fs {};
      if (::fstatvfs(stores.disk.file.fd, &fs) != 0) return kit_error_store;
      const unsigned long long free_bytes =
          static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
      // The cap keeps the result within int32_t: 131,071 pages x 16384 = 2,147,467,264 bytes, the
      // largest whole-page count that fits.
      const unsigned long long most_pages = std::numeric_limits<int32_t>::max() / store_page_bytes;
      const unsigned long long pages = std::min(free_bytes / store_page_bytes, most_pages);
      return static_cast<int32_t>(pages) * store_page_bytes;
    }
    default: return kit_error_argument;
  }
}

int16_t ems_present() { return 0; }

int16_t disk_store_open(const char* directory, int16_t flags) {
  DiskStore& disk = stores.disk;
  // An open store stays as it is: directory and flags are ignored, and its images remain valid.
  if (disk.file.fd >= 0) return 0;
  char path[4096];
  const char* dir = (directory == nullptr || directory[0] == '\0') ? "." : directory;
  const int n = std::snprintf(path, sizeof path, "%s/pcxswap.XXXXXX", dir);
  if (n < 0 || n >= static_cast<int>(sizeof path)) return kit_error_store;

  // The buffer is allocated before the file is made, so running out of memory here leaves nothing
  // to undo.
  std::unique_ptr<uint8_t[]> transfer;
  if (flags == 0) {
    transfer.reset(new (std::nothrow) uint8_t[disk_transfer_bytes]);
    if (!transfer) return kit_error_store;
  }
  // The name goes as soon as the file is made, with the ending signals held
  // off in between: no signal, crash or kill can leave a swap file behind.
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, &previous);
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd >= 0) ::unlink(path);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) return kit_error_store;

  disk.file.reset(fd);
  ++disk.serial;
  disk.next_page = 0;
  disk.images = 0;
  // With flags other than 0 this also drops a buffer that an earlier close had kept, and rows then
  // go straight to the file.
  disk.transfer = std::move(transfer);
  disk.transfer_used = 0;
  return 0;
}

int16_t disk_store_is_open() { return stores.disk.file.fd >= 0 ? 0 : kit_error_store; }

int16_t disk_store_close(int16_t flags) {
  DiskStore& disk = stores.disk;
  // The file has no name any more, so closing its descriptor gives its space back. Rows still
  // waiting in the buffer are dropped with it.
  disk.file.reset();
  ++disk.serial;
  disk.next_page = 0;
  disk.images = 0;
  disk.transfer_used = 0;
  if (flags == 0) disk.transfer.reset();
  return 0;
}

// Needs image.bytes set beforehand. On failure memory is null and pages is 0, so a later
// store_release changes no budget.
int16_t store_reserve(int16_t store, StoredImage& image) {
  if (image.bytes <= 0) return kit_error_argument;
  image.store = static_cast<ImageStore>(store);
  image.memory = nullptr;
  image.pages = 0;
  switch (store) {
    case store_conventional: {
      if (image.bytes > conventional_bytes - stores.conventional_used) return kit_error_room;
      image.memory = new (std::nothrow) uint8_t[static_cast<size_t>(image.bytes)];
      if (image.memory == nullptr) return kit_error_room;
      stores.conventional_used += image.bytes;
      return 0;
    }
    case store_ems: {
      // The budget is charged in whole pages though only image.bytes are allocated: 39,360 bytes
      // count as 3 pages, or 49,152 bytes.
      const int32_t pages = pages_for(image.bytes);
      if (pages > ems_pages - stores.ems_pages_used) return kit_error_room;
      image.memory = new (std::nothrow) uint8_t[static_cast<size_t>(image.bytes)];
      if (image.memory == nullptr) return kit_error_room;
      stores.ems_pages_used += pages;
      image.pages = pages;
      return 0;
    }
    case store_disk: {
      DiskStore& disk = stores.disk;
      if (disk.file.fd < 0) return kit_error_store;
      const int32_t pages = pages_for(image.bytes);
      const int32_t free_bytes = store_free_bytes(store_disk);
      if (free_bytes < 0) return kit_error_store;
      if (pages > free_bytes / store_page_bytes) return kit_error_room;
      const int64_t offset = int64_t{disk.next_page} * store_page_bytes;
      // Claim the blocks now, so a full disk fails the load before decoding.
      if (::posix_fallocate(disk.file.fd, offset, int64_t{pages} * store_page_bytes) != 0) {
        // A failed claim may have lengthened the file, so it is cut back to where this image would
        // have started.
        if (::ftruncate(disk.file.fd, offset) != 0) { /* the pages stay unused */
        }
        return kit_error_room;
      }
      image.pages = pages;
      image.disk_offset = offset;
      image.disk_serial = disk.serial;
      disk.next_page += pages;
      ++disk.images;
      // The buffer now belongs to this image, and unwritten rows of another are discarded. One
      // disk load must therefore reach store_finish before the next one reserves.
      disk.transfer_used = 0;
      disk.transfer_offset = offset;
      return 0;
    }
    default: return kit_error_argument;
  }
}

int16_t store_put_row(StoredImage& image, int32_t row, const uint8_t* data) {
  SR_CHECK(row >= 0 && row < image.height);
  const int32_t size = row_size(image);
  if (image.memory != nullptr) {
    std::memcpy(image.memory + int64_t{row} * size, data, static_cast<size_t>(size));
    return 0;
  }
  DiskStore& disk = stores.disk;
  if (disk.file.fd < 0 || image.disk_serial != disk.serial) return kit_error_store;
  const int64_t offset = image.disk_offset + int64_t{row} * size;
  if (!disk.transfer) {
    return write_all_at(disk.file.fd, data, static_cast<std::size_t>(size), offset)
               ? 0
               : kit_error_store;
  }
  // With rows of 328 bytes the buffer takes 199 of them (65,272 bytes) and the 200th forces a
  // flush. The flush moves transfer_offset on by 65,272, exactly where that row belongs, so
  // gathering simply continues.
  if (disk.transfer_used + size > disk_transfer_bytes && !flush_transfer()) return kit_error_store;
  // The buffer is written as one contiguous run, so a row that does not follow the last one starts
  // a new run at its own offset.
  if (disk.transfer_offset + disk.transfer_used != offset) {
    if (!flush_transfer()) return kit_error_store;
    disk.transfer_offset = offset;
  }
  std::memcpy(disk.transfer.get() + disk.transfer_used, data, static_cast<size_t>(size));
  disk.transfer_used += size;
  return 0;
}

// Must follow the last store_put_row: store_get_row reads the file and does not look in the
// buffer, so rows left there would be missed.
int16_t store_finish(StoredImage& image) {
  if (image.memory != nullptr || !stores.disk.transfer) return 0;
  if (stores.disk.file.fd < 0 || image.disk_serial != stores.disk.serial) return kit_error_store;
  return flush_transfer() ? 0 : kit_error_store;
}

// For a memory image the result points into its storage and lasts until release. For a disk image
// it is scratch, which must hold a whole row of all planes and is overwritten by the next call.
const uint8_t* store_get_row(const StoredImage& image, int32_t row, uint8_t* scratch) {
  if (row < 0 || row >= image.height) return nullptr;
  const int32_t size = row_size(image);
  if (image.memory != nullptr) return image.memory + int64_t{row} * size;
  const DiskStore& disk = stores.disk;
  if (disk.file.fd < 0 || image.disk_serial != disk.serial) return nullptr;
  if (!read_all(disk.file.fd, scratch, size, image.disk_offset + int64_t{row} * size))
    return nullptr;
  return scratch;
}

// Goes by what the record holds and not by its loaded flag, so it also suits an image that was
// reserved but not fully loaded.
void store_release(StoredImage& image) {
  switch (image.store) {
    case store_conventional:
      if (image.memory != nullptr) stores.conventional_used -= image.bytes;
      break;
    case store_ems:
      if (image.memory != nullptr) stores.ems_pages_used -= image.pages;
      break;
    case store_disk: {
      DiskStore& disk = stores.disk;
      // A record from an earlier swap file must not touch the page numbers and image count of the
      // present one.
      if (disk.file.fd >= 0 && image.disk_serial == disk.serial && image.pages > 0) {
        // Pages are handed out from the end of the file; the last image's
        // pages go back at once, and all of them when the file is empty.
        const int64_t end = image.disk_offset + int64_t{image.pages} * store_page_bytes;
        // With A on pages 0-2 and B on 3-5, freeing A leaves next_page at 6. Freeing B then lowers
        // it to 3, and the image count reaching 0 brings it to 0, which recovers A's pages too.
        if (end == int64_t{disk.next_page} * store_page_bytes) disk.next_page -= image.pages;
        if (--disk.images <= 0) {
          disk.images = 0;
          disk.next_page = 0;
        }
        if (::ftruncate(disk.file.fd, int64_t{disk.next_page} * store_page_bytes) != 0) {
          // Only space is lost; the store stays usable.
        }
      }
      break;
    }
  }
  // Both memory stores allocate with new[], and a disk image has a null pointer here, which
  // delete[] ignores. Clearing the record makes a second image_free return kit_error_argument.
  delete[] image.memory;
  image = StoredImage{};
}

int16_t image_free(StoredImage& image) {
  if (!image.loaded) return kit_error_argument;
  store_release(image);
  return 0;
}
