# Fuzz targets: every .cpp of a fuzz folder defines LLVMFuzzerTestOneInput.
# With TOVIX_FUZZ (clang) each is a libFuzzer program, which scripts/fuzz runs.
# In the test build each is linked with our replay main instead, and the test
# FuzzSeeds.<target> runs it over its seeds (seeds/<target>/ beside it): the
# targets keep compiling, and their seeds keep passing under the sanitizers.
if(NOT TOVIX_FUZZ)
  add_library(tovix_fuzz_replay OBJECT ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay.cpp)
endif()

# tovix_fuzz_targets(<libraries...>): a program per .cpp of the current folder,
# linked with the libraries (the whole library: in the fuzz build too, so that
# what links in one build links in the other).
function(tovix_fuzz_targets)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(src IN LISTS srcs)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN})
    set_property(GLOBAL APPEND PROPERTY TOVIX_FUZZ_TARGETS ${name})
    if(TOVIX_FUZZ)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    else()
      target_link_libraries(${name} PRIVATE tovix_fuzz_replay)
      add_test(NAME FuzzSeeds.${name} COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
      set_tests_properties(FuzzSeeds.${name} PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endfunction()
