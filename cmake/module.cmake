# Unity builds: a folder's sources compile a few at a time in one unit, so the
# heavy headers and the templates they instantiate (Asio's coroutines, JSON,
# GoogleTest) are parsed and generated once per batch instead of once per file.
# Names in anonymous namespaces must therefore differ between the .cpp files of
# one target. -DTOVIX_UNITY=OFF builds file by file (quicker for small edits).
option(TOVIX_UNITY "Compile sources in batches (unity builds)" ON)
set(TOVIX_UNITY_BATCH 8 CACHE STRING "Source files per unity unit")

# tovix_unity(<targets...>): batches the targets' sources when TOVIX_UNITY is on.
function(tovix_unity)
  if(NOT TOVIX_UNITY)
    return()
  endif()
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOVIX_UNITY_BATCH})
    endif()
  endforeach()
endfunction()

# tovix_module(<target> <source root> [EXCLUDE <regex>...])
# A static library of every .cpp below the source root; headers are included
# relative to that root.
function(tovix_module target root)
  cmake_parse_arguments(M "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${root}/*.cpp)
  foreach(rx IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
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
