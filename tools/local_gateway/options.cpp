#include "local_gateway/options.h"

#include <charconv>
#include <string_view>

#include "local_gateway/template.h"

namespace local_gateway {
namespace {

bool IsName(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<long> ParseInt(std::string_view option, std::string_view text, long lo, long hi) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    return base::Fail(std::string(option) + " takes a whole number from " + std::to_string(lo) +
                      " to " + std::to_string(hi) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

base::Result<std::vector<std::string>> ParseMediaTypes(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    size_t slash = item.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == item.size()) {
      return base::Fail("--binary-media-types takes media types like image/png or image/*, not \"" +
                        std::string(item) + "\"");
    }
    out.emplace_back(item);
  }
  return out;
}

// A handler name as Lambda takes it: "bootstrap", "index.handler", "pkg/mod.fn".
bool IsHandler(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string Usage() {
  return R"(Usage:
  local-gateway [OPTIONS] -- COMMAND [ARGS...]
  local-gateway invoke [--event FILE] [--timeout SECONDS] -- COMMAND [ARGS...]

Serves HTTP like API Gateway (REST API, Lambda proxy integration) in front of a Lambda function
run locally: COMMAND is a custom runtime (such as build/release/bootstrap) that talks to the
Lambda Runtime API this gateway provides. Up to N processes of it are started on demand.

Options:
  --host HOST                  address to listen on (default 127.0.0.1)
  --port PORT                  port to listen on; 0 picks a free one (default 3000)
  --concurrency N              most function processes at once (default 4)
  --timeout SECONDS            answer 504 when an invocation takes longer (default 29);
                               0 means no limit, for a function held in a debugger
  --stage NAME                 serve under /NAME/ as the deployed stage's URL is; without it,
                               URLs have no stage and the events name the stage "local"
                               (--stage "" keeps that when the template names a stage)
  --binary-media-types LIST    comma-separated media types whose request bodies are sent
                               base64-encoded, e.g. "image/*,application/octet-stream"
  --function-name NAME         AWS_LAMBDA_FUNCTION_NAME (default: COMMAND's file name)
  --memory-size MB             AWS_LAMBDA_FUNCTION_MEMORY_SIZE (default 128)
  --handler NAME               _HANDLER, for runtimes that load a handler by name, such as
                               index.handler (default: COMMAND's file name)
  --template FILE              take the function's Timeout, MemorySize, Handler, environment
                               variables, and the API's StageName and BinaryMediaTypes from a
                               SAM template (such as deploy/template.yaml); options given here
                               win, and values only AWS can resolve are reported and left out
  --save-events DIR            also write every event sent to the function into DIR, one
                               JSON file each (NNNNNN-METHOD-REQUESTID.json), for invoke --event
  -h, --help                   this text

invoke mode sends one event (the JSON in FILE, or standard input when FILE is - or not given)
to one process of COMMAND and prints the response document on standard output; the function's
own output goes to standard error. Exit status: 0 for a response, 1 when the function failed,
2 for a usage error.
)";
}

base::Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  bool timeout_set = false, memory_set = false, binary_set = false, stage_set = false;
  int i = 1;
  if (i < argc && std::string_view(argv[i]) == "invoke") {
    o.mode = Options::Mode::kInvoke;
    o.event_file = "-";
    ++i;
  }
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-h" || arg == "--help") {
      o.mode = Options::Mode::kHelp;
      return o;
    }
    if (!arg.starts_with("--")) break;  // the command starts here
    std::string_view name = arg;
    std::string_view value;
    bool inline_value = false;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    auto take = [&]() -> base::Result<std::string_view> {
      if (inline_value) return value;
      if (i + 1 >= argc) return base::Fail(std::string(name) + " needs a value");
      return std::string_view(argv[++i]);
    };
    POSTS_TRY_ASSIGN(std::string_view v, take());
    bool invoke = o.mode == Options::Mode::kInvoke;
    if (name == "--host" && !invoke) {
      if (v.empty()) return base::Fail("--host needs an address");
      o.host = v;
    } else if (name == "--port" && !invoke) {
      POSTS_TRY_ASSIGN(o.port, ParseInt(name, v, 0, 65535));
    } else if (name == "--concurrency" && !invoke) {
      POSTS_TRY_ASSIGN(o.concurrency, ParseInt(name, v, 1, 256));
    } else if (name == "--timeout") {
      double seconds = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (ec != std::errc() || end != v.data() + v.size() || !(seconds >= 0) || seconds > 900) {
        return base::Fail("--timeout takes a number of seconds from 0 (none) to 900, not \"" +
                          std::string(v) + "\"");
      }
      o.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000 + 0.5));
      if (o.timeout.count() == 0 && seconds > 0) o.timeout = std::chrono::milliseconds(1);
      timeout_set = true;
    } else if (name == "--stage" && !invoke) {
      stage_set = true;
      if (v.empty()) {  // no stage in the URLs, whatever the template says
        o.stage = "local";
        o.stage_in_url = false;
        continue;
      }
      if (!IsName(v, 128)) return base::Fail("--stage takes letters, digits, - and _");
      o.stage = v;
      o.stage_in_url = true;
    } else if (name == "--binary-media-types" && !invoke) {
      POSTS_TRY_ASSIGN(o.binary_media_types, ParseMediaTypes(v));
      binary_set = true;
    } else if (name == "--function-name") {
      if (!IsName(v, 64)) return base::Fail("--function-name takes letters, digits, - and _");
      o.function_name = v;
    } else if (name == "--memory-size") {
      POSTS_TRY_ASSIGN(o.memory_size, ParseInt(name, v, 128, 10240));
      memory_set = true;
    } else if (name == "--handler") {
      if (!IsHandler(v)) return base::Fail("--handler takes a name without spaces");
      o.handler = v;
    } else if (name == "--save-events" && !invoke) {
      if (v.empty()) return base::Fail("--save-events needs a folder");
      o.save_events_dir = v;
    } else if (name == "--template") {
      if (v.empty()) return base::Fail("--template needs a file");
      o.template_file = v;
    } else if (name == "--event" && invoke) {
      o.event_file = v;
    } else {
      return base::Fail("unknown option " + std::string(name) + (invoke ? " for invoke" : ""));
    }
  }
  for (; i < argc; ++i) o.command.emplace_back(argv[i]);
  if (o.command.empty()) return base::Fail("no COMMAND given: put the function to run after --");
  if (!o.template_file.empty()) {
    POSTS_TRY_ASSIGN(TemplateSettings t, LoadTemplate(o.template_file));
    if (t.timeout_seconds && !timeout_set) {
      o.timeout = std::chrono::milliseconds(static_cast<long>(*t.timeout_seconds * 1000));
    }
    if (t.memory_size && !memory_set) o.memory_size = *t.memory_size;
    if (t.handler && o.handler.empty()) {
      if (!IsHandler(*t.handler)) return base::Fail(o.template_file + ": Handler has spaces");
      o.handler = *t.handler;
    }
    if (t.stage && !stage_set && o.mode == Options::Mode::kServe) {
      if (!IsName(*t.stage, 128)) {
        return base::Fail(o.template_file + ": StageName takes letters, digits, - and _");
      }
      o.stage = *t.stage;
      o.stage_in_url = true;
    }
    if (!binary_set) o.binary_media_types = std::move(t.binary_media_types);
    o.environment = std::move(t.environment);
    o.template_notes = std::move(t.notes);
  }
  if (o.function_name.empty()) {
    std::string_view file = o.command.front();
    file = file.substr(file.rfind('/') + 1);
    o.function_name = IsName(file, 64) ? std::string(file) : "function";
  }
  return o;
}

}  // namespace local_gateway
