# Included right after project() by the fuzz preset (through
# CMAKE_PROJECT_hearthbraidgate_INCLUDE), so that the ordinary build files stay
# as they are: every library is compiled with libFuzzer's coverage
# instrumentation and AddressSanitizer/UndefinedBehaviorSanitizer, and the
# fuzz/ directory is added. It comes before the modules it links to: target
# names are resolved when the build is generated, so the order is free.
#
# Needs clang: g++ has no libFuzzer.
#
# Being the clang build, it is also the one that checks the thread-safety
# annotations (lib/locks): every file it compiles is analysed and a finding
# fails the build. The target thread_safety_check compiles the annotated
# libraries that no fuzz target links; fuzz/run builds it first.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (found ${CMAKE_CXX_COMPILER_ID}); use the fuzz preset")
endif()

# libstdc++ 12 offers <expected> only when __cpp_concepts reaches 202002L.
# clang implements everything that header uses (conditionally trivial special
# members) but still advertises 201907L, so the value is raised for C++ only.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-U__cpp_concepts -D__cpp_concepts=202002L>"
  -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer
  -Wthread-safety
  -Werror=thread-safety)
add_link_options(-fsanitize=address,undefined)

# The analysis must be in effect: a guarded member written without its lock
# has to fail to compile with the options above.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++20 -Wthread-safety -Werror=thread-safety")
set(CMAKE_REQUIRED_INCLUDES "${CMAKE_SOURCE_DIR}/lib")
check_cxx_source_compiles([[
#include "locks/mutex.hpp"
struct S { locks::Mutex mu; int n GUARDED_BY(mu) = 0; };
int main() { S s; s.n = 1; return s.n; }
]] HBG_UNLOCKED_WRITE_COMPILES)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_INCLUDES)
if(HBG_UNLOCKED_WRITE_COMPILES)
  message(FATAL_ERROR "the thread-safety analysis is not in effect: a write without its lock compiled")
endif()

# Every library with annotated members; names are resolved when the build is
# generated, after the modules below are read.
add_custom_target(thread_safety_check)
add_dependencies(thread_safety_check lib_sqldb lib_metrics lib_context lib_migrate lib_oidc_rp lib_oidc_op_provider
                 hbg_logger hbg_internal_metrics hbg_services hearthbraidgate-demo)

add_subdirectory("${CMAKE_SOURCE_DIR}/fuzz" "${CMAKE_BINARY_DIR}/fuzz")
