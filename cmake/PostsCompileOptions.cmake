# Warnings, -Werror and the mapping of build-machine folders out of the compiled files.

option(POSTS_WERROR "Treat compiler warnings as errors (on in scripts/test and CI)" OFF)
add_compile_options(-Wall -Wextra)
if(POSTS_WERROR)
  add_compile_options(-Werror)
endif()

# Folders of this machine never reach the objects: __FILE__, std::source_location (the statement
# log's caller locations) and the debug line tables (panic stacks) name files by their path in
# the project, e.g. src/orm/db.cpp, so that two checkouts build the same bytes and production
# logs do not show where the function was built. With ccache's base_dir the compiler is given
# paths relative to the build folder instead of absolute ones: both spellings are mapped.
# Each posts_<lib>'s include root is a link to src/<lib> (see posts_library), mapped back to src/
# by later, more specific options (for a file that several match, the last option given wins).
file(RELATIVE_PATH _posts_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" _posts_source_from_build "${_posts_source_from_build}")
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(_posts_source_from_build)
  add_compile_options(-ffile-prefix-map=${_posts_source_from_build}/=)
endif()
set(POSTS_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)

# An optimised build keeps only line tables in its executables: panic stacks read file and line
# from them and the function from the symbol table, and nothing else needs debug information
# there. The rest goes to .dwo files beside the objects (for a debugger), which never reach the
# deployment package; columns are left out of the line tables too. Each function and object in
# its own section lets the linker drop what nothing calls (POSTS_GC_SECTIONS, below).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  add_compile_options(-gsplit-dwarf -gno-column-info -ffunction-sections -fdata-sections)
  set(POSTS_GC_SECTIONS ON)
endif()
