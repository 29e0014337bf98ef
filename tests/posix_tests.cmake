# The native build's tests, run against the program as built here.
set(exe $<TARGET_FILE:blockleak>)

blockleak_test(posix.output test_output.py ${exe} posix)
blockleak_test(posix.wait.input test_input.py ${exe} posix)
blockleak_test(posix.wait.terminal test_terminal.py ${exe} posix)

add_library(alloc_shim MODULE alloc_shim.cpp)
target_compile_options(alloc_shim PRIVATE -Wall -Wextra -Wpedantic)
set(shim $<TARGET_FILE:alloc_shim>)
blockleak_test(posix.allocations test_allocations.py ${exe} posix ARGS --shim ${shim})
