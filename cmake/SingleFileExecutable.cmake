# Links an executable as one self-contained file for AWS Lambda's provided.al2023 runtime (glibc
# 2.34): libstdc++ and every library that has a static archive are linked in, and only libc.so.6,
# libgcc_s.so.1 and the loader stay dynamic. Other targets linking the same libraries are not
# affected. tests/deploy checks the result with readelf and objdump.
#
# Off by default for Debug and sanitizer builds (their runtimes are shared libraries) and for
# compilers other than g++, which this recipe was worked out with.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR CMAKE_CXX_FLAGS MATCHES "-fsanitize"
   OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_posts_single_file_default OFF)
else()
  set(_posts_single_file_default ON)
endif()
option(POSTS_STATIC_BOOTSTRAP "Link bootstrap as one self-contained file"
       ${_posts_single_file_default})

# The static archive beside a shared library (given as a path or an imported target), or "".
function(_posts_static_archive_of item out_var)
  set(${out_var} "" PARENT_SCOPE)
  set(location "")
  if(TARGET ${item})
    get_target_property(imported ${item} IMPORTED)
    if(NOT imported)
      return()
    endif()
    get_target_property(location ${item} IMPORTED_LOCATION)
    if(NOT location)
      get_target_property(location ${item} IMPORTED_LOCATION_RELEASE)
    endif()
  elseif(item MATCHES "^/.*\\.so(\\.[0-9]+)*$")
    set(location ${item})
  endif()
  if(location MATCHES "^(.*)\\.so(\\.[0-9]+)*$")
    if(EXISTS "${CMAKE_MATCH_1}.a")
      set(${out_var} "${CMAKE_MATCH_1}.a" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Rewrites the link interface of our own libraries reachable from `target` so that each shared
# library with a static archive beside it becomes that archive for targets that carry the
# POSTS_SINGLE_FILE property, and stays as it was for every other consumer.
function(_posts_use_static_archives target)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    if(current STREQUAL target)
      set(property LINK_LIBRARIES)
    else()
      set(property INTERFACE_LINK_LIBRARIES)
    endif()
    get_target_property(items ${current} ${property})
    if(NOT items)
      continue()
    endif()
    set(rewritten "")
    foreach(item IN LISTS items)
      # A static library's private dependencies appear as $<LINK_ONLY:dep>.
      if(item MATCHES "^\\$<LINK_ONLY:([^$<>]*)>$")
        set(library ${CMAKE_MATCH_1})
      else()
        set(library ${item})
      endif()
      _posts_static_archive_of("${library}" archive)
      if(archive)
        string(REPLACE "${library}"
               "$<IF:$<BOOL:$<TARGET_PROPERTY:POSTS_SINGLE_FILE>>,${archive},${library}>"
               item "${item}")
      elseif(TARGET ${library})
        list(APPEND pending ${library})
      endif()
      list(APPEND rewritten "${item}")
    endforeach()
    set_property(TARGET ${current} PROPERTY ${property} "${rewritten}")
  endwhile()
endfunction()

# Makes `target` a single-file executable when POSTS_STATIC_BOOTSTRAP is on. The library rewrite
# runs at the end of the top directory, after every target_link_libraries call.
function(posts_single_file_executable target)
  if(NOT POSTS_STATIC_BOOTSTRAP)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY POSTS_SINGLE_FILE ON)
  target_link_options(${target} PRIVATE
    -static-libstdc++
    # libgcc_s stays dynamic: GCC 12's static unwinder needs _dl_find_object (glibc 2.35).
    # Drop libm and the like when nothing uses them.
    -Wl,--as-needed
    # arc4random arrived in glibc 2.36: route the calls to src/base/arc4random_shim.cpp, and
    # pull that member out of posts_base before the archives that call it are scanned.
    -Wl,--wrap=arc4random,--wrap=arc4random_buf
    -Wl,-u,__wrap_arc4random -Wl,-u,__wrap_arc4random_buf
    # libstdc++'s floating-point from_chars/to_chars would make libm.so.6 needed for these two
    # alone: src/base/fenv_shim.cpp.
    -Wl,--wrap=fegetround,--wrap=fesetround
    -Wl,-u,__wrap_fegetround -Wl,-u,__wrap_fesetround)
  if(POSTS_GC_SECTIONS)
    # Code and data nothing reaches are dropped, with their relocations (cold start pays one
    # page fault per page they touch).
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL \
                            _posts_use_static_archives [[${target}]])")
endfunction()
