// Scratch directories and whole-file reads and writes for the tests.
#include "tests/pcxshow/scratch_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace scratch {

// Gives a test a private current directory and reads and writes whole files by name. The
// constructor remembers the old directory before it switches, so relative names given to the file
// functions land in the new one; the destructor goes back and deletes it. The current directory
// belongs to the whole process, so objects that overlap must end in reverse order.
ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pcxshow-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::string& name, std::string_view content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  // A file that cannot be opened gives an empty string, just as an empty file does.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

}  // namespace scratch
