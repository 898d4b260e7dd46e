// Where the deployment tests find the build under test, and whether its bootstrap is the
// single-file release kind (the debug preset links it dynamically for the sanitizers).
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>

#include "support/fake_runtime_api.h"

namespace deploy_test {

inline std::string BuildDir() { return getenv("POSTS_BUILD_DIR"); }
inline std::string SourceDir() { return getenv("POSTS_SOURCE_DIR"); }
inline std::string Bootstrap() { return BuildDir() + "/bootstrap"; }

// True when the build directory was configured with POSTS_STATIC_BOOTSTRAP on.
inline bool SingleFileBootstrap() {
  std::ifstream cache(BuildDir() + "/CMakeCache.txt");
  std::string line;
  while (std::getline(cache, line)) {
    if (line.starts_with("POSTS_STATIC_BOOTSTRAP:")) return line.ends_with("=ON");
  }
  return false;
}

inline constexpr char kNotSingleFile[] =
    "bootstrap is linked dynamically in this build (POSTS_STATIC_BOOTSTRAP is off, as in the "
    "debug preset with sanitizers); the single-file checks run under the release preset";

// Runs a command found on PATH and returns what it printed; the exit status must be 0.
inline testing_support::ProcessResult RunTool(const std::string& command,
                                              const std::vector<std::string>& args) {
  return testing_support::RunProcess(
      "/usr/bin/env",
      [&] {
        std::vector<std::string> all{command};
        all.insert(all.end(), args.begin(), args.end());
        return all;
      }(),
      {}, "", std::chrono::minutes(5));
}

}  // namespace deploy_test
