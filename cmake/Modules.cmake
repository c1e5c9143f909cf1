# Helpers shared by every module's CMakeLists.txt.
#
#   hbg_module(<target> SOURCES a.cpp ... [DEPS t1 t2 ...])
#     A static library; lib/ modules see only lib/ headers, src/ modules see both.
#   hbg_test(<target> SOURCES a_test.cpp ... [DEPS t1 ...] [EXCLUSIVE])
#     A GoogleTest executable registered with CTest (one CTest entry per test).
#     EXCLUSIVE marks load tests (many writers syncing one disk, many
#     connections): CTest never runs two such executables at the same time.

get_filename_component(HBG_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

function(hbg_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} "${HBG_ROOT}/lib")
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}" "${HBG_ROOT}/src" in_src)
  if(in_src EQUAL 0)
    target_include_directories(${target} ${scope} "${HBG_ROOT}/src")
  endif()
  if(ARG_DEPS)
    target_link_libraries(${target} ${scope} ${ARG_DEPS})
  endif()
endfunction()

function(hbg_test target)
  if(NOT HBG_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "EXCLUSIVE" "" "SOURCES;DEPS" ${ARGN})
  set(lock_property "")
  if(ARG_EXCLUSIVE)
    set(lock_property RESOURCE_LOCK load)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${HBG_ROOT}/lib" "${HBG_ROOT}/src" "${HBG_ROOT}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock_main Threads::Threads)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    # One variable per property: a list here would be split apart.
    PROPERTIES ENVIRONMENT "HBG_BINARY_DIR=${CMAKE_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "HBG_SOURCE_DIR=set:${HBG_ROOT}"
               ${lock_property})
endfunction()
