# Everything that differs between the platforms' builds of blockleak.

# A toolchain file for one word size names it, so that a tree whose compiler
# builds for another (flags that undo -m32, say) stops here rather than
# build a program of the wrong size under the right name.
if(DEFINED BLOCKLEAK_POINTER_SIZE AND NOT CMAKE_SIZEOF_VOID_P EQUAL BLOCKLEAK_POINTER_SIZE)
  math(EXPR expected_bits "8 * ${BLOCKLEAK_POINTER_SIZE}")
  math(EXPR built_bits "8 * ${CMAKE_SIZEOF_VOID_P}")
  message(FATAL_ERROR "${CMAKE_TOOLCHAIN_FILE} builds a ${expected_bits}-bit program, but "
    "${CMAKE_CXX_COMPILER} with the flags given here builds ${built_bits}-bit code (pointers of "
    "${CMAKE_SIZEOF_VOID_P} bytes); leave out the flags that choose the word size")
endif()

# A tree that CMake started afresh without its toolchain file (it does so
# when a configure names another compiler than the cached one) would build
# a native program with the Windows compiler.
get_filename_component(blockleak_compiler_name "${CMAKE_CXX_COMPILER}" NAME)
if(NOT WIN32 AND blockleak_compiler_name MATCHES "-w64-mingw32-")
  message(FATAL_ERROR "CMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} is a mingw-w64 cross compiler, "
    "but this tree is not a Windows one: CMake dropped its cache, toolchain file included, when "
    "the compiler changed. Remove the build tree and configure it again with its preset "
    "(windows-x86 or windows-x64), without CMAKE_CXX_COMPILER or with one of the preset's triple")
endif()

if(WIN32)
  set(BLOCKLEAK_PLATFORM_SOURCES src/platform_windows.cpp)
else()
  set(BLOCKLEAK_PLATFORM_SOURCES src/prepare_process_posix.cpp src/wait_for_key_posix.cpp
    src/wait_signals_posix.cpp src/cbreak_mode_posix.cpp src/stack_room_posix.cpp)
endif()

# No link time in the header of any exe or DLL, so that two builds of the
# same sources are the same bytes.
if(MINGW)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

function(blockleak_configure_target target)
  # run_iteration sits in a file of its own so that it stays a frame of its
  # own in every leak report; link-time optimisation could inline it.
  set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION OFF)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    # The C runtime linked in, so the exe needs no DLL beyond the system's.
    set_property(TARGET ${target} PROPERTY MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
      # Keeps every frame, run_iteration's among them, in the stacks that
      # frame-pointer unwinders (the sanitizers') print.
      -fno-omit-frame-pointer
      # The program throws nothing and catches nothing. Without this, code
      # a compiler emits for noexcept calls (Clang's, for one) refers to
      # libstdc++'s exception support, and loading libstdc++ puts its
      # start-up pool on the heap beside the program's blocks.
      -fno-exceptions)
    # Debug information that names the source tree /proc/self/cwd (and the
    # build tree its build/) wherever they lie: trees of the same sources
    # build the same bytes, and a tool that shows the sources (gdb,
    # callgrind_annotate) finds them when started from the source tree. An
    # absolute path keeps Clang naming files from the source tree
    # (src/run_iteration.cpp). GCC and Clang both take the build tree's map
    # first where it lies inside the source tree. __FILE__ is the path from
    # the source tree, as the tools that record it (dmalloc.h) print it.
    target_compile_options(${target} PRIVATE
      "-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=/proc/self/cwd"
      "-fdebug-prefix-map=${CMAKE_BINARY_DIR}=/proc/self/cwd/build"
      "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang writes DWARF 5 by default, parts of which valgrind cannot read
    # (it then gives up before running the program). Version 4 is read by
    # every detector; this sets the version only, never turns debug
    # information on.
    target_compile_options(${target} PRIVATE -fdebug-default-version=4)
  endif()

  if(MINGW)
    # libstdc++'s headers switch printf to mingw-w64's own formatter, whose
    # %p is not the C runtime's. Taking <stdio.h> first, with that switch
    # off, leaves printf the C runtime's own.
    target_compile_options(${target} PRIVATE -D__USE_MINGW_ANSI_STDIO=0 "SHELL:-include stdio.h")
    # An exe that needs no DLL beyond the system's.
    target_link_options(${target} PRIVATE -static)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # The program uses nothing of libstdc++; not loading it keeps its
    # start-up allocation off the heap that detectors inspect.
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  endif()

  if(BLOCKLEAK_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fsanitize=address)
    target_link_options(${target} PRIVATE -fsanitize=address)
  elseif(NOT BLOCKLEAK_SANITIZE STREQUAL "")
    message(FATAL_ERROR "BLOCKLEAK_SANITIZE must be empty or address, not '${BLOCKLEAK_SANITIZE}'")
  endif()
endfunction()
