// A temporary directory for tests, removed with everything in it when the object goes away.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "posts-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Only the process that made it removes it: a forked child that exits through exit() runs the
  // same destructors.
  ~TempDir() {
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The full path of `name` (which may contain sub-directories) inside the directory.
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  // Writes `content` to `name`, creating sub-directories; returns the full path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }

 private:
  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
};

// A fresh temporary directory that lives until the test process exits, for paths handed to
// something that outlives the caller's scope (a function process's working folder).
inline std::string ProcessTempDir() {
  static std::vector<std::unique_ptr<TempDir>> dirs;
  return dirs.emplace_back(std::make_unique<TempDir>())->path().string();
}

}  // namespace testing_support
