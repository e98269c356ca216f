// SPDX-License-Identifier: MIT
// The tools the tests run (lrzsz, ser2net, socat) are installed wherever the
// suite runs, by tools/deps.sh: a test that needs one fails without it, and
// says so, instead of skipping what it was written to check.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace testsupport {

// Success when `name` is an executable on PATH or in /usr/sbin or /sbin.
inline ::testing::AssertionResult tool_installed(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
      return ::testing::AssertionSuccess();
    at = end + 1;
  }
  return ::testing::AssertionFailure() << name << " is not installed: run tools/deps.sh";
}

}  // namespace testsupport
