// Whole-function benchmarks at the Lambda Runtime API boundary, for the floor program, the posts
// function (bootstrap) and the Node.js alternative alike: cold start (process start to the first
// next-event request), warm invocation latency (event handed out to answer received) and CPU per
// route, and resident memory after cold start and after many requests. Run by scripts/bench, which
// passes the programs and the database; see --help.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/function_process.h"
#include "harness/runtime_endpoint.h"
#include "harness/workload.h"

namespace bench {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kInvokeTimeout = std::chrono::seconds(30);

struct Options {
  std::string floor;           // the floor program
  std::string bootstrap;       // the posts function
  std::string bootstrap_root;  // its task root, holding the .env that names the database
  std::string node_root;       // the Node.js function's folder (index.mjs, node_modules)
  std::string node;            // the node executable
  std::string db_url;
  std::string psql = "/usr/bin/psql";
  std::string tls_url;           // the same database over TCP with a password, without sslmode
  std::string tls_root;          // the one root that signed the server's certificate
  std::string tls_bundle;        // a bundle of many roots, that root among them
  std::string tls_bundle_roots;  // how many, for the report
  int invocations = 1000;
  int warmup = 50;
  int cold_starts = 10;
  int memory_requests = 10000;
  int memory_repetitions = 1;
  std::vector<int> list_sizes;  // posts in the table for the list-growth rows; none: no rows
  int list_invocations = 10;
};

constexpr std::string_view kUsage = R"(invoke_bench: whole-function benchmarks (see scripts/bench).
Options besides Google Benchmark's (--benchmark_*):
  --floor=PATH            the floor program
  --bootstrap=PATH        the posts function
  --bootstrap-root=DIR    its working directory (with the .env naming the database)
  --node-root=DIR         the Node.js function (index.mjs, node_modules with aws-lambda-ric)
  --node=PATH             the node executable
  --db-url=URL            the database the functions use (for table set-up through psql)
  --psql=PATH             psql (default /usr/bin/psql)
  --tls-url=URL           the database over TCP (URL form, no query): adds cold starts of the
                          posts function without TLS and with verify-full, against the root of
  --tls-root=PATH         --tls-root alone and against
  --tls-bundle=PATH       --tls-bundle (many roots, that one among them), as sslrootcert and
                          as the system's roots (SSL_CERT_FILE)
  --tls-bundle-roots=N    how many roots the bundle holds (shown in the report)
  --invocations=N         measured invocations per route and repetition (default 1000)
  --warmup=N              invocations before measuring (default 50)
  --cold-starts=N         cold starts per repetition (default 10)
  --memory-requests=N     requests before the second memory reading (default 10000)
  --memory-repetitions=N  repetitions of the memory run (default 1)
  --list-sizes=N,N,...    adds list_growth rows: the list of N posts on a fresh process
                          (latency, CPU, peak resident memory, status, document size)
  --list-invocations=N    measured lists per size and repetition (default 10)
Functions whose option is missing are left out.
)";

struct Function {
  FunctionSetup setup;
  bool posts_api = false;  // serves the post routes (else only ping, or anything alike)
  bool opens_database = false;
};

Options options;
RuntimeEndpoint* endpoint = nullptr;

std::string Flag(std::string_view arg, std::string_view name) {
  return std::string(arg.substr(name.size() + 3));  // "--" name "="
}

