// Service file reading.
#include "pg/settings/service_file.h"

#include "base/trim.h"
#include "pg/settings/file_text.h"

namespace pg {

base::Result<ServiceSections> ReadServiceFile(const std::string& path) {
  // The reason is left out on purpose: the message names the file only.
  auto unreadable = [&] { return base::Fail("failed to read service file: " + path); };
  auto text = ReadFileText(path);
  if (!text || text->find('\0') != std::string::npos) return unreadable();

  ServiceSections sections;
  std::map<std::string, std::string>* current = nullptr;
  bool ok = true;
  ForEachLine(*text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (!ok || line.empty() || line.front() == '#') return;
    if (line.front() == '[' && line.back() == ']') {
      // A later section of the same name replaces the earlier one.
      current = &sections[std::string(line.substr(1, line.size() - 2))];
      current->clear();
      return;
    }
    size_t eq = line.find('=');
    std::string_view key = eq == std::string_view::npos ? "" : base::TrimSpace(line.substr(0, eq));
    if (key.empty() || current == nullptr) {
      ok = false;
      return;
    }
    (*current)[std::string(key)] = std::string(base::TrimSpace(line.substr(eq + 1)));
  });
  if (!ok) return unreadable();
  return sections;
}

}  // namespace pg
