# The native build's tests, run against the program as built here.
set(exe $<TARGET_FILE:blockleak>)

blockleak_test(posix.output test_output.py ${exe} posix)
blockleak_test(posix.wait.input test_input.py ${exe} posix)
blockleak_test(posix.wait.terminal test_terminal.py ${exe} posix)

add_library(alloc_shim MODULE alloc_shim.cpp)
target_compile_options(alloc_shim PRIVATE -Wall -Wextra -Wpedantic)
set(shim $<TARGET_FILE:alloc_shim>)
blockleak_test(posix.allocations test_allocations.py ${exe} posix ARGS --shim ${shim})

# Known answers for the leak detectors, and a scan of the waiting process
# as conservative scanners make it.
find_program(BLOCKLEAK_VALGRIND valgrind)
find_program(BLOCKLEAK_HEAPTRACK heaptrack)
find_library(BLOCKLEAK_TCMALLOC NAMES libtcmalloc.so.4 tcmalloc)
blockleak_test_if("${BLOCKLEAK_VALGRIND}" "valgrind is not installed"
  detectors.valgrind test_valgrind.py ${exe} posix LABELS detectors)
blockleak_test_if("${BLOCKLEAK_HEAPTRACK}" "heaptrack is not installed"
  detectors.heaptrack test_heaptrack.py ${exe} posix LABELS detectors)
blockleak_test_if("${BLOCKLEAK_TCMALLOC}" "tcmalloc is not installed (google-perftools)"
  detectors.tcmalloc test_tcmalloc.py ${exe} posix LABELS detectors)
blockleak_test(detectors.scan test_scan.py ${exe} posix LABELS detectors)

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fsanitize=address)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=address)
check_cxx_source_compiles("int main() { return 0; }" BLOCKLEAK_HAVE_ASAN)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(BLOCKLEAK_HAVE_ASAN)
  blockleak_preset_build(asan asan_exe)
  blockleak_test(detectors.asan test_asan.py ${PROJECT_SOURCE_DIR}/build/asan/blockleak posix
    FIXTURES asan_exe LABELS detectors)
else()
  blockleak_skipped(detectors.asan "the compiler cannot build with AddressSanitizer (install its runtime, libasan)")
endif()

# The native sources stay clean under the static analysers.
find_program(BLOCKLEAK_CLANG_TIDY NAMES clang-tidy clang-tidy-14)
find_program(BLOCKLEAK_CPPCHECK NAMES cppcheck)
file(GLOB lint_sources ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER lint_sources EXCLUDE REGEX "_windows\\.cpp$")
list(APPEND lint_sources ${CMAKE_CURRENT_SOURCE_DIR}/alloc_shim.cpp)
if(NOT BLOCKLEAK_CLANG_TIDY)
  blockleak_skipped(lint.clang-tidy "clang-tidy is not installed")
elseif(NOT CMAKE_EXPORT_COMPILE_COMMANDS)
  blockleak_skipped(lint.clang-tidy "the tree was configured without CMAKE_EXPORT_COMPILE_COMMANDS (the default preset sets it)")
else()
  add_test(NAME lint.clang-tidy COMMAND ${BLOCKLEAK_CLANG_TIDY} -p ${CMAKE_BINARY_DIR}
    --warnings-as-errors=* --quiet ${lint_sources})
endif()
if(BLOCKLEAK_CPPCHECK)
  add_test(NAME lint.cppcheck COMMAND ${BLOCKLEAK_CPPCHECK} --enable=all --inline-suppr --std=c++17
    --suppress=missingIncludeSystem --error-exitcode=1 -q
    ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/alloc_shim.cpp)
else()
  blockleak_skipped(lint.cppcheck "cppcheck is not installed")
endif()
set_tests_properties(lint.clang-tidy lint.cppcheck PROPERTIES LABELS lint)
