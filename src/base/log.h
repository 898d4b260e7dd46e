// The process logger: the process's own lines on standard error, each as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written with one write(2) under a lock.
#pragma once

#include <string_view>

namespace base {

// Writes one line; a line feed is added only when `message` does not end with one.
// Thread-safe.
void LogLine(std::string_view message);

// The fatal stop: one logger line with `message`, then exit status 1. Never returns.
[[noreturn]] void Fatal(std::string_view message);

// Points the logger at another descriptor (tests capture the process log this way).
void SetLogFd(int fd);

// Writes `data` to `fd` completely, retrying short writes and EINTR; one write(2) in practice.
void WriteAll(int fd, std::string_view data);

}  // namespace base
