// env-value NAME [FILE]: the value of NAME as the function sees it after loading its env file
// (FILE, default ".env"): a variable already in the environment keeps its value, even when empty;
// otherwise the file's definition counts. Prints the value followed by a newline.
// Exit status: 0 printed, 3 NAME is defined nowhere, 1 the file cannot be read or parsed (the
// function would stop with "Error loading .env file"; the reason goes to standard error), 2 usage.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "initializers/dotEnv.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: env-value NAME [FILE]\n";
    return 2;
  }
  std::vector<std::string> files{argc == 3 ? argv[2] : ".env"};
  if (auto loaded = initializers::EnvFileLoader().Load(files); !loaded) {
    std::cerr << "env-value: " << loaded.error().message() << "\n";
    return 1;
  }
  const char* value = std::getenv(argv[1]);
  if (value == nullptr) return 3;
  std::cout << value << "\n" << std::flush;
  return std::cout ? 0 : 1;
}
