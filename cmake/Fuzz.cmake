# Included right after project() by the fuzz preset (through
# CMAKE_PROJECT_hearthbraidgate_INCLUDE), so that the ordinary build files stay
# as they are: every library is compiled with libFuzzer's coverage
# instrumentation and AddressSanitizer/UndefinedBehaviorSanitizer, and the
# fuzz/ directory is added. It comes before the modules it links to: target
# names are resolved when the build is generated, so the order is free.
#
# Needs clang: g++ has no libFuzzer.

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
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

add_subdirectory("${CMAKE_SOURCE_DIR}/fuzz" "${CMAKE_BINARY_DIR}/fuzz")
