// SPDX-License-Identifier: MIT
// A private directory per test and whole files in and out: the one scratch
// fixture of the tests, free of any program's code so that every test
// program can link it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Makes a fresh directory named `prefix` and six random characters in
// `parent` (the system's temporary directory when empty) and returns its
// path; empty when it cannot be made. The caller removes it.
std::string make_temp_dir(std::string_view prefix, std::string_view parent = {});

// Makes a fresh temporary directory the current directory for its lifetime;
// the previous directory is restored and the temporary one removed after.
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
// Whether the name leads to a file (a dangling link does not).
bool file_exists(const std::string& name);
// Whether the name exists at all (a dangling link counts).
bool name_exists(const std::string& name);

}  // namespace testsupport
