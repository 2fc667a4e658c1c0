# Writes build_info.cpp with the version and the eight-digit commit id; the file
# is only rewritten when its content changes, so unchanged builds stay cached.
execute_process(COMMAND git -C "${SRC}" rev-parse --short=8 HEAD
                OUTPUT_VARIABLE SHA OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE RC ERROR_QUIET)
if(NOT RC EQUAL 0 OR SHA STREQUAL "")
  set(SHA "unknown")
endif()
set(CONTENT "// Generated at build time.\n#include \"cmd/brivel-proxy/build_info.hpp\"\n\nnamespace brivel::cmd {\nconst char* const kVersion = \"${VERSION}\";\nconst char* const kGitSHA = \"${SHA}\";\n}  // namespace brivel::cmd\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" OLD)
else()
  set(OLD "")
endif()
if(NOT OLD STREQUAL CONTENT)
  file(WRITE "${OUT}" "${CONTENT}")
endif()
