# The POSIX program's tests.
# blockleak_posix_tests(EXE SHIM PREFIX p DETECTORS d [MTRACE_START m] [SIGNAL_AT_CALL s]
#   [BUILD_TYPE t] [BITS b] [FIXTURES f...] [LABELS l...])
# registers them against EXE, with SHIM the allocator shim built for it
# (and m the helper that starts glibc's trace, where it is not this tree's;
# s the library that sends a signal at a chosen call, for p.wait.signal_at_call
# and the terminal cases that need it):
# the program's own tests as p.*, the leak detectors' and the conservative
# scanners' as d.*. A native tree runs them on its own program, and on the
# 32-bit program of its linux-x86 tree as well.
function(blockleak_posix_tests exe shim)
  cmake_parse_arguments(PARSE_ARGV 2 P "" "PREFIX;DETECTORS;MTRACE_START;SIGNAL_AT_CALL;BUILD_TYPE;BITS"
    "FIXTURES;LABELS")
  set(tree BUILD_TYPE "${P_BUILD_TYPE}" FIXTURES ${P_FIXTURES})
  blockleak_test(${P_PREFIX}.output test_output.py ${exe} posix ${tree} LABELS ${P_LABELS})
  blockleak_test(${P_PREFIX}.wait.input test_input.py ${exe} posix ${tree} LABELS ${P_LABELS})
  set(at_call "")
  if(P_SIGNAL_AT_CALL)
    set(at_call ARGS --helper ${P_SIGNAL_AT_CALL})
    blockleak_test(${P_PREFIX}.wait.signal_at_call test_signal_at_call.py ${exe} posix ${tree} LABELS ${P_LABELS}
      ${at_call})
  endif()
  blockleak_test(${P_PREFIX}.wait.terminal test_terminal.py ${exe} posix ${tree} LABELS ${P_LABELS} ${at_call})
  blockleak_test(${P_PREFIX}.allocations test_allocations.py ${exe} posix ${tree} LABELS ${P_LABELS}
    ARGS --shim ${shim})
  blockleak_test(${P_PREFIX}.heap_walk test_heap_walk.py ${exe} posix ${tree} LABELS ${P_LABELS})
  blockleak_detector_tests(${P_DETECTORS} ${exe} BITS "${P_BITS}" MTRACE_START "${P_MTRACE_START}"
    ${tree} LABELS ${P_LABELS})
endfunction()

