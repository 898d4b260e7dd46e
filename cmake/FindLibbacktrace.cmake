# Finds libbacktrace, the symbolizer behind panic stacks, which GCC ships as a static archive and
# a header in its own private folders. Asks the compiler where libbacktrace.a is (clang answers
# from the GCC installation it takes its runtime from), so no toolchain path is written down here.
#   Libbacktrace::Libbacktrace   imported target: the archive and, when the compiler does not
#                                search it by itself, the folder of backtrace.h (after the system
#                                folders, so that the compiler's own builtin headers still win).
include(CheckIncludeFileCXX)
include(FindPackageHandleStandardArgs)

if(NOT LIBBACKTRACE_LIBRARY)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE _lbt_archive OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # A compiler that does not know the file echoes the bare name back.
  if(IS_ABSOLUTE "${_lbt_archive}" AND EXISTS "${_lbt_archive}")
    file(REAL_PATH "${_lbt_archive}" _lbt_archive)
    set(LIBBACKTRACE_LIBRARY "${_lbt_archive}" CACHE FILEPATH "libbacktrace's static archive")
  endif()
endif()

if(LIBBACKTRACE_LIBRARY AND NOT DEFINED LIBBACKTRACE_INCLUDE_DIR)
  check_include_file_cxx(backtrace.h LIBBACKTRACE_HEADER_BUILTIN)
  if(LIBBACKTRACE_HEADER_BUILTIN)
    set(LIBBACKTRACE_INCLUDE_DIR "" CACHE PATH "Folder of backtrace.h; empty: the compiler's own")
  else()
    get_filename_component(_lbt_dir "${LIBBACKTRACE_LIBRARY}" DIRECTORY)
    find_path(LIBBACKTRACE_INCLUDE_DIR backtrace.h PATHS ${_lbt_dir}/include NO_DEFAULT_PATH)
  endif()
endif()

find_package_handle_standard_args(Libbacktrace REQUIRED_VARS LIBBACKTRACE_LIBRARY)

if(Libbacktrace_FOUND AND NOT TARGET Libbacktrace::Libbacktrace)
  add_library(Libbacktrace::Libbacktrace STATIC IMPORTED)
  set_target_properties(Libbacktrace::Libbacktrace PROPERTIES
                        IMPORTED_LOCATION "${LIBBACKTRACE_LIBRARY}")
  if(LIBBACKTRACE_INCLUDE_DIR)
    target_compile_options(Libbacktrace::Libbacktrace INTERFACE
                           "SHELL:-idirafter ${LIBBACKTRACE_INCLUDE_DIR}")
  endif()
endif()
