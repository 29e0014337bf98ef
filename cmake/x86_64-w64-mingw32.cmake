# Cross-builds the 64-bit Windows console exe with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(BLOCKLEAK_MINGW_TRIPLE x86_64-w64-mingw32)
set(BLOCKLEAK_POINTER_SIZE 8)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
