# Writes the version header that src/version compiles in. Run as a script at
# every build (cmake -P), with
#   -DSOURCE_DIR=<repository root> -DOUTPUT=<header to write>
# The version is the first line of SOURCE_DIR/VERSION; the commit is the short
# hash of HEAD, "-dirty" appended when tracked files differ from it, or
# "unknown" outside a git work tree (a source archive) or without git.
# configure_file rewrites OUTPUT only when its text changes, so a build on an
# unchanged HEAD recompiles nothing.

file(STRINGS "${SOURCE_DIR}/VERSION" HBG_VERSION LIMIT_COUNT 1)
string(STRIP "${HBG_VERSION}" HBG_VERSION)
if(HBG_VERSION STREQUAL "")
  message(FATAL_ERROR "${SOURCE_DIR}/VERSION is empty")
endif()

set(HBG_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE hash
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(rc EQUAL 0 AND NOT hash STREQUAL "")
    set(HBG_COMMIT "${hash}")
    # Refresh the index's stat data first, so that a touched but unchanged
    # file does not count as a change.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" update-index -q --refresh
                    OUTPUT_QUIET ERROR_QUIET)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" diff-index --quiet HEAD --
      RESULT_VARIABLE dirty
      OUTPUT_QUIET ERROR_QUIET)
    if(dirty EQUAL 1)
      string(APPEND HBG_COMMIT "-dirty")
    endif()
  endif()
endif()

# Both go into C++ string literals: keep them to characters that need no
# escaping there.
foreach(value IN ITEMS "${HBG_VERSION}" "${HBG_COMMIT}")
  if(NOT value MATCHES "^[A-Za-z0-9._+~-]+$")
    message(FATAL_ERROR "unexpected characters in version text \"${value}\"")
  endif()
endforeach()

configure_file("${CMAKE_CURRENT_LIST_DIR}/version_info.hpp.in" "${OUTPUT}" @ONLY)
