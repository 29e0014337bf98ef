# The project's other native builds, each configured and built into a tree
# of its own by a setup test, then tested from here: the sanitizer build,
# the 32-bit program, and the known answer from every compiler and build
# type. The builds are small; CTest's parallel jobs build them side by side.
include(CheckCXXSourceCompiles)

# The asan preset, with the default compiler.
set(CMAKE_REQUIRED_FLAGS -fsanitize=address)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=address)
check_cxx_source_compiles("int main() { return 0; }" BLOCKLEAK_HAVE_ASAN)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(BLOCKLEAK_HAVE_ASAN)
  blockleak_preset_build(asan asan_exe)
  blockleak_test(detectors.asan test_asan.py ${PROJECT_SOURCE_DIR}/build/asan/blockleak posix
    BUILD_TYPE RelWithDebInfo FIXTURES asan_exe LABELS detectors)
  blockleak_test(posix.wait.asan test_sanitizer_runtimes.py ${PROJECT_SOURCE_DIR}/build/asan/blockleak posix
    BUILD_TYPE RelWithDebInfo FIXTURES asan_exe ARGS --tool asan-build)
  # The suppression check's LeakSanitizer rows on a program with its own runtime.
  blockleak_test(detectors.suppressions.asan test_suppressions.py ${PROJECT_SOURCE_DIR}/build/asan/blockleak posix
    BUILD_TYPE RelWithDebInfo FIXTURES asan_exe LABELS detectors ARGS --tool lsan)
  # The heap walk's refusal of a sanitizer build, once the trees are built
  # (Clang's where its tree is made below).
  blockleak_test(posix.heap_walk.sanitizers test_heap_walk.py $<TARGET_FILE:blockleak> posix
    BUILD_TYPE RelWithDebInfo FIXTURES asan_exe toolchain_clang-asan
    ARGS --tool sanitizers HeapWalk.test_sanitizer_builds)
else()
  blockleak_test(detectors.asan test_asan.py ${PROJECT_SOURCE_DIR}/build/asan/blockleak posix LABELS detectors
    SKIP "the compiler cannot build with AddressSanitizer (install its runtime, libasan)")
  blockleak_test(posix.wait.asan test_sanitizer_runtimes.py ${PROJECT_SOURCE_DIR}/build/asan/blockleak posix
    SKIP "the compiler cannot build with AddressSanitizer (install its runtime, libasan)")
  blockleak_test(detectors.suppressions.asan test_suppressions.py ${PROJECT_SOURCE_DIR}/build/asan/blockleak posix
    LABELS detectors SKIP "the compiler cannot build with AddressSanitizer (install its runtime, libasan)")
endif()

# The linux-x86 preset: the 32-bit program, its suite run from here. The
# probe builds the program itself with -m32: the 32-bit C library alone is
# not enough (<cerrno> needs the asm headers that gcc-multilib links in).
if(NOT DEFINED CACHE{BLOCKLEAK_HAVE_M32})
  get_target_property(sources blockleak SOURCES)
  list(TRANSFORM sources PREPEND ${PROJECT_SOURCE_DIR}/)
  try_compile(works ${CMAKE_BINARY_DIR}/m32_probe SOURCES ${sources}
    COMPILE_DEFINITIONS -m32 LINK_OPTIONS -m32 CXX_STANDARD 17 OUTPUT_VARIABLE output)
  string(REGEX MATCH "[^\n]*error[^\n]*" why "${output}")
  set(BLOCKLEAK_HAVE_M32 ${works} CACHE INTERNAL "the compiler builds the program with -m32")
  set(BLOCKLEAK_M32_ERROR "${why}" CACHE INTERNAL "why the compiler cannot build the program with -m32")
endif()
if(BLOCKLEAK_HAVE_M32)
  blockleak_preset_build(linux-x86 linux_x86_exe)
  set_tests_properties(linux-x86.build PROPERTIES LABELS "linux-x86;toolchains")
  set(x86_tree ${PROJECT_SOURCE_DIR}/build/linux-x86)
  set(x86_shim ${x86_tree}/tests/${CMAKE_SHARED_MODULE_PREFIX}alloc_shim${CMAKE_SHARED_MODULE_SUFFIX})
  set(x86_mtrace_start ${x86_tree}/tests/${CMAKE_SHARED_MODULE_PREFIX}mtrace_start${CMAKE_SHARED_MODULE_SUFFIX})
  set(x86_signal_at_call ${x86_tree}/tests/${CMAKE_SHARED_MODULE_PREFIX}signal_at_call${CMAKE_SHARED_MODULE_SUFFIX})
  blockleak_posix_tests(${x86_tree}/blockleak ${x86_shim} MTRACE_START ${x86_mtrace_start}
    SIGNAL_AT_CALL ${x86_signal_at_call}
    PREFIX linux-x86 DETECTORS linux-x86.detectors BUILD_TYPE RelWithDebInfo BITS 32
    FIXTURES linux_x86_exe LABELS linux-x86 toolchains)
else()
  blockleak_skipped(linux-x86 "the compiler cannot build the program with -m32 (install g++-multilib): ${BLOCKLEAK_M32_ERROR}"
    LABELS posix detectors linux-x86 toolchains)
endif()

