# Builds the 32-bit x86 Linux program, an i386 ELF, on a 64-bit x86 Linux
# host with the host's compiler and its 32-bit libraries (g++-multilib). The
# host runs the result itself, so this is no cross build and the native
# suite applies to it unchanged; everything built here, the tests' preloaded
# shim included, is 32-bit, or the dynamic loader would not load the shim
# into the program.
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