# The word size in bits (32 or 64) of heaptrack's preload library, which
# can trace only programs of its own size; empty where it is not found.
function(blockleak_heaptrack_bits out)
  get_filename_component(bin ${BLOCKLEAK_HEAPTRACK} DIRECTORY)
  file(GLOB preload ${bin}/../lib/heaptrack/libheaptrack_preload.so
    ${bin}/../lib/*/heaptrack/libheaptrack_preload.so)
  set(bits "")
  if(preload)
    list(GET preload 0 library)
    file(READ ${library} header LIMIT 5 HEX)
    if(header STREQUAL "7f454c4601")
      set(bits 32)
    elseif(header STREQUAL "7f454c4602")
      set(bits 64)
    endif()
  endif()
  set(${out} "${bits}" PARENT_SCOPE)
endfunction()

# blockleak_detector_tests(PREFIX EXE [BITS b] [MTRACE_START m] ...): the
# known answers for the leak detectors, and a scan of the waiting process
# as conservative scanners make it, each a test PREFIX.tool against EXE, a
# b-bit program (64 unless given), with m the helper that starts glibc's
# trace in it (this tree's unless given; the rest as for blockleak_test).
function(blockleak_detector_tests prefix exe)
  cmake_parse_arguments(PARSE_ARGV 2 D "" "BITS;MTRACE_START" "LABELS")
  set(rest ${D_UNPARSED_ARGUMENTS} LABELS detectors ${D_LABELS})
  if(NOT D_BITS)
    math(EXPR D_BITS "8 * ${CMAKE_SIZEOF_VOID_P}")
  endif()
  if(NOT D_MTRACE_START)
    set(D_MTRACE_START $<TARGET_FILE:mtrace_start>)
  endif()
  find_program(BLOCKLEAK_VALGRIND valgrind)
  find_program(BLOCKLEAK_HEAPTRACK heaptrack)
  find_library(BLOCKLEAK_TCMALLOC NAMES libtcmalloc.so.4 tcmalloc)
  blockleak_test_if("${BLOCKLEAK_VALGRIND}" "valgrind is not installed"
    ${prefix}.valgrind test_valgrind.py ${exe} posix ${rest} ARGS --tool memcheck)
  set(heaptrack_bits "")
  if(BLOCKLEAK_HEAPTRACK)
    blockleak_heaptrack_bits(heaptrack_bits)
  endif()
  if(heaptrack_bits AND NOT heaptrack_bits EQUAL D_BITS)
    blockleak_test(${prefix}.heaptrack test_heaptrack.py ${exe} posix ${rest}
      SKIP "heaptrack's preload library is ${heaptrack_bits}-bit and cannot trace a ${D_BITS}-bit program")
  else()
    blockleak_test_if("${BLOCKLEAK_HEAPTRACK}" "heaptrack is not installed"
      ${prefix}.heaptrack test_heaptrack.py ${exe} posix ${rest})
  endif()
  blockleak_test_if("${BLOCKLEAK_TCMALLOC}" "tcmalloc is not installed (google-perftools)"
    ${prefix}.tcmalloc test_tcmalloc.py ${exe} posix ${rest})
  blockleak_test(${prefix}.scan test_scan.py ${exe} posix ${rest})

  # More tools that give the known answer, one test each, named after the
  # tool; each tool family's script holds its cases.
  foreach(tool IN ITEMS memcheck-xml memcheck-xtree dhat massif)
    blockleak_test_if("${BLOCKLEAK_VALGRIND}" "valgrind is not installed"
      ${prefix}.${tool} test_valgrind.py ${exe} posix ${rest} ARGS --tool ${tool})
  endforeach()
  find_program(BLOCKLEAK_MTRACE mtrace)
  blockleak_test_if("${BLOCKLEAK_MTRACE}" "glibc's mtrace script is not installed (libc-devtools)"
    ${prefix}.mtrace test_tracers.py ${exe} posix ${rest} ARGS --tool mtrace --helper ${D_MTRACE_START})
endfunction()

add_library(alloc_shim MODULE alloc_shim.cpp)
add_library(mtrace_start MODULE mtrace_start.cpp)
# A signal at a chosen call of the wait's, for the windows of a few
# instructions that no timing hits.
add_library(signal_at_call MODULE signal_at_call.cpp)
target_link_libraries(signal_at_call PRIVATE ${CMAKE_DL_LIBS})
foreach(helper IN ITEMS alloc_shim mtrace_start signal_at_call)
  target_compile_options(${helper} PRIVATE -Wall -Wextra -Wpedantic)
endforeach()
# The program with one change to its heap (heap_variants.cpp), for the
# heap walk's tests: tests/heap_variants beside the program's tree.
list(TRANSFORM BLOCKLEAK_PLATFORM_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE platform_sources)
add_library(heap_variant_iteration OBJECT ${PROJECT_SOURCE_DIR}/src/run_iteration.cpp)
target_compile_options(heap_variant_iteration PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/heap_variants.h)
add_library(heap_variant_allocator OBJECT heap_variants.cpp)
add_executable(heap_variants ${PROJECT_SOURCE_DIR}/src/main.cpp ${PROJECT_SOURCE_DIR}/src/stale_stack.cpp
  ${platform_sources} $<TARGET_OBJECTS:heap_variant_allocator> $<TARGET_OBJECTS:heap_variant_iteration>)
foreach(target IN ITEMS heap_variant_allocator heap_variant_iteration heap_variants)
  blockleak_configure_target(${target})
endforeach()
blockleak_posix_tests($<TARGET_FILE:blockleak> $<TARGET_FILE:alloc_shim> PREFIX posix DETECTORS detectors
  SIGNAL_AT_CALL $<TARGET_FILE:signal_at_call>)

# The judge of every detector's report, on small reports in each format
# and on real reports of variants of the program, and the command that
# re-measures the catalogue, on a small page.
blockleak_test(detectors.verdict test_verdict.py $<TARGET_FILE:blockleak> posix LABELS detectors)
blockleak_test(detectors.verdict_variants test_verdict_variants.py $<TARGET_FILE:blockleak> posix LABELS detectors)
blockleak_test(detectors.suppressions test_suppressions.py $<TARGET_FILE:blockleak> posix LABELS detectors)
blockleak_test(detectors.verdict_run test_run_mode.py $<TARGET_FILE:blockleak> posix LABELS detectors)
# What the commands of tools/ share, and the tools under this machine's other Pythons.
blockleak_test(detectors.tool_commands test_tool_commands.py $<TARGET_FILE:blockleak> posix LABELS detectors)
blockleak_test(detectors.python_versions test_python_versions.py $<TARGET_FILE:blockleak> posix LABELS detectors)
blockleak_test(detectors.remeasure test_remeasure.py $<TARGET_FILE:blockleak> posix LABELS detectors)
# The suite's layout as docs/building.md lists it.
blockleak_test(docs.layout test_layout.py $<TARGET_FILE:blockleak> posix)

# The gates "In CI" in docs/detectors.md lists, each run on the program and
# on a build of it that frees every block at exit.
get_target_property(program_sources blockleak SOURCES)
list(TRANSFORM program_sources PREPEND ${PROJECT_SOURCE_DIR}/ REGEX "^[^/]")
add_executable(frees_every_block ${program_sources})
blockleak_configure_target(frees_every_block)
target_compile_options(frees_every_block PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/frees_every_block.h)
# The builds of the program's own sources with a header forced in are left
# out of the compile database: clang-tidy lints a source once for each
# command it finds there, and the program's build is the one to lint.
set_target_properties(heap_variant_iteration heap_variants frees_every_block PROPERTIES EXPORT_COMPILE_COMMANDS OFF)
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  blockleak_test(detectors.ci_gates test_ci_gates.py $<TARGET_FILE:blockleak> posix LABELS detectors
    ARGS --helper $<TARGET_FILE:frees_every_block> --shim $<TARGET_FILE:mtrace_start>)
else()
  blockleak_skipped(detectors.ci_gates "the gates' commands are for the 64-bit x86 program" LABELS posix detectors)
endif()

# The catalogue in docs/detectors.md, each row run as written where its
# packages are installed, the rows that build a tree of their own too: a
# row whose status, verdict or grep line no longer holds fails. Its
# commands are for the 64-bit x86 program (they preload its libraries).
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8 OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  blockleak_skipped(detectors.catalogue "the catalogue's commands are for the 64-bit x86 program"
    LABELS posix detectors)
elseif(Python3_Interpreter_FOUND)
  add_test(NAME detectors.catalogue COMMAND ${Python3_EXECUTABLE} -S ${CMAKE_CURRENT_SOURCE_DIR}/remeasure.py
    --exe $<TARGET_FILE:blockleak> --builds --jobs 2 --test-name detectors.catalogue --skip-report ${BLOCKLEAK_SKIP_REPORT})
  set_tests_properties(detectors.catalogue PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
    LABELS "posix;detectors" FIXTURES_REQUIRED asan_exe)
else()
  blockleak_skipped(detectors.catalogue "python3 is not installed (the test is a Python script)"
    LABELS posix detectors)
endif()

# GCC's sanitizer runtimes preloaded into this build: the known answer.
blockleak_test(detectors.preloaded-sanitizers test_sanitizer_runtimes.py $<TARGET_FILE:blockleak> posix
  LABELS detectors)

# The tools docs/detectors.md added later, on this tree's program only, one
# test each, named after the tool.
block()
  set(exe $<TARGET_FILE:blockleak>)
  set(rest posix LABELS detectors)
  foreach(tool IN ITEMS memcheck-libc-freeres memcheck-xtree-memory vgdb-who-points-at)
    blockleak_test_if("${BLOCKLEAK_VALGRIND}" "valgrind is not installed"
      detectors.${tool} test_valgrind.py ${exe} ${rest} ARGS --tool ${tool})
  endforeach()
  blockleak_test_if("${BLOCKLEAK_VALGRIND}" "valgrind is not installed"
    detectors.memcheck-trace-malloc test_valgrind.py ${exe} ${rest} ARGS --tool memcheck-trace-malloc)
  foreach(tool IN ITEMS ltrace uftrace)
    find_program(BLOCKLEAK_${tool} ${tool})
    blockleak_test_if("${BLOCKLEAK_${tool}}" "${tool} is not installed"
      detectors.${tool} test_tracers.py ${exe} ${rest} ARGS --tool ${tool})
  endforeach()
  find_library(BLOCKLEAK_DMALLOC NAMES libdmalloc.so.5)
  set(dmalloc_package libdmalloc5)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(dmalloc_package libdmalloc5:i386)
  endif()
  blockleak_test_if("${BLOCKLEAK_DMALLOC}" "dmalloc is not installed (${dmalloc_package})"
    detectors.dmalloc test_dmalloc.py ${exe} ${rest} ARGS --tool dmalloc)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 10)
    blockleak_test(detectors.fanalyzer test_fanalyzer.py ${exe} ${rest} ARGS --helper ${CMAKE_CXX_COMPILER})
  else()
    blockleak_test(detectors.fanalyzer test_fanalyzer.py ${exe} ${rest}
      SKIP "the compiler is not GCC 10 or later, which has -fanalyzer")
  endif()
endblock()

# The native sources stay clean under the static analysers.
find_program(BLOCKLEAK_CLANG_TIDY NAMES clang-tidy clang-tidy-14)
find_program(BLOCKLEAK_CPPCHECK NAMES cppcheck)
file(GLOB lint_sources ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER lint_sources EXCLUDE REGEX "_windows\\.cpp$")
list(APPEND lint_sources ${CMAKE_CURRENT_SOURCE_DIR}/alloc_shim.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mtrace_start.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/signal_at_call.cpp ${CMAKE_CURRENT_SOURCE_DIR}/heap_variants.cpp)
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
    ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/alloc_shim.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mtrace_start.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/signal_at_call.cpp ${CMAKE_CURRENT_SOURCE_DIR}/heap_variants.cpp)
else()
  blockleak_skipped(lint.cppcheck "cppcheck is not installed")
endif()
set_tests_properties(lint.clang-tidy lint.cppcheck PROPERTIES LABELS lint)
