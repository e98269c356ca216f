// A private directory per test and whole files in and out, for the viewer's
// and the printer's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scratch {

// A fresh temporary directory as the current directory for its lifetime;
// the previous one is the current directory again afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Names in the directory, sorted.
  std::vector<std::string> names() const;

 private:
  std::string path_;
  std::string previous_;
};

void write_file(const std::string& name, std::string_view content);
std::string read_file(const std::string& name);
// Whether the name exists (a dangling link counts).
bool file_exists(const std::string& name);

}  // namespace scratch
