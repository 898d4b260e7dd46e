// Sets the locations every test may need, unless the environment already gives them.
#include <stdlib.h>

namespace {

struct TestEnvironment {
  TestEnvironment() {
    setenv("POSTS_SOURCE_DIR", POSTS_SOURCE_DIR_VALUE, 0);
    setenv("POSTS_BUILD_DIR", POSTS_BUILD_DIR_VALUE, 0);
    setenv("PG_SANDBOX_DIR", PG_SANDBOX_DIR_VALUE, 0);
  }
} test_environment;

}  // namespace
