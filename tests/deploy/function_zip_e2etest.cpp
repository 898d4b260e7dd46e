// The deployment zip, unpacked into an empty folder, serves the API through local-gateway against
// the sandbox database with nothing but the variables AWS Lambda sets (env -i): no file of the
// build tree, no library beyond libc and libgcc_s, no HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "local_gateway/gateway_process.h"
#include "release_build.h"
#include "support/temp_dir.h"

namespace {

using deploy_test::RunTool;
using testing_support::TempDir;

// The variables of the running PostgreSQL sandbox (its state file, NAME=value lines).
std::map<std::string, std::string> SandboxVariables() {
  std::map<std::string, std::string> vars;
  std::ifstream file(std::string(getenv("PG_SANDBOX_DIR")) + "/env");
  for (std::string line; std::getline(file, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

// What the Lambda service sets besides what local-gateway sets for each function process
// (AWS_LAMBDA_RUNTIME_API, AWS_REGION, _HANDLER, LAMBDA_TASK_ROOT, ...), plus the function's own
// settings.
std::vector<std::string> LambdaEnvironment(const std::string& task_root,
                                           const std::string& db_url) {
  return {"LAMBDA_RUNTIME_DIR=/var/runtime",
          "AWS_LAMBDA_INITIALIZATION_TYPE=on-demand",
          "LANG=en_US.UTF-8",
          "TZ=:UTC",
          "PATH=/usr/local/bin:/usr/bin/:/bin:/opt/bin",
          "LD_LIBRARY_PATH=/lib64:/usr/lib64:/var/runtime:/var/runtime/lib:" + task_root + ":" +
              task_root + "/lib:/opt/lib",
          "DB_URL=" + db_url,
          "TRELLIS_MODE=release"};
}

TEST(FunctionZip, ServesPingAndACreateFromAnEmptyFolderWithOnlyLambdasEnvironment) {
  if (!deploy_test::SingleFileBootstrap()) GTEST_SKIP() << deploy_test::kNotSingleFile;
  TempDir dir;
  // The database as a deployment names it: TCP, a password login, the server's certificate
  // checked against a CA file packaged beside bootstrap.
  auto sandbox = SandboxVariables();
  ASSERT_FALSE(sandbox["PG_SANDBOX_PORT"].empty()) << "the pg sandbox is not running";
  std::filesystem::create_directory(dir.Path("ca"));
  std::filesystem::copy_file(sandbox["PG_SANDBOX_CA"], dir.Path("ca/db-ca.pem"));

  std::string zip = dir.Path("function.zip");
  auto package = RunTool(deploy_test::SourceDir() + "/scripts/package",
                         {"--no-build", "--build-dir", deploy_test::BuildDir(), "--output", zip,
                          "--add", dir.Path("ca/db-ca.pem")});
  ASSERT_EQ(package.exit_status, 0) << package.err;
  std::string task_root = dir.Path("task");
  auto unzip = RunTool("unzip", {"-q", zip, "-d", task_root});
  ASSERT_EQ(unzip.exit_status, 0) << unzip.err;
  std::string db_url =
      "postgres://" + sandbox["PG_SANDBOX_SCRAM_USER"] + ":" +
      sandbox["PG_SANDBOX_SCRAM_PASSWORD"] + "@localhost:" + sandbox["PG_SANDBOX_PORT"] + "/" +
      sandbox["PG_SANDBOX_DATABASE"] + "?sslmode=verify-full&sslrootcert=db-ca.pem";

  std::string gateway = deploy_test::BuildDir() + "/local-gateway";
  ASSERT_TRUE(std::filesystem::exists(gateway)) << "build local-gateway first";
  std::vector<std::string> args = {"-i", "-C", task_root};
  for (auto& var : LambdaEnvironment(task_root, db_url)) args.push_back(var);
  args.insert(args.end(), {gateway, "--port", "0", "--", "./bootstrap"});
  local_gateway_test::ChildRun run("/usr/bin/env", args);
  std::smatch listening;
  std::string out;
  ASSERT_TRUE(run.WaitFor([&](const std::string& o, const std::string&) {
    out = o;
    return std::regex_search(
        out, listening, std::regex("local-gateway listening on http://127\\.0\\.0\\.1:([0-9]+)"));
  })) << run.Err();
  httplib::Client client("127.0.0.1", std::stoi(listening[1]));
  client.set_read_timeout(30, 0);

  auto ping = client.Get("/ping");
  ASSERT_TRUE(ping) << run.Err();
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, R"({"message":"pong"})");
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json; charset=utf-8");

  // A post written through the API from the unpacked zip, then read back by its id.
  auto created = client.Post("/api/v1/posts/", R"({"title":"From the zip","body":"Packaged"})",
                             "application/json");
  ASSERT_TRUE(created) << run.Err();
  EXPECT_EQ(created->status, 201) << created->body << run.Err();
  std::smatch id;
  ASSERT_TRUE(std::regex_search(created->body, id, std::regex(R"("ID":([0-9]+))")))
      << created->body;
  auto read = client.Get("/api/v1/posts/" + id[1].str());
  ASSERT_TRUE(read) << run.Err();
  EXPECT_EQ(read->status, 200) << read->body;
  EXPECT_THAT(read->body, ::testing::HasSubstr(R"("Title":"From the zip")"));
  EXPECT_THAT(read->body, ::testing::HasSubstr(R"("Body":"Packaged")"));

  ::kill(run.pid(), SIGINT);
  run.Wait();
  EXPECT_THAT(run.Err(), ::testing::HasSubstr(" Trellis cold start\n"));
  EXPECT_THAT(run.Err(), ::testing::Not(::testing::HasSubstr("error while loading shared")));
}

}  // namespace
