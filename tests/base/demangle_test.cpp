#include "base/demangle.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <typeinfo>

namespace base {
namespace {

TEST(Demangle, SymbolsAndTypeNames) {
  struct Case {
    const char* in;
    std::string_view out;
  } cases[] = {
      {"_ZN3foo3barEv", "foo::bar()"},
      {"_ZN4base8DemangleEPKc", "base::Demangle(char const*)"},
      {"St9bad_alloc", "std::bad_alloc"},
      {"main", "main"},  // not mangled: as it is
      {"_Z", "_Z"},      // broken: as it is
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Demangle(c.in), c.out) << (c.in ? c.in : "nullptr");
  EXPECT_EQ(Demangle(typeid(std::runtime_error).name()), "std::runtime_error");
}

}  // namespace
}  // namespace base
