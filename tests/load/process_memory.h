// Resident memory of the function processes local-gateway starts: its children, found through
// /proc, and the memory figures of their /proc/<pid>/status.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace load_test {

// The processes whose parent is `parent`, in ascending pid order.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    std::ifstream in("/proc/" + std::string(name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(pid);
  }
  ::closedir(proc);
  std::sort(out.begin(), out.end());
  return out;
}

// A "kB" line of /proc/<pid>/status ("VmRSS", "RssAnon", "VmHWM") in KiB; -1 when unreadable.
inline long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

struct MemorySample {
  long rss_kib = -1;
  long anon_kib = -1;
};

// VmRSS and RssAnon of every child of `parent`, by pid.
inline std::map<pid_t, MemorySample> SampleChildren(pid_t parent) {
  std::map<pid_t, MemorySample> out;
  for (pid_t pid : ChildrenOf(parent))
    out[pid] = {StatusKiB(pid, "VmRSS"), StatusKiB(pid, "RssAnon")};
  return out;
}

}  // namespace load_test
