// C++ symbol and type names as a person reads them.
#pragma once

#include <string>

namespace base {

// The demangled form of the mangled name `name` ("_ZN3foo3barEv" -> "foo::bar()", "St9bad_alloc"
// -> "std::bad_alloc"); `name` itself when it is not a mangled name; "" for nullptr.
std::string Demangle(const char* name);

}  // namespace base
