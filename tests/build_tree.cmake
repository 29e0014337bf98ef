# Configures the project from SOURCE_DIR into a tree of its own, BINARY_DIR,
# with the cache settings SETTINGS (NAME=VALUE, separated by |) on top of
# preset PRESET, if given, and builds it: the native suite's way of building
# the program as users configure it.
string(REPLACE "|" ";" settings "${SETTINGS}")
list(TRANSFORM settings PREPEND "-D")
if(PRESET)
  set(source --preset ${PRESET})
else()
  set(source -S ${SOURCE_DIR})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${source} -B ${BINARY_DIR} ${settings}
  WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} COMMAND_ERROR_IS_FATAL ANY)