bool ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto is = [&](std::string_view name) {
      return a.starts_with("--") && a.substr(2).starts_with(name) && a.size() > name.size() + 2 &&
             a[name.size() + 2] == '=';
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (is("floor")) {
      options.floor = Flag(a, "floor");
    } else if (is("bootstrap")) {
      options.bootstrap = Flag(a, "bootstrap");
    } else if (is("bootstrap-root")) {
      options.bootstrap_root = Flag(a, "bootstrap-root");
    } else if (is("node-root")) {
      options.node_root = Flag(a, "node-root");
    } else if (is("node")) {
      options.node = Flag(a, "node");
    } else if (is("db-url")) {
      options.db_url = Flag(a, "db-url");
    } else if (is("psql")) {
      options.psql = Flag(a, "psql");
    } else if (is("tls-url")) {
      options.tls_url = Flag(a, "tls-url");
    } else if (is("tls-root")) {
      options.tls_root = Flag(a, "tls-root");
    } else if (is("tls-bundle-roots")) {
      options.tls_bundle_roots = Flag(a, "tls-bundle-roots");
    } else if (is("tls-bundle")) {
      options.tls_bundle = Flag(a, "tls-bundle");
    } else if (is("invocations")) {
      options.invocations = std::atoi(Flag(a, "invocations").c_str());
    } else if (is("warmup")) {
      options.warmup = std::atoi(Flag(a, "warmup").c_str());
    } else if (is("cold-starts")) {
      options.cold_starts = std::atoi(Flag(a, "cold-starts").c_str());
    } else if (is("memory-requests")) {
      options.memory_requests = std::atoi(Flag(a, "memory-requests").c_str());
    } else if (is("memory-repetitions")) {
      options.memory_repetitions = std::atoi(Flag(a, "memory-repetitions").c_str());
    } else if (is("list-sizes")) {
      std::string sizes = Flag(a, "list-sizes");
      for (std::size_t at = 0; at < sizes.size();) {
        std::size_t comma = std::min(sizes.find(',', at), sizes.size());
        int n = std::atoi(sizes.substr(at, comma - at).c_str());
        if (n <= 0) return false;
        options.list_sizes.push_back(n);
        at = comma + 1;
      }
    } else if (is("list-invocations")) {
      options.list_invocations = std::atoi(Flag(a, "list-invocations").c_str());
    } else {
      std::cerr << "invoke_bench: unknown option " << a << "\n" << kUsage;
      return false;
    }
  }
  return options.invocations > 0 && options.cold_starts > 0 && options.memory_requests > 0 &&
         options.warmup >= 0 && options.memory_repetitions > 0 && options.list_invocations > 0;
}

// A process started and past its cold start, or the reason it is not.
base::Result<std::unique_ptr<FunctionProcess>> StartWarm(const Function& fn) {
  endpoint->Reset();
  POSTS_TRY_ASSIGN(auto process, FunctionProcess::Start(fn.setup, endpoint->address()));
  auto alive = [p = process.get()] { return p->Alive(); };
  if (auto first = endpoint->WaitFirstNext(alive, kStartTimeout); !first) {
    return base::Fail(first.error().message() + "\n" + process->OutputTail());
  }
  return process;
}

