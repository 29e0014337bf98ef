# The POSIX program's tests.
# blockleak_posix_tests(EXE SHIM PREFIX p DETECTORS d [SCAN] [BUILD_TYPE t] [FIXTURES f...] [LABELS l...])
# registers them against EXE, with SHIM the allocator shim built for it:
# the program's own tests as p.*, the leak detectors' as d.* (SCAN: the
# conservative scanner's too). A native tree runs them on its own program,
# and on the 32-bit program of its linux-x86 tree as well.
function(blockleak_posix_tests exe shim)
  cmake_parse_arguments(PARSE_ARGV 2 P "SCAN" "PREFIX;DETECTORS;BUILD_TYPE" "FIXTURES;LABELS")
  set(tree BUILD_TYPE "${P_BUILD_TYPE}" FIXTURES ${P_FIXTURES})
  blockleak_test(${P_PREFIX}.output test_output.py ${exe} posix ${tree} LABELS ${P_LABELS})
  blockleak_test(${P_PREFIX}.wait.input test_input.py ${exe} posix ${tree} LABELS ${P_LABELS})
  blockleak_test(${P_PREFIX}.wait.terminal test_terminal.py ${exe} posix ${tree} LABELS ${P_LABELS})
  blockleak_test(${P_PREFIX}.allocations test_allocations.py ${exe} posix ${tree} LABELS ${P_LABELS}
    ARGS --shim ${shim})

  # Known answers for the leak detectors.
  set(labels LABELS detectors ${P_LABELS})
  blockleak_test(${P_DETECTORS}.valgrind test_valgrind.py ${exe} posix ${tree} ${labels})
  blockleak_test(${P_DETECTORS}.heaptrack test_heaptrack.py ${exe} posix ${tree} ${labels})
  if(P_SCAN)
    blockleak_scan_test(${P_DETECTORS}.scan ${exe} ${tree} ${labels})
  endif()
endfunction()

add_library(alloc_shim MODULE alloc_shim.cpp)
target_compile_options(alloc_shim PRIVATE -Wall -Wextra -Wpedantic)
blockleak_posix_tests($<TARGET_FILE:blockleak> $<TARGET_FILE:alloc_shim> PREFIX posix DETECTORS detectors)

# The native sources stay clean under the static analysers.
find_program(BLOCKLEAK_CLANG_TIDY NAMES clang-tidy clang-tidy-14)
find_program(BLOCKLEAK_CPPCHECK NAMES cppcheck)
file(GLOB lint_sources ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER lint_sources EXCLUDE REGEX "_windows\\.cpp$")
list(APPEND lint_sources ${CMAKE_CURRENT_SOURCE_DIR}/alloc_shim.cpp)
if(BLOCKLEAK_CLANG_TIDY AND CMAKE_EXPORT_COMPILE_COMMANDS)
  add_test(NAME lint.clang-tidy COMMAND ${BLOCKLEAK_CLANG_TIDY} -p ${CMAKE_BINARY_DIR}
    --warnings-as-errors=* --quiet ${lint_sources})
else()
  blockleak_skipped(lint.clang-tidy "clang-tidy is not installed, or the tree has no compile_commands.json")
endif()
if(BLOCKLEAK_CPPCHECK)
  add_test(NAME lint.cppcheck COMMAND ${BLOCKLEAK_CPPCHECK} --enable=all --inline-suppr --std=c++17
    --suppress=missingIncludeSystem --error-exitcode=1 -q
    ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/alloc_shim.cpp)
else()
  blockleak_skipped(lint.cppcheck "cppcheck is not installed")
endif()
set_tests_properties(lint.clang-tidy lint.cppcheck PROPERTIES LABELS lint)
