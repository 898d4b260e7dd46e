// local-gateway: API Gateway (REST, Lambda proxy integration) and the Lambda Runtime API on a
// laptop, in front of a custom runtime such as the posts function's bootstrap.
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/json_reader.h"
#include "base/log.h"
#include "local_gateway/function_pool.h"
#include "local_gateway/gateway.h"
#include "local_gateway/http_server.h"
#include "local_gateway/ids.h"
#include "local_gateway/options.h"

namespace local_gateway {
namespace {

constexpr std::string_view kAccountId = "123456789012";

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The folder the function lives in, as Lambda's LAMBDA_TASK_ROOT.
std::string TaskRoot(const std::string& command) {
  std::string dir = ".";
  if (size_t slash = command.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : command.substr(0, slash);
  }
  char resolved[PATH_MAX];
  return ::realpath(dir.c_str(), resolved) != nullptr ? std::string(resolved) : dir;
}

// What the Lambda service gives every process of the function.
FunctionSettings FunctionSettingsFor(const Options& o) {
  std::string region = EnvOr("AWS_REGION", EnvOr("AWS_DEFAULT_REGION", "us-east-1"));
  std::string handler =
      !o.handler.empty() ? o.handler : o.command.front().substr(o.command.front().rfind('/') + 1);
  FunctionSettings s;
  s.command = o.command;
  s.max_processes = o.mode == Options::Mode::kInvoke ? 1 : o.concurrency;
  s.timeout = o.timeout;
  s.environment = {
      {"AWS_LAMBDA_FUNCTION_NAME", o.function_name},
      {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
      {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", std::to_string(o.memory_size)},
      {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/" + o.function_name},
      {"AWS_REGION", region},
      {"AWS_DEFAULT_REGION", region},
      {"_HANDLER", handler},
      {"LAMBDA_TASK_ROOT", TaskRoot(o.command.front())},
  };
  // The template's variables, except those the gateway's own environment sets: a value given to
  // this run (such as a local DB_URL) wins over the deployed configuration.
  for (const auto& [name, value] : o.environment) {
    if (std::getenv(name.c_str()) == nullptr) s.environment.emplace_back(name, value);
  }
  // A legacy RPC port inherited from the shell would make the runtime ignore our Runtime API.
  s.unset_environment = {"_LAMBDA_SERVER_PORT"};
  s.function_arn =
      fmt::format("arn:aws:lambda:{}:{}:function:{}", region, kAccountId, o.function_name);
  s.log_prefix = "fn-";
  s.memory_size = o.memory_size;
  return s;
}

// The URL clients use; a wildcard listen address is reached through loopback.
std::string PublicUrl(const std::string& host, int port) {
  std::string shown = host;
  if (host == "0.0.0.0") shown = "127.0.0.1";
  if (host == "::") shown = "::1";
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  return fmt::format("http://{}:{}", shown, port);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

int RunServe(const Options& o) {
  FunctionSettings settings = FunctionSettingsFor(o);
  GatewaySettings gs;
  gs.stage = o.stage;
  gs.stage_in_url = o.stage_in_url;
  gs.save_events_dir = o.save_events_dir;
  if (!o.save_events_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.save_events_dir, ec);
    if (ec) {
      std::cerr << "local-gateway: cannot make " << o.save_events_dir << ": " << ec.message()
                << "\n";
      return 1;
    }
  }
  gs.api_id = NewLowerId(10);
  gs.account_id = kAccountId;
  gs.binary_media_types = o.binary_media_types;

  Gateway* gateway = nullptr;  // set before the server starts
  HttpServerLimits limits;
  limits.max_body = kMaxRequestBodyBytes;
  HttpServer server(
      limits, [&](const ServerRequest& req, ServerResponse& res) { gateway->Handle(req, res); },
      [&](const ServerRequest& partial, int status, std::string_view reason) {
        return gateway->Refuse(partial, status, reason);
      });
  if (auto listening = server.Listen(o.host, o.port); !listening) {
    std::cerr << "local-gateway: " << listening.error().message() << "\n";
    return 1;
  }
  std::string url = PublicUrl(o.host, server.port());
  std::string api_url = o.stage_in_url ? url + "/" + o.stage : url;
  gs.port = server.port();
  // The function's router builds its URLs (and so its redirects) from this address.
  if (std::getenv("PROXY_SERVER_ADDRESS") == nullptr) {
    settings.environment.emplace_back("PROXY_SERVER_ADDRESS", url);
  }
  FunctionPool pool(settings);
  Gateway gw(gs, pool);
  gateway = &gw;
  server.Start();

  std::string command;
  for (const std::string& arg : o.command) command += (command.empty() ? "" : " ") + arg;
  base::WriteAll(
      STDOUT_FILENO,
      fmt::format(
          "local-gateway listening on {}\n{}"
          "  function:  {} (up to {} processes, started on demand, {})\n"
          "  stage:     {}   binary media types: {}\n"
          "  Ctrl-C stops the gateway and its function processes.\n",
          url, o.stage_in_url ? fmt::format("  API:       {}/\n", api_url) : std::string(), command,
          o.concurrency,
          o.timeout.count() == 0
              ? std::string("no timeout")
              : fmt::format("timeout {:g} s", std::chrono::duration<double>(o.timeout).count()),
          o.stage,
          o.binary_media_types.empty() ? "none"
                                       : fmt::format("{}", fmt::join(o.binary_media_types, ","))));

  sigset_t stop = StopSignals();
  int sig = 0;
  sigwait(&stop, &sig);
  base::WriteAll(STDERR_FILENO, "local-gateway: stopping\n");
  pool.Shutdown();
  server.Stop();
  return 0;
}

base::Result<std::string> ReadEvent(const std::string& file) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::Fail("cannot read " + file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (text.size() > kMaxEventBytes) {
    return base::Fail(fmt::format("the event is over Lambda's {} bytes", kMaxEventBytes));
  }
  std::size_t consumed = 0;
  auto parsed = base::ParseJson(text, &consumed);
  if (!parsed || text.find_first_not_of(" \t\r\n", consumed) != std::string::npos) {
    return base::Fail("the event is not one JSON document" +
                      (parsed ? std::string() : ": " + parsed.error().message()));
  }
  return text;
}

int RunInvoke(const Options& o) {
  auto event = ReadEvent(o.event_file);
  if (!event) {
    std::cerr << "local-gateway: " << event.error().message() << "\n";
    return 2;
  }
  FunctionSettings settings = FunctionSettingsFor(o);
  settings.stdout_fd = STDERR_FILENO;  // standard output carries the document alone
  FunctionPool pool(settings);
  // Ctrl-C during the invocation stops the process; SIGUSR2 only ends this watch.
  std::thread stopper([&] {
    sigset_t stop = StopSignals();
    sigaddset(&stop, SIGUSR2);
    int sig = 0;
    sigwait(&stop, &sig);
    if (sig != SIGUSR2) pool.Shutdown();
  });
  auto now = std::chrono::system_clock::now();
  InvokeResult result = pool.Invoke(
      NewRequestId(), "Root=" + NewTraceRoot(now) + ";Parent=" + NewHex(16) + ";Sampled=0",
      std::move(*event));
  pool.Shutdown();
  ::pthread_kill(stopper.native_handle(), SIGUSR2);
  stopper.join();

  switch (result.outcome) {
    case Outcome::kResponse:
      base::WriteAll(STDOUT_FILENO, result.document + "\n");
      return 0;
    case Outcome::kFunctionError:
      base::WriteAll(STDOUT_FILENO, result.document + "\n");
      std::cerr << "local-gateway: the function reported an error (" << result.detail << ")\n";
      return 1;
    case Outcome::kTimedOut:
      std::cerr << "local-gateway: the function timed out: " << result.detail << "\n";
      return 1;
    default:
      std::cerr << "local-gateway: the invocation failed: " << result.detail << "\n";
      return 1;
  }
}

}  // namespace
}  // namespace local_gateway

int main(int argc, char** argv) {
  using namespace local_gateway;
  // Signals are taken by sigwait on one thread; every other thread keeps them blocked. Function
  // processes get their own defaults back when they start.
  // A shell starts background jobs with SIGINT ignored; an ignored signal could not be waited for.
  sigset_t blocked = StopSignals();
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) signal(sig, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);

  auto options = ParseOptions(argc, argv);
  if (!options) {
    std::cerr << "local-gateway: " << options.error().message()
              << "\nRun local-gateway --help for the usage.\n";
    return 2;
  }
  for (const std::string& note : options->template_notes) {
    std::cerr << "local-gateway: " << options->template_file << ": " << note << "\n";
  }
  switch (options->mode) {
    case Options::Mode::kHelp:
      std::cout << Usage();
      return 0;
    case Options::Mode::kInvoke:
      return RunInvoke(*options);
    case Options::Mode::kServe:
      return RunServe(*options);
  }
  return 2;
}
