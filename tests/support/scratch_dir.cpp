// SPDX-License-Identifier: MIT
#include "tests/support/scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

// Gives a test its own directory and simple access to files. ScratchDir's constructor gets one
// from make_temp_dir and moves the whole process into it, so relative names given to the file
// helpers land there until the destructor moves back. The current directory is shared by the
// process, so the lifetimes of two such objects must nest.
std::string make_temp_dir(std::string_view prefix, std::string_view parent) {
  const std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
  std::string tmpl = (base / (std::string(prefix) + ".XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

ScratchDir::ScratchDir() {
  previous_ = std::filesystem::current_path().string();
  path_ = make_temp_dir("srtest");
  if (path_.empty()) std::abort();
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  // Errors go into ec, since an exception leaving a destructor would end the program.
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
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& name) { return std::filesystem::exists(name); }

bool name_exists(const std::string& name) {
  struct stat st {};
  // lstat looks at a link itself, not at its target.
  return lstat(name.c_str(), &st) == 0;
}

}  // namespace testsupport
