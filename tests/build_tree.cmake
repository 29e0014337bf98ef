# Configures the project from SOURCE_DIR and builds it: the native suite's
# way of building the program as users configure it. With PRESET alone,
# that preset in its own tree; with BINARY_DIR, into that tree, with the
# cache settings SETTINGS (NAME=VALUE, separated by |) on top of PRESET, if
# given. With COPY_FROM, SOURCE_DIR is first made a copy of that source
# tree, all of it but its build/ (the sources at another path).
if(COPY_FROM)
  file(REMOVE_RECURSE "${SOURCE_DIR}")
  file(GLOB entries LIST_DIRECTORIES true "${COPY_FROM}/*" "${COPY_FROM}/.*")
  list(FILTER entries EXCLUDE REGEX "/build$")
  file(COPY ${entries} DESTINATION "${SOURCE_DIR}")
endif()
string(REPLACE "|" ";" settings "${SETTINGS}")
list(TRANSFORM settings PREPEND "-D")
if(PRESET)
  set(source --preset ${PRESET})
else()
  set(source -S ${SOURCE_DIR})
endif()
if(BINARY_DIR)
  set(tree -B ${BINARY_DIR})
  set(build --build ${BINARY_DIR})
else()
  set(tree "")
  set(build --build --preset ${PRESET})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${source} ${tree} ${settings}
  WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} ${build} WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
