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
else()
  blockleak_test(detectors.asan test_asan.py ${PROJECT_SOURCE_DIR}/build/asan/blockleak posix LABELS detectors
    SKIP "the compiler cannot build with AddressSanitizer (install its runtime, libasan)")
  blockleak_test(posix.wait.asan test_sanitizer_runtimes.py ${PROJECT_SOURCE_DIR}/build/asan/blockleak posix
    SKIP "the compiler cannot build with AddressSanitizer (install its runtime, libasan)")
endif()

# The linux-x86 preset: the 32-bit program, its suite run from here.
set(CMAKE_REQUIRED_FLAGS -m32)
set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
check_cxx_source_compiles("#include <cstdio>\n#include <termios.h>\nint main() { return std::puts(\"\"); }"
  BLOCKLEAK_HAVE_M32)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(BLOCKLEAK_HAVE_M32)
  blockleak_preset_build(linux-x86 linux_x86_exe)
  set_tests_properties(linux-x86.build PROPERTIES LABELS "linux-x86;toolchains")
  set(x86_tree ${PROJECT_SOURCE_DIR}/build/linux-x86)
  set(x86_shim ${x86_tree}/tests/${CMAKE_SHARED_MODULE_PREFIX}alloc_shim${CMAKE_SHARED_MODULE_SUFFIX})
  set(x86_mtrace_start ${x86_tree}/tests/${CMAKE_SHARED_MODULE_PREFIX}mtrace_start${CMAKE_SHARED_MODULE_SUFFIX})
  blockleak_posix_tests(${x86_tree}/blockleak ${x86_shim} MTRACE_START ${x86_mtrace_start}
    PREFIX linux-x86 DETECTORS linux-x86.detectors BUILD_TYPE RelWithDebInfo BITS 32
    FIXTURES linux_x86_exe LABELS linux-x86 toolchains)
else()
  blockleak_skipped(linux-x86 "the compiler cannot build 32-bit programs (install g++-multilib)"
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

  # Unrolling, whole-program optimisation and more inlining, on top of a
  # build type that already optimises.
  blockleak_toolchain_tree(${compiler}-user-flags CMAKE_CXX_COMPILER=${path} CMAKE_BUILD_TYPE=Release
    "CMAKE_CXX_FLAGS=-O3 -flto -funroll-loops" ${lean})
  set(tree ${CMAKE_BINARY_DIR}/toolchains/${compiler}-user-flags)
  blockleak_detector_tests(toolchains.${compiler}-user-flags ${tree}/blockleak
    BUILD_TYPE Release FIXTURES toolchain_${compiler}-user-flags LABELS toolchains)

  # As the asan preset builds it, where the compiler has the sanitizer's runtime.
  blockleak_compiler_has_sanitizer(${compiler} ${path} address)
  set(asan_test toolchains.${compiler}-asan.asan test_asan.py
    ${CMAKE_BINARY_DIR}/toolchains/${compiler}-asan/blockleak posix LABELS toolchains)
  if(NOT BLOCKLEAK_${compiler}_HAS_ADDRESS)
    blockleak_test(${asan_test}
      SKIP "${path} cannot link with AddressSanitizer (install its runtime: libasan for gcc, libclang-rt for clang)")
  else()
    blockleak_toolchain_tree(${compiler}-asan PRESET asan CMAKE_CXX_COMPILER=${path} ${lean})
    blockleak_test(${asan_test} BUILD_TYPE RelWithDebInfo FIXTURES toolchain_${compiler}-asan)
  endif()

  # LeakSanitizer alone, added to the flags as users add it.
  blockleak_compiler_has_sanitizer(${compiler} ${path} leak)
  set(lsan_test toolchains.${compiler}-lsan.lsan test_asan.py
    ${CMAKE_BINARY_DIR}/toolchains/${compiler}-lsan/blockleak posix LABELS toolchains detectors ARGS --tool lsan)
  if(NOT BLOCKLEAK_${compiler}_HAS_LEAK)
    blockleak_test(${lsan_test}
      SKIP "${path} cannot link with LeakSanitizer (install its runtime: liblsan0 for gcc, libclang-rt for clang)")
  else()
    blockleak_toolchain_tree(${compiler}-lsan CMAKE_CXX_COMPILER=${path} CMAKE_CXX_FLAGS=-fsanitize=leak ${lean})
    blockleak_test(${lsan_test} BUILD_TYPE RelWithDebInfo FIXTURES toolchain_${compiler}-lsan)
  endif()
endforeach()
