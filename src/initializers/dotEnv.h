// Seeds the process environment from env files at cold start: definitions are added, variables
// that are already set keep their values.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "initializers/env_grammar.h"

namespace initializers {

class EnvFileLoader {
 public:
  // Reads, parses and applies each file of `file_names` in order (".env" in the working directory
  // when empty); the first failure ends the load and is returned. Each file is parsed completely
  // before any of it is applied, so a file with a syntax error sets nothing. An unreadable file
  // fails with "open NAME: reason" or "read NAME: reason". Not thread-safe (changes the
  // environment).
  base::Status Load(std::span<const std::string> file_names = {}) const;

  // The definitions of `text` (see ParseEnvText); touches nothing.
  base::Result<EnvMap> Parse(std::string_view text) const;
};

// Sets every definition whose name is not present in the environment; a present name keeps its
// value even when that value is empty. Definitions the environment cannot hold (the empty name, a
// name with "=" or NUL, a NUL byte in the value) are skipped. Linear in the size of the environment
// and the definitions: it replaces `environ` with a new array once, whose entries live as long as
// the process.
void ApplyEnvDefinitions(const EnvMap& definitions);

// Loads ".env" from the working directory. On any failure writes the fatal line "Error loading
// .env file" (the loader's own error is not shown) and exits with status 1.
void LoadEnvVariables();

}  // namespace initializers
