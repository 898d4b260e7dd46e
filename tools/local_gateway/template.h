// The function's settings from a SAM template, as `sam local` takes them: the first
// AWS::Serverless::Function (over Globals.Function) and the first AWS::Serverless::Api (over
// Globals.Api). CloudFormation's short tags parse; !Ref to a parameter takes its Default, !Sub
// with such references is substituted, and any other value that only AWS can work out (!If,
// !GetAtt, a secret, ...) is left out with a note.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace local_gateway {

// Templates this large are not SAM templates (CloudFormation takes at most 1 MB).
inline constexpr std::size_t kMaxTemplateBytes = 1 << 20;

struct TemplateSettings {
  std::optional<double> timeout_seconds;
  std::optional<int> memory_size;
  std::optional<std::string> handler;
  std::optional<std::string> stage;
  std::vector<std::string> binary_media_types;  // with SAM's "~1" written as "/"
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> notes;  // one line each: what was left out and why
};

// Reads the template at `path`; fails on a file that is not YAML or has no function.
base::Result<TemplateSettings> LoadTemplate(const std::string& path);
// The same for template text (for tests).
base::Result<TemplateSettings> ParseTemplate(std::string_view text);

}  // namespace local_gateway
