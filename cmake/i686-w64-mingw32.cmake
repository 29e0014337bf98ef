# Cross-builds the 32-bit Windows console exe with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(BLOCKLEAK_MINGW_TRIPLE i686-w64-mingw32)
set(BLOCKLEAK_POINTER_SIZE 4)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
