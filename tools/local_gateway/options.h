// The command line of local-gateway.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace local_gateway {

struct Options {
  enum class Mode { kServe, kInvoke, kHelp };
  Mode mode = Mode::kServe;
  std::string host = "127.0.0.1";
  int port = 3000;  // 0 picks a free port
  int concurrency = 4;
  std::chrono::milliseconds timeout{29000};  // 0: no limit
  std::string stage = "local";
  bool stage_in_url = false;  // a stage was named: URLs carry it, as a default execute-api URL
  std::vector<std::string> binary_media_types;
  std::string function_name;    // default: the command's file name
  int memory_size = 128;        // MB, as AWS_LAMBDA_FUNCTION_MEMORY_SIZE
  std::string save_events_dir;  // every event sent is also written there as a JSON file
  std::string handler;          // _HANDLER (default: the command's file name)
  std::string template_file;    // a SAM template the settings come from (options win)
  // From the template: the function's environment variables, and what could not be taken.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> template_notes;
  std::string event_file;  // invoke mode; "-" is standard input
  std::vector<std::string> command;
};

// Parses argv (argv[0] is the program). Errors are one line meant for a person.
base::Result<Options> ParseOptions(int argc, char** argv);

std::string Usage();

}  // namespace local_gateway
