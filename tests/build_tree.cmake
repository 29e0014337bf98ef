# Configures the project from SOURCE_DIR into a tree of its own, BINARY_DIR,
# with the cache settings SETTINGS (NAME=VALUE, separated by |), and builds
# it: the native suite's way of building the program as users configure it.
string(REPLACE "|" ";" settings "${SETTINGS}")
list(TRANSFORM settings PREPEND "-D")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} ${settings}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} COMMAND_ERROR_IS_FATAL ANY)