// Invokes and checks the answer's status.
base::Result<Answer> InvokeChecked(FunctionProcess& process, const Request& request) {
  auto alive = [&] { return process.Alive(); };
  POSTS_TRY_ASSIGN(Answer answer, endpoint->Invoke(request.event, alive, kInvokeTimeout));
  auto status = ResponseStatus(answer.document);
  if (answer.is_error || !status || *status != request.status) {
    return base::Fail(fmt::format("expected status {}, got {}\n{}", request.status,
                                  answer.document.substr(0, 600), process.OutputTail()));
  }
  return answer;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

template <typename T>
bool Check(benchmark::State& state, const base::Result<T>& r) {
  if (!r) state.SkipWithError(r.error().message().c_str());
  return r.has_value();
}

// Process start to the first next-event request. `table`: "empty" drops the posts table before
// each start, "current" keeps an up-to-date one, "none" leaves the database alone. Beside it, the
// latency of the first request the new process serves (a list where the post API is served, else
// a ping), which pays for what a function leaves to first use.
void ColdStart(benchmark::State& state, const Function& fn, const std::string& table) {
  if (table == "current" &&
      !Check(state, RunPsql(options.psql, options.db_url, TableWithPosts(kLivePosts)))) {
    return;
  }
  std::vector<double> millis, cpu_ms, hwm, rss, first_us;
  const Request first_request = fn.posts_api ? Request{ProxyEvent("GET", "/api/v1/posts/"), 200}
                                             : Request{ProxyEvent("GET", "/ping"), 200};
  for (auto _ : state) {
    if (table == "empty" && !Check(state, RunPsql(options.psql, options.db_url, NoTable()))) break;
    endpoint->Reset();
    const Clock::time_point start = Clock::now();
    auto process = FunctionProcess::Start(fn.setup, endpoint->address());
    if (!Check(state, process)) break;
    auto alive = [p = process->get()] { return p->Alive(); };
    auto first = endpoint->WaitFirstNext(alive, kStartTimeout);
    if (!first) {
      state.SkipWithError((first.error().message() + "\n" + (*process)->OutputTail()).c_str());
      break;
    }
    std::chrono::duration<double> took = *first - start;
    state.SetIterationTime(took.count());
    millis.push_back(took.count() * 1e3);
    // The process's own CPU time to this point: what the cold start costs, less the waiting,
    // and far less disturbed by other work on a shared machine than the elapsed time.
    if (auto cpu = (*process)->CpuNanos(); cpu) cpu_ms.push_back(static_cast<double>(*cpu) / 1e6);
    if (auto m = (*process)->ReadMemory(); m) {
      hwm.push_back(static_cast<double>(m->hwm_kib));
      rss.push_back(static_cast<double>(m->rss_kib));
    }
    auto answer = InvokeChecked(**process, first_request);
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
    first_us.push_back(std::chrono::duration<double>(answer->latency).count() * 1e6);
    (*process)->Stop();
  }
  state.counters["median_ms"] = Percentile(millis, 0.5);
  state.counters["cpu_ms"] = Percentile(cpu_ms, 0.5);
  state.counters["first_request_us"] = Percentile(first_us, 0.5);
  state.counters["hwm_kib"] = Percentile(hwm, 0.5);
  state.counters["rss_kib"] = Percentile(rss, 0.5);
}

// Server time of the migration's own statements alone, each run on a fresh connection (psql with
// \timing), beside the cold starts so that the two share the machine's state.
void MigrationSql(benchmark::State& state, const std::string& table) {
  if (table == "current" &&
      !Check(state, RunPsql(options.psql, options.db_url, TableWithPosts(kLivePosts)))) {
    return;
  }
  std::vector<double> millis;
  double statements = 0;
  for (auto _ : state) {
    if (table == "empty" && !Check(state, RunPsql(options.psql, options.db_url, NoTable()))) break;
    auto out = RunPsql(options.psql, options.db_url, MigrationStatements(table));
    if (!Check(state, out)) break;
    double sum = 0;
    statements = 0;
    for (std::size_t at = out->find("Time: "); at != std::string::npos;
         at = out->find("Time: ", at + 1)) {
      sum += std::strtod(out->c_str() + at + 6, nullptr);
      ++statements;
    }
    state.SetIterationTime(sum / 1e3);
    millis.push_back(sum);
  }
  state.counters["median_ms"] = Percentile(millis, 0.5);
  state.counters["statements"] = statements;
}

// Warm invocations of one route on one process: latency at the boundary and CPU of the function.
void Warm(benchmark::State& state, const Function& fn, const Route& route) {
  const int count = static_cast<int>(state.max_iterations);
  if (route.needs_database && !Check(state, RunPsql(options.psql, options.db_url,
                                                    TableWithPosts(route.PostsBefore(count))))) {
    return;
  }
  auto process = StartWarm(fn);
  if (!Check(state, process)) return;
  FunctionProcess& p = **process;
  const std::vector<Request> requests =
      route.Requests(options.warmup, count, static_cast<std::uint64_t>(state.iterations()) + 17);
  for (int i = 0; i < options.warmup; ++i) {
    if (!Check(state, InvokeChecked(p, requests[static_cast<std::size_t>(i)]))) {
      return;
    }
  }
  auto cpu_before = p.CpuNanos();
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  std::size_t next = static_cast<std::size_t>(options.warmup);
  for (auto _ : state) {
    auto answer = InvokeChecked(p, requests[next++]);
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
    std::chrono::duration<double> took = answer->latency;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  auto cpu_after = p.CpuNanos();
  if (cpu_before && cpu_after && !micros.empty()) {
    state.counters["cpu_us"] =
        static_cast<double>(*cpu_after - *cpu_before) / 1e3 / static_cast<double>(micros.size());
  }
  state.counters["p50_us"] = Percentile(micros, 0.5);
  state.counters["p90_us"] = Percentile(micros, 0.9);
  state.counters["p99_us"] = Percentile(micros, 0.99);
}

// The list of `posts` posts on a fresh process: latency and CPU per list, and the process's peak
// resident memory once they are done (what a list of that size costs the function at most).
// Whatever the status (a list past Lambda's response limit is answered 500), it is recorded with
// the document's size.
void ListGrowth(benchmark::State& state, const Function& fn, int posts) {
  if (!Check(state, RunPsql(options.psql, options.db_url, TableWithPosts(posts)))) return;
  auto process = StartWarm(fn);
  if (!Check(state, process)) return;
  FunctionProcess& p = **process;
  const std::string event = ProxyEvent("GET", "/api/v1/posts/");
  auto alive = [&] { return p.Alive(); };
  if (!Check(state, endpoint->Invoke(event, alive, kInvokeTimeout))) return;  // warms the path
  auto cpu_before = p.CpuNanos();
  std::vector<double> micros;
  int status = 0;
  std::size_t document_bytes = 0;
  for (auto _ : state) {
    auto answer = endpoint->Invoke(event, alive, kInvokeTimeout);
    if (!answer || answer->is_error) {
      state.SkipWithError(answer ? answer->document.substr(0, 300).c_str()
                                 : answer.error().message().c_str());
      break;
    }
    status = ResponseStatus(answer->document).value_or(0);
    document_bytes = answer->document.size();
    state.SetIterationTime(std::chrono::duration<double>(answer->latency).count());
    micros.push_back(std::chrono::duration<double>(answer->latency).count() * 1e6);
  }
  auto cpu_after = p.CpuNanos();
  if (cpu_before && cpu_after && !micros.empty()) {
    state.counters["cpu_us"] =
        static_cast<double>(*cpu_after - *cpu_before) / 1e3 / static_cast<double>(micros.size());
  }
  if (auto m = p.ReadMemory(); m) state.counters["hwm_kib"] = static_cast<double>(m->hwm_kib);
  state.counters["p50_us"] = Percentile(micros, 0.5);
  state.counters["status"] = status;
  state.counters["document_bytes"] = static_cast<double>(document_bytes);
  state.counters["posts"] = posts;
}

// Resident memory after cold start, after a tenth of the requests and after all of them: growth
// between the last two readings would be a leak.
void MemoryRun(benchmark::State& state, const Function& fn) {
  if (fn.posts_api &&
      !Check(state, RunPsql(options.psql, options.db_url, TableWithPosts(kLivePosts)))) {
    return;
  }
  for (auto _ : state) {
    auto process = StartWarm(fn);
    if (!Check(state, process)) break;
    FunctionProcess& p = **process;
    auto cold = p.ReadMemory();
    std::vector<Request> requests =
        fn.posts_api ? MixedRequests(options.memory_requests, 29)
                     : std::vector<Request>(static_cast<std::size_t>(options.memory_requests),
                                            Request{ProxyEvent("GET", "/ping"), 200});
    std::optional<Memory> tenth;
    Clock::duration total{};
    bool failed = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto answer = InvokeChecked(p, requests[i]);
      if (!answer) {
        state.SkipWithError(answer.error().message().c_str());
        failed = true;
        break;
      }
      total += answer->latency;
      if (i + 1 == requests.size() / 10) {
        if (auto m = p.ReadMemory(); m) tenth = *m;
      }
    }
    if (failed) break;
    auto after = p.ReadMemory();
    state.SetIterationTime(std::chrono::duration<double>(total).count());
    if (cold && after && tenth) {
      state.counters["cold_hwm_kib"] = static_cast<double>(cold->hwm_kib);
      state.counters["cold_rss_kib"] = static_cast<double>(cold->rss_kib);
      state.counters["tenth_rss_kib"] = static_cast<double>(tenth->rss_kib);
      state.counters["hwm_kib"] = static_cast<double>(after->hwm_kib);
      state.counters["rss_kib"] = static_cast<double>(after->rss_kib);
      state.counters["requests"] = static_cast<double>(requests.size());
    }
  }
}

// Whether the posts function serves the post API in this build: its list route answers 404
// while only ping is routed.
base::Result<bool> ServesPostApi(const Function& fn) {
  POSTS_TRY_ASSIGN(auto process, StartWarm(fn));
  auto alive = [&] { return process->Alive(); };
  POSTS_TRY_ASSIGN(Answer answer,
                   endpoint->Invoke(ProxyEvent("GET", "/api/v1/posts/"), alive, kInvokeTimeout));
  POSTS_TRY_ASSIGN(int status, ResponseStatus(answer.document));
  return status != 404;
}

// The file a link leads to: node runs the runtime client's script itself, without the shell
// lookup of its "#!/usr/bin/env node" line.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::vector<Function> Functions() {
  std::vector<Function> fns;
  if (!options.floor.empty()) {
    fns.push_back({{"floor", {options.floor}, ".", "floor", {}}, false, false});
  }
  if (!options.bootstrap.empty()) {
    Function fn{{"bootstrap",
                 {options.bootstrap},
                 options.bootstrap_root.empty() ? "." : options.bootstrap_root,
                 "bootstrap",
                 {{"TRELLIS_MODE", "release"}, {"DB_MIGRATE", "full"}}},
                false,
                false};
    auto serves = ServesPostApi(fn);
    if (!serves) {
      std::cerr << "invoke_bench: the posts function does not start: " << serves.error().message()
                << "\n";
      std::exit(1);
    }
    fn.posts_api = fn.opens_database = *serves;
    benchmark::AddCustomContext("bootstrap_posts_api", *serves ? "present" : "absent");
    fns.push_back(std::move(fn));
  }
  if (!options.node_root.empty()) {
    Function fn{
        {"node",
         {options.node.empty() ? "/usr/bin/node" : options.node,
          RealPath(options.node_root + "/node_modules/.bin/aws-lambda-ric"), "index.handler"},
         options.node_root,
         "index.handler",
         {{"NODE_ENV", "production"}}},
        true,
        true};
    for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGSSLMODE"}) {
      if (const char* v = std::getenv(name); v != nullptr)
        fn.setup.environment.push_back({name, v});
    }
    fns.push_back(std::move(fn));
  }
  return fns;
}