# Every compiler and build type, each configured as a user would, with
# nothing but the compiler and the build type (and, once per compiler, the
# optimisation flags users add on top), and the sanitizer build with each
# compiler: all of them give the same two records.
# blockleak_toolchain_tree(NAME [PRESET p] SETTING...) builds the tree
# toolchains/NAME inside this one with the cache settings given, on top of
# preset p if given; fixture toolchain_NAME.
function(blockleak_toolchain_tree name)
  cmake_parse_arguments(PARSE_ARGV 1 B "" "PRESET" "")
  set(tree ${CMAKE_BINARY_DIR}/toolchains/${name})
  list(JOIN B_UNPARSED_ARGUMENTS "|" settings)
  add_test(NAME toolchains.${name}.build COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DBINARY_DIR=${tree} "-DSETTINGS=${settings}" -DPRESET=${B_PRESET}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/build_tree.cmake)
  set_tests_properties(toolchains.${name}.build PROPERTIES
    FIXTURES_SETUP toolchain_${name} TIMEOUT 600 LABELS toolchains)
endfunction()

# Sets the cache variable BLOCKLEAK_<compiler>_HAS_<SANITIZER>: whether the
# compiler at `path` links a program with -fsanitize=<sanitizer>.
function(blockleak_compiler_has_sanitizer compiler path sanitizer)
  string(TOUPPER "${sanitizer}" upper)
  set(variable BLOCKLEAK_${compiler}_HAS_${upper})
  if(DEFINED ${variable})
    return()
  endif()
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/${sanitizer}_probe_${compiler})
  file(WRITE ${probe}.cpp "int main() { return 0; }\n")
  execute_process(COMMAND ${path} -fsanitize=${sanitizer} ${probe}.cpp -o ${probe}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(works ON)
  else()
    set(works OFF)
  endif()
  set(${variable} ${works} CACHE INTERNAL "${path} links with -fsanitize=${sanitizer}")
endfunction()

# blockleak_sanitizer_tests(COMPILER PATH SANITIZER NAME TITLE RUNTIME [PRESET p] SETTING...):
# where the compiler at PATH links with -fsanitize=SANITIZER, the tree
# toolchains/COMPILER-NAME (as blockleak_toolchain_tree builds it) and its
# test toolchains.COMPILER-NAME.NAME, which test_asan.py runs as NAME;
# else that test, skipped with the package of the RUNTIME to install.
function(blockleak_sanitizer_tests compiler path sanitizer name title runtime)
  blockleak_compiler_has_sanitizer(${compiler} ${path} ${sanitizer})
  string(TOUPPER "${sanitizer}" upper)
  set(test toolchains.${compiler}-${name}.${name} test_asan.py
    ${CMAKE_BINARY_DIR}/toolchains/${compiler}-${name}/blockleak posix LABELS toolchains detectors
    ARGS --tool ${name})
  if(NOT BLOCKLEAK_${compiler}_HAS_${upper})
    blockleak_test(${test} SKIP "${path} cannot link with ${title} (install its runtime: ${runtime})")
  else()
    blockleak_toolchain_tree(${compiler}-${name} ${ARGN} CMAKE_CXX_COMPILER=${path} BUILD_TESTING=OFF)
    blockleak_test(${test} BUILD_TYPE RelWithDebInfo FIXTURES toolchain_${compiler}-${name})
  endif()
endfunction()

find_program(BLOCKLEAK_GXX NAMES g++)
find_program(BLOCKLEAK_CLANGXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
foreach(compiler IN ITEMS gcc clang)
  set(path ${BLOCKLEAK_GXX})
  set(compiler_name "GCC's C++ compiler (g++)")
  if(compiler STREQUAL "clang")
    set(path ${BLOCKLEAK_CLANGXX})
    set(compiler_name "Clang (clang++)")
  endif()
  if(NOT path)
    blockleak_skipped(toolchains.${compiler} "${compiler_name} is not installed"
      LABELS posix detectors toolchains)
    continue()
  endif()
  set(lean BUILD_TESTING=OFF)
  foreach(type IN ITEMS Debug Release RelWithDebInfo MinSizeRel)
    blockleak_toolchain_tree(${compiler}-${type} CMAKE_CXX_COMPILER=${path} CMAKE_BUILD_TYPE=${type} ${lean})
    set(tree ${CMAKE_BINARY_DIR}/toolchains/${compiler}-${type})
    blockleak_detector_tests(toolchains.${compiler}-${type} ${tree}/blockleak
      BUILD_TYPE ${type} FIXTURES toolchain_${compiler}-${type} LABELS toolchains)
  endforeach()
  # Unoptimised, the stack clear's frames lie where the optimised build's
  # do not: the layouts where the deep clear gives way.
  blockleak_test(toolchains.${compiler}-Debug.small_stack test_output.py
    ${CMAKE_BINARY_DIR}/toolchains/${compiler}-Debug/blockleak posix BUILD_TYPE Debug
    FIXTURES toolchain_${compiler}-Debug LABELS toolchains ARGS SmallStack.test_layouts_where_the_deep_clear_gives_way)

  # Unrolling, whole-program optimisation and more inlining, on top of a
  # build type that already optimises.
  blockleak_toolchain_tree(${compiler}-user-flags CMAKE_CXX_COMPILER=${path} CMAKE_BUILD_TYPE=Release
    "CMAKE_CXX_FLAGS=-O3 -flto -funroll-loops" ${lean})
  set(tree ${CMAKE_BINARY_DIR}/toolchains/${compiler}-user-flags)
  blockleak_detector_tests(toolchains.${compiler}-user-flags ${tree}/blockleak
    BUILD_TYPE Release FIXTURES toolchain_${compiler}-user-flags LABELS toolchains)

  # As the asan preset builds it, and LeakSanitizer alone, added to the
  # flags as users add it.
  blockleak_sanitizer_tests(${compiler} ${path} address asan AddressSanitizer
    "libasan for gcc, libclang-rt for clang" PRESET asan)
  blockleak_sanitizer_tests(${compiler} ${path} leak lsan LeakSanitizer
    "liblsan0 for gcc, libclang-rt for clang" CMAKE_CXX_FLAGS=-fsanitize=leak)
endforeach()
