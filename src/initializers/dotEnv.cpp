#include "initializers/dotEnv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.h"

extern char** environ;

namespace initializers {
namespace {

// "open .env: no such file or directory": the operation, the file and the system's reason.
base::Error FileError(std::string_view operation, std::string_view name, int error_number) {
  char buffer[128];
  std::string reason = strerror_r(error_number, buffer, sizeof buffer);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string message;
  message.append(operation).append(" ").append(name).append(": ").append(reason);
  return base::Error(std::move(message));
}

base::Result<std::string> ReadWholeFile(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError("open", name, errno));
  std::string data;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) data.reserve(static_cast<size_t>(info.st_size));
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error_number = errno;
      ::close(fd);
      return std::unexpected(FileError("read", name, error_number));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Status LoadFile(const std::string& name) {
  TRY_ASSIGN(const std::string text, ReadWholeFile(name));
  TRY_ASSIGN(const EnvMap definitions, ParseEnvText(text));
  ApplyEnvDefinitions(definitions);
  return {};
}

}  // namespace

base::Status EnvFileLoader::Load(std::span<const std::string> file_names) const {
  if (file_names.empty()) return LoadFile(".env");
  for (const std::string& name : file_names) TRY_STATUS(LoadFile(name));
  return {};
}

base::Result<EnvMap> EnvFileLoader::Parse(std::string_view text) const {
  return ParseEnvText(text);
}

void ApplyEnvDefinitions(const EnvMap& definitions) {
  // A name is present when an entry of the environment has it before its first "=", whatever the
  // value; collected before anything is set.
  std::unordered_set<std::string_view> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    present.insert(text.substr(0, text.find('=')));
  }
  std::vector<const EnvMap::value_type*> to_set;
  for (const auto& definition : definitions) {
    const auto& [name, value] = definition;
    if (name.empty() || present.contains(name)) continue;
    // setenv would silently cut a value at a NUL byte; such a definition is refused instead.
    if (value.find('\0') != std::string::npos) continue;
    to_set.push_back(&definition);
  }
  // Setting may reallocate the environment, so the collected names are not used past this point.
  present.clear();
  for (const auto* definition : to_set) {
    ::setenv(definition->first.c_str(), definition->second.c_str(), 1);
  }
}

void LoadEnvVariables() {
  if (!EnvFileLoader().Load()) base::Fatal("Error loading .env file");
}

}  // namespace initializers