// The posts function connecting over TCP: without TLS, and with verify-full against one root,
// against a bundle given as sslrootcert and against the same bundle as the system's roots. The
// environment's DB_URL takes precedence over the one in .env.
std::vector<std::pair<std::string, Function>> TlsVariants(const std::vector<Function>& fns) {
  std::vector<std::pair<std::string, Function>> variants;
  auto posts = std::find_if(fns.begin(), fns.end(), [](const Function& fn) {
    return fn.setup.name == "bootstrap" && fn.opens_database;
  });
  if (options.tls_url.empty() || posts == fns.end()) return variants;
  struct Variant {
    std::string name;
    std::string query;
    std::string cert_file;  // SSL_CERT_FILE, if set
  };
  std::vector<Variant> queries = {{"disable", "sslmode=disable", ""}};
  if (!options.tls_root.empty()) {
    queries.push_back(
        {"verify-full-one-root", "sslmode=verify-full&sslrootcert=" + options.tls_root, ""});
  }
  if (!options.tls_bundle.empty()) {
    benchmark::AddCustomContext("tls_bundle_roots", options.tls_bundle_roots);
    queries.push_back(
        {"verify-full-bundle", "sslmode=verify-full&sslrootcert=" + options.tls_bundle, ""});
    // No sslrootcert: the system's roots, here the same bundle as SSL_CERT_FILE.
    queries.push_back({"verify-full-system-roots", "sslmode=verify-full", options.tls_bundle});
  }
  for (const Variant& v : queries) {
    Function fn = *posts;
    fn.setup.environment.push_back({"DB_URL", options.tls_url + "?" + v.query});
    if (!v.cert_file.empty()) fn.setup.environment.push_back({"SSL_CERT_FILE", v.cert_file});
    variants.push_back({v.name, std::move(fn)});
  }
  return variants;
}

