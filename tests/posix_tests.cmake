# The native build's tests, run against the program as built here.
set(exe $<TARGET_FILE:blockleak>)

blockleak_test(posix.output test_output.py ${exe} posix)
blockleak_test(posix.wait.input test_input.py ${exe} posix)
blockleak_test(posix.wait.terminal test_terminal.py ${exe} posix)
