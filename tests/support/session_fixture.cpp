#include "tests/support/session_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "sessionrun/core/session_entry.h"

namespace testsupport {

ScratchDir::ScratchDir() {
  previous_ = std::filesystem::current_path().string();
  std::string tmpl = (std::filesystem::temp_directory_path() / "srtest.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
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

int run_sessionrun(const std::vector<std::string>& args) {
  std::vector<std::string> words{"sessionrun"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return run_session(static_cast<int>(words.size()), argv.data());
}

std::vector<std::string> front_end_args(int mode, int retries) {
  return {std::to_string(mode), "2400", "2", std::to_string(retries), "x", "y", "First", "Last"};
}

}  // namespace testsupport
