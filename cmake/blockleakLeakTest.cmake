# One test of blockleak_add_leak_test: the judge runs the program under the
# tool's command, and its verdict is held to the one expected. A tool that
# is not installed, or that did not run the program to its end, is an
# outcome of its own, never the verdict expected: a failure that says so,
# or, with MISSING skip, a skip for a tool that is not installed.
#   cmake -DVERDICT=judge -DPROGRAM=blockleak -DKEEP=dir -DREPORT=stderr|file
#         -DEXPECT=verdict -DMISSING=fail|skip -DTIMEOUT=seconds -DLINES=count
#         -P blockleakLeakTest.cmake -- TOOL COMMAND...
set(command "")
set(after_dashes OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last})
  if(after_dashes)
    string(REPLACE ";" "\\;" word "${CMAKE_ARGV${index}}")
    list(APPEND command "${word}")
  elseif(CMAKE_ARGV${index} STREQUAL "--")
    set(after_dashes ON)
  endif()
endforeach()
list(GET command 0 tool)

execute_process(COMMAND ${VERDICT} --run --report ${REPORT} --program ${PROGRAM} --keep ${KEEP}
  --timeout ${TIMEOUT} -- ${command}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${err}${out}")

function(not_installed what)
  if(MISSING STREQUAL "skip")
    message("blockleak: skipped: ${what} is not installed")
    return()
  endif()
  message(FATAL_ERROR "${what} is not installed: the tool did not run, so there is no verdict "
    "(expected: ${EXPECT}); MISSING skip makes this a skip")
endfunction()

set(tool_stderr "")
if(EXISTS ${KEEP}/stderr.txt)
  file(READ ${KEEP}/stderr.txt tool_stderr)
endif()
if(err MATCHES "cannot judge: [^\n]*\\[Errno 2\\]")
  not_installed("${tool}")
  return()
elseif(err MATCHES "(exit status|exited with status) 127")
  not_installed("the command of ${tool} (a shell's or env's status 127)")
  return()
elseif(tool_stderr MATCHES "object '([^']*)' from LD_PRELOAD cannot be preloaded")
  not_installed("the preloaded ${CMAKE_MATCH_1}")
  return()
elseif(NOT err MATCHES "(^|\n)ran: " AND err MATCHES "cannot judge: ")
  message(FATAL_ERROR "the tool did not run the program to its end, so there is no verdict (expected: ${EXPECT})")
elseif(NOT err MATCHES "(^|\n)ran: ")
  message(FATAL_ERROR "the judge failed (status ${status}), so there is no verdict (expected: ${EXPECT})")
endif()
set(rows "")
if(EXISTS ${KEEP}/lines.txt)
  file(STRINGS ${KEEP}/lines.txt rows REGEX "(0x)?[0-9a-fA-F]+ (0x)?[0-9a-fA-F]+ (0x)?[0-9a-fA-F]+\r?$")
endif()
list(LENGTH rows count)
if(count LESS LINES)
  message(FATAL_ERROR "the program printed ${count} of its ${LINES} lines under the tool: it did not run "
    "to its end, so there is no verdict (expected: ${EXPECT})")
endif()

if(status EQUAL 0)
  set(verdict "exact")
elseif(status EQUAL 2)
  set(verdict "refused")
elseif(status EQUAL 1 AND out MATCHES "(^|\n)(totals only|not exact)")
  set(verdict "${CMAKE_MATCH_2}")
else()
  message(FATAL_ERROR "the judge gave no verdict (status ${status})")
endif()
if(NOT verdict STREQUAL EXPECT)
  message(FATAL_ERROR "the verdict is \"${verdict}\"; this setup expects \"${EXPECT}\"")
endif()
message("the verdict is \"${verdict}\", as this setup expects")
