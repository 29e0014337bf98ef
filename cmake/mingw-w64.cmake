# What both mingw-w64 toolchain files share: the cross compiler named by
# BLOCKLEAK_MINGW_TRIPLE, and its own libraries and headers only. The tests
# find Wine themselves (tests/windows_tests.cmake).
set(CMAKE_SYSTEM_NAME Windows)

# A compiler given with -DCMAKE_CXX_COMPILER is kept when it builds for
# this triple (the -posix and -win32 variants of its g++, say): replaced
# here, CMake would take the next configure's -D for a change of compiler
# and start the tree afresh without this file, a native program in a
# Windows tree. A compiler of another target stops the configure.
if(DEFINED CACHE{CMAKE_CXX_COMPILER})
  get_filename_component(blockleak_given_compiler "$CACHE{CMAKE_CXX_COMPILER}" NAME)
  if(NOT blockleak_given_compiler MATCHES "^${BLOCKLEAK_MINGW_TRIPLE}-")
    message(FATAL_ERROR "This Windows build uses a mingw-w64 cross compiler for "
      "${BLOCKLEAK_MINGW_TRIPLE} (${BLOCKLEAK_MINGW_TRIPLE}-g++ or a variant of it), not "
      "CMAKE_CXX_COMPILER=$CACHE{CMAKE_CXX_COMPILER}: remove the build tree and configure it again "
      "without CMAKE_CXX_COMPILER or with one of ${BLOCKLEAK_MINGW_TRIPLE}")
  endif()
else()
  set(CMAKE_CXX_COMPILER ${BLOCKLEAK_MINGW_TRIPLE}-g++)
endif()
set(CMAKE_RC_COMPILER ${BLOCKLEAK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BLOCKLEAK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
