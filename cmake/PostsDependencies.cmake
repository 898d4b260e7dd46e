# Every outside library the build uses, found once here and named by one imported target each.
# Targets state which of these they use (tests/CMakeLists.txt and the folders' own files too).
#   Threads::Threads  OpenSSL::SSL  OpenSSL::Crypto  fmt::fmt-header-only  EXPAT::EXPAT
#   posts::yaml  posts::utf8proc  posts::msgpack  posts::tomlplusplus
#   Libbacktrace::Libbacktrace  posts_httplib (local-gateway and test doubles only)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(EXPAT REQUIRED)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
find_package(Libbacktrace REQUIRED)

# A compiled C library with no CMake package of its own: an imported target with its shared
# library as location (bootstrap's single-file link swaps in the archive beside it).
function(posts_find_c_library target library header)
  string(MAKE_C_IDENTIFIER "${library}" id)
  string(TOUPPER "${id}" id)
  find_library(POSTS_${id}_LIBRARY NAMES ${library} REQUIRED)
  find_path(POSTS_${id}_INCLUDE_DIR ${header} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${POSTS_${id}_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${POSTS_${id}_INCLUDE_DIR}")
endfunction()
posts_find_c_library(posts::yaml yaml yaml.h)
posts_find_c_library(posts::utf8proc utf8proc utf8proc.h)

# Used header-only, so only their header folders are looked up: msgpack-cxx's CMake package
# insists on Boost, which we do not use (MSGPACK_NO_BOOST where it is included); toml++'s
# package links Debian's shared build of it, which bootstrap cannot carry.
function(posts_find_header_library target header)
  string(MAKE_C_IDENTIFIER "${target}" id)
  string(TOUPPER "${id}" id)
  find_path(${id}_INCLUDE_DIR ${header} REQUIRED)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${${id}_INCLUDE_DIR}")
endfunction()
posts_find_header_library(posts::msgpack msgpack.hpp)
posts_find_header_library(posts::tomlplusplus toml++/toml.h)

# cpp-httplib as Debian ships it: a compiled library whose class layout depends on these
# definitions. For local-gateway and test doubles only; never linked into bootstrap.
find_library(POSTS_HTTPLIB_LIBRARY NAMES cpp-httplib REQUIRED)
find_path(POSTS_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(posts_httplib INTERFACE)
target_include_directories(posts_httplib SYSTEM INTERFACE ${POSTS_HTTPLIB_INCLUDE_DIR})
target_link_libraries(posts_httplib INTERFACE ${POSTS_HTTPLIB_LIBRARY} OpenSSL::SSL
                      OpenSSL::Crypto Threads::Threads)
target_compile_definitions(posts_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT
                           CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
