# Writes the BridgeVersion definition: time (Unix seconds), short revision, branch. The time is
# that of the checked-out commit, so that one commit always makes the same version (the
# package's version names the same commit); outside a git checkout the time is 0 and the
# revision and branch read "unknown".
set(build_time "0")
set(revision "unknown")
set(branch "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} rev-parse --short HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(revision "${out}")
  endif()
  execute_process(COMMAND ${GIT} log -1 --format=%ct WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(build_time "${out}")
  endif()
  execute_process(COMMAND ${GIT} rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(branch "${out}")
  endif()
endif()
set(content "// Generated at build time from the checked-out commit.\n#include \"constants/version.hpp\"\n\nnamespace bridge::constants {\nconst std::string_view BridgeVersion = \"${build_time}_${revision}_${branch}\";\n}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
