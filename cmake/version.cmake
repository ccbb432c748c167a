# Writes OUTPUT, a header defining kBuildVersion: VERSION when given (a packager's
# -DOSTRELL_VERSION=...), else what `git describe --always --dirty --tags` says of SOURCE_DIR,
# else "unknown". Run at every build (cmake -P), and rewrites OUTPUT only when the text
# changes, so that an unchanged version recompiles nothing.
if(NOT VERSION)
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} describe --always --dirty --tags
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      set(VERSION "")
    endif()
  endif()
endif()
if(NOT VERSION)
  set(VERSION "unknown (not built from a git checkout)")
endif()
string(REPLACE "\\" "\\\\" VERSION "${VERSION}")
string(REPLACE "\"" "\\\"" VERSION "${VERSION}")
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT [[// Made by cmake/version.cmake at build time.
#pragma once
#include <string_view>
inline constexpr std::string_view kBuildVersion = "@VERSION@";
]] @ONLY)
