// A Lambda custom runtime for the gateway's tests. It serves events from AWS_LAMBDA_RUNTIME_API and
// acts on each event's path:
//   /respond   answers with the request body, unchanged, as its response document
//   /env       answers with the environment and the invocation headers it received
//   /crash     writes a line to standard error and exits with status 3
//   /hang      never answers
//   /slow      answers after ?ms=N milliseconds
//   /error     reports an invocation error
//   /trailer-error  streams a response that fails part-way (error in the trailers)
//   /big       answers with a document larger than Lambda allows
//   /skip      asks for the next event without answering this one
//   /log       writes ?text= to standard output and standard error, the last without a line end
//   anything else answers 200 with the event itself as the body
// Every answer carries the process id in the X-Pid header. At start, "--init-error" reports an
// init error and exits, and "--exit N" exits with status N before asking for an event.
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace {

std::string host;
int port = 0;

std::string Query(const base::JsonValue& event, std::string_view name) {
  for (const auto& [key, value] : event.members()) {
    if (key != "queryStringParameters" || value.type() != base::JsonValue::Type::kObject) continue;
    for (const auto& [k, v] : value.members()) {
      if (k == name) return v.text();
    }
  }
  return "";
}

std::string Member(const base::JsonValue& event, std::string_view name) {
  for (const auto& [key, value] : event.members()) {
    if (key == name && value.type() == base::JsonValue::Type::kString) return value.text();
  }
  return "";
}

std::string Response(int status, std::string_view body) {
  std::string out;
  base::JsonWriter w(out, false);
  w.BeginObject();
  w.Key("statusCode");
  w.Int(status);
  w.Key("headers");
  w.BeginObject();
  w.Key("Content-Type");
  w.String("application/json");
  w.Key("X-Pid");
  w.String(std::to_string(::getpid()));
  w.EndObject();
  w.Key("body");
  w.String(body);
  w.EndObject();
  return out;
}

std::string Environment(const httplib::Result& next) {
  std::string out;
  base::JsonWriter w(out, false);
  w.BeginObject();
  for (const char* name :
       {"AWS_LAMBDA_RUNTIME_API", "AWS_LAMBDA_FUNCTION_NAME", "AWS_LAMBDA_FUNCTION_VERSION",
        "AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "AWS_LAMBDA_LOG_GROUP_NAME",
        "AWS_LAMBDA_LOG_STREAM_NAME", "AWS_REGION", "_HANDLER", "LAMBDA_TASK_ROOT",
        "PROXY_SERVER_ADDRESS", "_LAMBDA_SERVER_PORT", "TRELLIS_MODE"}) {
    w.Key(name);
    if (const char* v = std::getenv(name)) {
      w.String(v);
    } else {
      w.Null();
    }
  }
  for (const char* name : {"Lambda-Runtime-Aws-Request-Id", "Lambda-Runtime-Deadline-Ms",
                           "Lambda-Runtime-Invoked-Function-Arn", "Lambda-Runtime-Trace-Id"}) {
    w.Key(name);
    w.String(next->get_header_value(name));
  }
  w.EndObject();
  return out;
}

// A chunked POST whose trailers report an error, which httplib's client cannot send.
void PostWithErrorTrailers(const std::string& path) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0) std::exit(1);
  int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd < 0 || ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) std::exit(1);
  ::freeaddrinfo(ai);
  std::string error = R"({"errorMessage":"failed while streaming","errorType":"StreamError"})";
  std::string req =
      "POST " + path +
      " HTTP/1.1\r\nHost: runtime\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n"
      "Trailer: Lambda-Runtime-Function-Error-Type, Lambda-Runtime-Function-Error-Body\r\n"
      "\r\n5\r\n{\"sta\r\n0\r\nLambda-Runtime-Function-Error-Type: StreamError\r\n"
      "Lambda-Runtime-Function-Error-Body: " +
      base::Base64Encode(error) + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(1);
  char buf[512];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* api = std::getenv("AWS_LAMBDA_RUNTIME_API");
  if (api == nullptr) {
    std::cerr << "AWS_LAMBDA_RUNTIME_API is not set\n";
    return 1;
  }
  std::string address = api;
  host = address.substr(0, address.rfind(':'));
  port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
  httplib::Client client(host, port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(24 * 3600, 0);
  const std::string base = "/2018-06-01/runtime/";

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--exit" && i + 1 < argc) {
      std::cerr << "exiting at start\n";
      return std::atoi(argv[i + 1]);
    }
    if (arg == "--init-error") {
      httplib::Headers h = {{"Lambda-Runtime-Function-Error-Type", "Runtime.TestInitError"}};
      client.Post(base + "init/error", h,
                  R"({"errorMessage":"cannot start","errorType":"Runtime.TestInitError"})",
                  "application/json");
      std::cerr << "init failed\n";
      return 1;
    }
  }

  std::cout << "test function started" << std::endl;
  for (;;) {
    auto next = client.Get(base + "invocation/next");
    if (!next || next->status != 200) {
      std::cerr << "next failed\n";
      return 1;
    }
    std::string id = next->get_header_value("Lambda-Runtime-Aws-Request-Id");
    std::string respond_to = base + "invocation/" + id + "/response";
    auto event = base::ParseJson(next->body);
    if (!event || event->type() != base::JsonValue::Type::kObject) {
      client.Post(base + "invocation/" + id + "/error",
                  R"({"errorMessage":"event is not an object","errorType":"BadEvent"})",
                  "application/json");
      continue;
    }
    std::string path = Member(*event, "path");
    std::string document;
    if (path == "/respond") {
      document = Member(*event, "body");
    } else if (path == "/env") {
      document = Response(200, Environment(next));
    } else if (path == "/crash") {
      std::cerr << "crashing on purpose" << std::endl;
      std::_Exit(3);
    } else if (path == "/hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (path == "/slow") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::atoi(Query(*event, "ms").c_str())));
      document = Response(200, R"({"slept":true})");
    } else if (path == "/error") {
      httplib::Headers h = {{"Lambda-Runtime-Function-Error-Type", "TestError"}};
      client.Post(base + "invocation/" + id + "/error", h,
                  R"({"errorMessage":"boom","errorType":"TestError"})", "application/json");
      continue;
    } else if (path == "/trailer-error") {
      PostWithErrorTrailers(respond_to);
      continue;
    } else if (path == "/big") {
      document = Response(200, std::string(7 << 20, 'x'));
    } else if (path == "/skip") {
      continue;
    } else if (path == "/log") {
      std::string text = Query(*event, "text");
      std::cout << "out: " << text << std::endl;
      std::cerr << "err: " << text << std::flush;
      document = Response(200, "{}");
    } else {
      document = Response(200, next->body);
    }
    auto posted = client.Post(respond_to, document, "application/json");
    if (!posted) {
      std::cerr << "posting the response failed\n";
      return 1;
    }
    if (posted->status != 202) std::cerr << "response refused with " << posted->status << "\n";
  }
}
