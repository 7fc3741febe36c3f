# How targets are built. Compile work: unity sources and precompiled headers, since a cold CI
# run builds two trees on two cores and most of a lone source's time goes to the same few
# heavy headers. Start-up: the hook executables' linking.
#   -DHARROW_UNITY_BUILD=OFF   compile every source on its own (checks that each file
#                              includes what it uses, and finds the file of an error faster)
#   -DHARROW_PCH=OFF           no precompiled headers
option(HARROW_UNITY_BUILD "Compile sources in batches (unity sources)" ON)
set(HARROW_UNITY_BATCH 8 CACHE STRING "Library sources per unity source")
# g++ flags types of anonymous namespaces used by an included file's coroutine frames:
# harmless here, since each unity source is its own program part.
if(HARROW_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
# The libraries the hook executables link (platform, core, the hub) are batched only where no
# hook executable is linked for start-up: a static archive hands the linker whole objects, so
# one batch would bring a hook the code, and the shared libraries, of all its files. The
# sanitizer tree, which links everything as usual, batches them.
if(HARROW_SANITIZE)
  set(harrow_unity_libraries_default ON)
else()
  set(harrow_unity_libraries_default OFF)
endif()
option(HARROW_UNITY_LIBRARIES "Batch the sources of platform, core and the hub too" ${harrow_unity_libraries_default})
option(HARROW_PCH "Precompile the heaviest headers (standard library, nlohmann/json, Asio, ICU, GoogleTest)" ON)

# Unity sources: batches of files included by paths relative to the project root (found
# through its include folder), never by absolute paths, so the text is the same in every clone
# and ccache finds it. Files with compile settings of their own, or marked
# SKIP_UNITY_BUILD_INCLUSION, are compiled on their own. Helpers in anonymous namespaces
# share a batch with other files' helpers: give them names that say whose they are.
#   harrow_unity_sources(<out> <name> <batch size> <files>...)
function(harrow_unity_sources out name batch)
  set(files ${ARGN})
  list(LENGTH files count)
  if(NOT HARROW_UNITY_BUILD OR batch LESS_EQUAL 0 OR count LESS 2)
    set(${out} ${files} PARENT_SCOPE)
    return()
  endif()
  list(SORT files)
  set(sources)
  set(pooled)
  foreach(f IN LISTS files)
    get_source_file_property(defs ${f} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${f} COMPILE_OPTIONS)
    get_source_file_property(skip ${f} SKIP_UNITY_BUILD_INCLUSION)
    if(defs OR opts OR skip)
      list(APPEND sources ${f})
    else()
      list(APPEND pooled ${f})
    endif()
  endforeach()
  set(index 0)
  set(text "")
  set(in_batch 0)
  list(LENGTH pooled left)
  foreach(f IN LISTS pooled)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    math(EXPR left "${left} - 1")
    if(in_batch EQUAL batch OR left EQUAL 0)
      set(unity ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${index}.cpp)
      file(CONFIGURE OUTPUT ${unity} CONTENT "${text}" @ONLY)
      list(APPEND sources ${unity})
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_batch 0)
    endif()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# harrow_library_sources(<out> <name> <folder>...): the .cpp files below each folder (relative
# to the current source folder), batched folder by folder when HARROW_UNITY_LIBRARIES is on.
# A batch never spans two folders, so a helper name need only be unique within its folder
# (scripts/check-unity compiles each folder's files as one).
function(harrow_library_sources out name)
  set(all)
  foreach(dir IN LISTS ARGN)
    if(dir STREQUAL ".")
      set(pattern "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
      set(tag ${name})
    else()
      set(pattern "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
      string(REPLACE "/" "_" tag "${name}_${dir}")
    endif()
    file(GLOB files CONFIGURE_DEPENDS ${pattern})
    if(HARROW_UNITY_LIBRARIES)
      harrow_unity_sources(files ${tag} ${HARROW_UNITY_BATCH} ${files})
    endif()
    list(APPEND all ${files})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Precompiled header sets, named by angle-bracket includes only: a path into the tree would put
# the clone's folder into the header and cost every clone its ccache hits.
set(HARROW_PCH_STD
  <algorithm> <array> <charconv> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <vector>)
set(HARROW_PCH_JSON <nlohmann/json.hpp>)
# The order of platform/asio.h and drover/src/asio.h: <utility> (in the standard set) first.
set(HARROW_PCH_ASIO
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/local/stream_protocol.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/use_awaitable.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
set(HARROW_PCH_ICU <unicode/brkiter.h> <unicode/locid.h> <unicode/regex.h> <unicode/uchar.h> <unicode/unistr.h>)
set(HARROW_PCH_GTEST <gmock/gmock.h> <gtest/gtest.h>)

# harrow_precompile(<target> <header>...): the target's own precompiled header (C++ only).
function(harrow_precompile target)
  if(NOT HARROW_PCH)
    return()
  endif()
  set(headers)
  foreach(h IN LISTS ARGN)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# harrow_precompile_reuse(<target> <from>): the precompiled header of <from>, whose compile
# flags <target> shares. g++ takes one built with other macro definitions as long as its
# headers do not use them; clang refuses it, so there each target builds its own copy.
function(harrow_precompile_reuse target from)
  if(NOT HARROW_PCH)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(${target} REUSE_FROM ${from})
  else()
    get_target_property(headers ${from} PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# harrow_fixed_position_executable(<target>): links a Linux executable at a fixed address. The
# libraries stay position-independent (they are also linked into the shared hub library),
# which links fine into such an executable.
function(harrow_fixed_position_executable target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fno-pie)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()
