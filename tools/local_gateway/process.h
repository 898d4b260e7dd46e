// Function processes: started in a process group of their own with standard output and error
// piped back, and that output forwarded line by line under a short tag.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace local_gateway {

struct ChildProcess {
  pid_t pid = -1;  // also the process group id
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts `argv` (argv[0] looked up in PATH when it has no slash) with exactly `env` ("NAME=value"
// entries). The child leads a new process group, so signalling -pid reaches everything it starts,
// and gets default signal dispositions and an empty signal mask.
base::Result<ChildProcess> SpawnProcess(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env);

// The current environment with `set` applied (replacing same-named entries) and `unset` removed.
std::vector<std::string> BuildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset);

// Copies what arrives on `fd` to `out_fd` line by line, each line prefixed with `tag` and written
// with one write(2), until end of file; then closes `fd`. A last line without a line end gets one,
// and a line longer than 64 KiB is cut into pieces.
void ForwardLines(int fd, int out_fd, const std::string& tag);

// "exited with status 3", "was killed by signal 9 (Killed)".
std::string DescribeExit(int wait_status);

}  // namespace local_gateway
