#include "initializers/dotEnv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/file.h"
#include "base/log.h"

extern char** environ;

namespace initializers {
namespace {

base::Status LoadFile(const std::string& name) {
  POSTS_TRY_ASSIGN(const std::string text, base::ReadFile(name, {.lower_case_reason = true}));
  POSTS_TRY_ASSIGN(const EnvMap definitions, ParseEnvText(text));
  ApplyEnvDefinitions(definitions);
  return {};
}

}  // namespace

base::Status EnvFileLoader::Load(std::span<const std::string> file_names) const {
  if (file_names.empty()) return LoadFile(".env");
  for (const std::string& name : file_names) POSTS_TRY(LoadFile(name));
  return {};
}

base::Result<EnvMap> EnvFileLoader::Parse(std::string_view text) const {
  return ParseEnvText(text);
}

void ApplyEnvDefinitions(const EnvMap& definitions) {
  // A name is present when an entry of the environment has it before its first "=", whatever the
  // value; collected before anything is set.
  std::size_t present_count = 0;
  std::unordered_set<std::string_view> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry, ++present_count) {
    std::string_view text(*entry);
    present.insert(text.substr(0, text.find('=')));
  }
  std::vector<const EnvMap::value_type*> to_set;
  std::size_t text_bytes = 0;
  for (const auto& definition : definitions) {
    const auto& [name, value] = definition;
    // Names the environment cannot hold (empty, or with "=" or a NUL byte) are skipped, as setenv
    // refuses them; so is a value with a NUL byte, which would silently cut it short.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        present.contains(name) || value.find('\0') != std::string::npos) {
      continue;
    }
    to_set.push_back(&definition);
    text_bytes += name.size() + value.size() + 2;
  }
  if (to_set.empty()) return;

  // setenv searches the whole environment and grows its array by one entry per call, which is
  // quadratic in the number of definitions. Instead the new environment is built in one go: the
  // present entries as they are, then one "NAME=value" entry per definition, all in one block.
  // Assigning `environ` is how POSIX lets a program replace its environment whole; the C library's
  // setenv, putenv and unsetenv go on working on the new array (setenv copies it before growing).
  // Both the block and the array live as long as the process, like the environment they hold.
  // Never destroyed: the environment may be read until the process's very end.
  struct Storage {
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<std::unique_ptr<char*[]>> arrays;
  };
  static Storage* const storage = new Storage;
  auto text = std::make_unique<char[]>(text_bytes);
  auto array = std::make_unique<char*[]>(present_count + to_set.size() + 1);
  std::copy(environ, environ + present_count, array.get());
  char* at = text.get();
  char** slot = array.get() + present_count;
  for (const auto* definition : to_set) {
    const auto& [name, value] = *definition;
    *slot++ = at;
    at = std::copy(name.begin(), name.end(), at);
    *at++ = '=';
    at = std::copy(value.begin(), value.end(), at);
    *at++ = '\0';
  }
  *slot = nullptr;
  environ = array.get();
  storage->texts.push_back(std::move(text));
  storage->arrays.push_back(std::move(array));
}

void LoadEnvVariables() {
  if (!EnvFileLoader().Load()) base::Fatal("Error loading .env file");
}

}  // namespace initializers