// The posts function with the quick schema check (DB_MIGRATE=quick) instead of the full
// migration, for its cold start on an up-to-date table.
std::optional<Function> QuickCheckVariant(const std::vector<Function>& fns) {
  auto posts = std::find_if(fns.begin(), fns.end(), [](const Function& fn) {
    return fn.setup.name == "bootstrap" && fn.opens_database;
  });
  if (posts == fns.end()) return std::nullopt;
  Function fn = *posts;
  fn.setup.name = "bootstrap-quick";
  for (auto& [name, value] : fn.setup.environment) {
    if (name == "DB_MIGRATE") value = "quick";
  }
  return fn;
}

void Register(const std::vector<Function>& fns) {
  static std::vector<Function> kept;
  static std::vector<std::pair<std::string, Function>> tls;
  static std::optional<Function> quick;
  kept = fns;
  tls = TlsVariants(kept);
  quick = QuickCheckVariant(kept);
  if (quick) {
    benchmark::RegisterBenchmark("cold_start/bootstrap-quick/current",
                                 [](benchmark::State& s) { ColdStart(s, *quick, "current"); })
        ->UseManualTime()
        ->Iterations(options.cold_starts)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& [name, fn] : tls) {
    benchmark::RegisterBenchmark(fmt::format("cold_start_tcp/{}", name).c_str(),
                                 [&fn](benchmark::State& s) { ColdStart(s, fn, "current"); })
        ->UseManualTime()
        ->Iterations(options.cold_starts)
        ->Unit(benchmark::kMillisecond);
  }
  if (!options.db_url.empty()) {
    for (std::string table : {"empty", "current"}) {
      benchmark::RegisterBenchmark(fmt::format("migration_sql/{}", table).c_str(),
                                   [table](benchmark::State& s) { MigrationSql(s, table); })
          ->UseManualTime()
          ->Iterations(options.cold_starts)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const Function& fn : kept) {
    std::vector<std::string> tables = {"none"};
    if (fn.opens_database) tables = {"empty", "current"};
    for (const std::string& table : tables) {
      benchmark::RegisterBenchmark(fmt::format("cold_start/{}/{}", fn.setup.name, table).c_str(),
                                   [&fn, table](benchmark::State& s) { ColdStart(s, fn, table); })
          ->UseManualTime()
          ->Iterations(options.cold_starts)
          ->Unit(benchmark::kMillisecond);
    }
    for (const Route& route : Routes()) {
      if (route.needs_database && !fn.posts_api) continue;
      benchmark::RegisterBenchmark(fmt::format("invoke/{}/{}", fn.setup.name, route.name).c_str(),
                                   [&fn, &route](benchmark::State& s) { Warm(s, fn, route); })
          ->UseManualTime()
          ->Iterations(options.invocations)
          ->Unit(benchmark::kMicrosecond);
    }
    for (int posts : options.list_sizes) {
      if (!fn.posts_api) break;
      benchmark::RegisterBenchmark(fmt::format("list_growth/{}/{}", fn.setup.name, posts).c_str(),
                                   [&fn, posts](benchmark::State& s) { ListGrowth(s, fn, posts); })
          ->UseManualTime()
          ->Iterations(options.list_invocations)
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(fmt::format("memory/{}", fn.setup.name).c_str(),
                                 [&fn](benchmark::State& s) { MemoryRun(s, fn); })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(options.memory_repetitions)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!bench::ParseOptions(argc, argv)) return 2;
  bench::RuntimeEndpoint endpoint;
  bench::endpoint = &endpoint;
  bench::Register(bench::Functions());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
