# Initial cache for the fuzz build (cmake -C fuzz/settings.cmake): clang 16 with libc++, since
# clang cannot compile libstdc++ 12's std::expected, and libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer instrumentation on every library. scripts/fuzz configures with it.
set(CMAKE_C_COMPILER clang-16 CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(POSTS_BUILD_TESTS OFF CACHE BOOL "")
set(POSTS_BUILD_BENCH OFF CACHE BOOL "")
set(posts_fuzz_flags "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS "${posts_fuzz_flags}" CACHE STRING "")
set(CMAKE_CXX_FLAGS "-stdlib=libc++ ${posts_fuzz_flags}" CACHE STRING "")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-stdlib=libc++ -fsanitize=address,undefined" CACHE STRING "")
