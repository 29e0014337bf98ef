# Builds the 32-bit x86 Linux program, an i386 ELF, on a 64-bit x86 Linux
# host with the host's compiler and its 32-bit libraries (g++-multilib). The
# host runs the result itself, so this is no cross build and the native
# suite applies to it unchanged; everything built here, the tests' preloaded
# shim included, is 32-bit, or the dynamic loader would not load the shim
# into the program.
#
# -m32 goes with the compiler itself, on every compile and link command,
# whichever compiler is found or given: flags in CMAKE_<LANG>_FLAGS_INIT
# would be replaced by any CMAKE_CXX_FLAGS or CMAKE_EXE_LINKER_FLAGS the user
# gives, which then either fail to link or build a 64-bit program.
set(CMAKE_C_COMPILER_ARG1 -m32)
set(CMAKE_CXX_COMPILER_ARG1 -m32)
set(BLOCKLEAK_POINTER_SIZE 4)
