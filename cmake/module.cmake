# Unity builds: a target's sources compile many at a time in one unit, so the
# heavy headers and the templates they instantiate (Asio's coroutines, JSON,
# GoogleTest) are parsed and generated once per unit instead of once per file:
# at -O0 with the sanitizers, generating that shared code is most of a unit's
# time. A test program is one unit; a library is cut into units of
# TOVIX_UNITY_BATCH files. Names in anonymous namespaces must therefore differ
# between the .cpp files of one target. -DTOVIX_UNITY=OFF builds file by file
# (quicker when editing one file).
option(TOVIX_UNITY "Compile sources in batches (unity builds)" ON)
set(TOVIX_UNITY_BATCH 16 CACHE STRING "Source files per unity unit of a library")
if(TOVIX_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ takes a unit's included .cpp files for headers and then warns about
  # every coroutine frame that holds a lambda of a function defined in them.
  add_compile_options(-Wno-subobject-linkage)
endif()

# tovix_unity(<targets...> [WHOLE]): batches the targets' sources when
# TOVIX_UNITY is on; WHOLE makes each target one unit.
function(tovix_unity)
  if(NOT TOVIX_UNITY)
    return()
  endif()
  cmake_parse_arguments(U "WHOLE" "" "" ${ARGN})
  set(batch ${TOVIX_UNITY_BATCH})
  if(U_WHOLE)
    set(batch 0)
  endif()
  foreach(t IN LISTS U_UNPARSED_ARGUMENTS)
    if(TARGET ${t})
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    endif()
  endforeach()
endfunction()

# tovix_module(<target> <source root> [EXCLUDE <regex>...])
# A library (static, or shared with TOVIX_SHARED) of every .cpp below the source root; headers are included
# relative to that root.
function(tovix_module target root)
  cmake_parse_arguments(M "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${root}/*.cpp)
  foreach(rx IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(srcs)
    add_library(${target} ${TOVIX_LIB_KIND} ${srcs})
    # No {target}_EXPORTS macro: every target shares one precompiled header.
    set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
    target_include_directories(${target} PUBLIC ${root})
    tovix_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
  endif()
endfunction()

# tovix_link(<target> <libs...>): PUBLIC for a static library, INTERFACE for an empty one.
function(tovix_link target)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE ${ARGN})
  else()
    target_link_libraries(${target} PUBLIC ${ARGN})
  endif()
endfunction()
