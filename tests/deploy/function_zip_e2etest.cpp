// The deployment zip, unpacked into an empty folder, serves with nothing but the variables AWS
// Lambda sets (env -i): no file of the build tree, no library beyond libc and libgcc_s, no HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "release_build.h"
#include "support/fake_runtime_api.h"
#include "support/temp_dir.h"

namespace {

using deploy_test::RunTool;
using testing_support::FakeRuntimeApi;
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

// What the Lambda service sets for a provided.al2023 function, plus the function's own settings.
std::vector<std::string> LambdaEnvironment(const std::string& task_root,
                                           const std::string& runtime_api,
                                           const std::string& db_url) {
  return {"AWS_LAMBDA_RUNTIME_API=" + runtime_api,
          "LAMBDA_TASK_ROOT=" + task_root,
          "LAMBDA_RUNTIME_DIR=/var/runtime",
          "_HANDLER=bootstrap",
          "AWS_REGION=eu-west-1",
          "AWS_DEFAULT_REGION=eu-west-1",
          "AWS_LAMBDA_FUNCTION_NAME=posts-PostsFunction-test",
          "AWS_LAMBDA_FUNCTION_MEMORY_SIZE=128",
          "AWS_LAMBDA_FUNCTION_VERSION=$LATEST",
          "AWS_LAMBDA_INITIALIZATION_TYPE=on-demand",
          "AWS_LAMBDA_LOG_GROUP_NAME=/aws/lambda/posts-PostsFunction-test",
          "AWS_LAMBDA_LOG_STREAM_NAME=2024/01/01/[$LATEST]0123456789abcdef",
          "LANG=en_US.UTF-8",
          "TZ=:UTC",
          "PATH=/usr/local/bin:/usr/bin/:/bin:/opt/bin",
          "LD_LIBRARY_PATH=/lib64:/usr/lib64:/var/runtime:/var/runtime/lib:" + task_root + ":" +
              task_root + "/lib:/opt/lib",
          "DB_URL=" + db_url,
          "TRELLIS_MODE=release"};
}

TEST(FunctionZip, ServesFromAnEmptyFolderWithOnlyLambdasEnvironment) {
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

  FakeRuntimeApi api;
  api.Push({"req-ping", R"({"httpMethod":"GET","path":"/ping","headers":{"Accept":"*/*"}})", {}});
  api.PushStatus(500);  // ends the invocation loop, and so the process
  std::vector<std::string> args = {"-i"};
  for (auto& var : LambdaEnvironment(task_root, api.address(), db_url)) args.push_back(var);
  args.push_back("./bootstrap");
  auto run = testing_support::RunProcess("/usr/bin/env", args, {}, task_root);

  auto results = api.WaitForResults(1);
  ASSERT_EQ(results.size(), 1u) << run.err;
  EXPECT_EQ(results[0].request_id, "req-ping");
  EXPECT_FALSE(results[0].is_error);
  EXPECT_THAT(results[0].body, ::testing::HasSubstr(R"("statusCode":200)"));
  EXPECT_THAT(results[0].body, ::testing::HasSubstr(R"("body":"{\"message\":\"pong\"}")"));
  EXPECT_THAT(run.err, ::testing::HasSubstr(" Trellis cold start\n"));
  EXPECT_THAT(run.err,
              ::testing::Not(::testing::HasSubstr("error while loading shared libraries")));
}

}  // namespace
