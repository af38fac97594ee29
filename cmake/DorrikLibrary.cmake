# dorrik_library(<name> [DEPS <targets>...])
#
# One static library per top-level folder, built from every .cpp below the
# folder except *_test.cpp, *_bench.cpp, *_fuzz.cpp and *_main.cpp. Every
# *_test.cpp below the folder goes into one GoogleTest binary <name>_tests,
# registered with CTest. New files are picked up without editing CMake.

# Environment for the tests of a sanitizer build: the race detector reads
# the suppressions of uninstrumented system libraries (see the file). The
# address checker skips its new/free pairing check: the uninstrumented
# system RE2 library frees a sort's scratch buffer, which the instrumented
# operator new made, with free (the same allocator underneath). Options
# already in TSAN_OPTIONS or ASAN_OPTIONS come after and win.
set(DORRIK_TEST_ENV_MODIFICATION "")
if(DORRIK_SANITIZE STREQUAL "thread")
  set(DORRIK_TEST_ENV_MODIFICATION
      "TSAN_OPTIONS=string_prepend:suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/tsan.supp:")
elseif(DORRIK_SANITIZE STREQUAL "address")
  set(DORRIK_TEST_ENV_MODIFICATION "ASAN_OPTIONS=string_prepend:alloc_dealloc_mismatch=0:")
endif()

# dorrik_test_target(<target>): what every GoogleTest binary shares. Test
# code is built at -O1: its own speed hardly matters (the code under test
# is in the libraries, built at -O2), while -O2 code generation for the
# expanded assertion macros is about a third of a test file's compile time.
function(dorrik_test_target target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

function(dorrik_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "(_bench|_fuzz|_main)\\.cpp$")
      # built by bench/ or as fuzz/tool targets
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  file(GLOB_RECURSE gen_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/*.pb.cc)

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} GTest::gmock GTest::gtest_main)
    dorrik_test_target(${name}_tests)
    target_compile_definitions(${name}_tests PRIVATE
      DORRIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      ${DORRIK_CRS_DEFINITIONS})
    set(test_properties TIMEOUT 300)
    if(DORRIK_TEST_ENV_MODIFICATION)
      list(APPEND test_properties ENVIRONMENT_MODIFICATION "${DORRIK_TEST_ENV_MODIFICATION}")
    endif()
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                         PROPERTIES ${test_properties})
  endif()
endfunction()
