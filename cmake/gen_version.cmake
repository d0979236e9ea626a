# Writes the BridgeVersion definition: build time (Unix seconds), short revision, branch.
# Run at every build so the time is that of the build; outside a git checkout the
# revision and branch read "unknown".
string(TIMESTAMP build_time "%s" UTC)
set(revision "unknown")
set(branch "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} rev-parse --short HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(revision "${out}")
  endif()
  execute_process(COMMAND ${GIT} rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(branch "${out}")
  endif()
endif()
set(content "// Generated at build time.\n#include \"constants/version.hpp\"\n\nnamespace bridge::constants {\nconst std::string_view BridgeVersion = \"${build_time}_${revision}_${branch}\";\n}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
