# What both mingw-w64 toolchain files share: the cross compiler named by
# BLOCKLEAK_MINGW_TRIPLE, and its own libraries and headers only. The tests
# find Wine themselves (tests/windows_tests.cmake).
set(CMAKE_SYSTEM_NAME Windows)

# A compiler given with -DCMAKE_CXX_COMPILER would be overridden here on the
# first configure, and given again it makes CMake start the tree afresh
# without this file: a native program in a Windows tree. Stop instead.
if(DEFINED CACHE{CMAKE_CXX_COMPILER})
  get_filename_component(blockleak_given_compiler "$CACHE{CMAKE_CXX_COMPILER}" NAME)
  if(NOT blockleak_given_compiler MATCHES "^${BLOCKLEAK_MINGW_TRIPLE}-")
    message(FATAL_ERROR "This Windows build uses the mingw-w64 cross compiler "
      "${BLOCKLEAK_MINGW_TRIPLE}-g++, not CMAKE_CXX_COMPILER=$CACHE{CMAKE_CXX_COMPILER}: remove the "
      "build tree and configure it again without CMAKE_CXX_COMPILER")
  endif()
endif()
set(CMAKE_CXX_COMPILER ${BLOCKLEAK_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${BLOCKLEAK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BLOCKLEAK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
