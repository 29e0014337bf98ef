# What both mingw-w64 toolchain files share: the cross compiler named by
# BLOCKLEAK_MINGW_TRIPLE, and its own libraries and headers only. The tests
# find Wine themselves (tests/windows_tests.cmake).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_CXX_COMPILER ${BLOCKLEAK_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${BLOCKLEAK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BLOCKLEAK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
