# Configures and builds one of the project's presets (-DPRESET=name) from
# the source tree (-DSOURCE_DIR=dir): the native suite's way of testing the
# other builds as well.
foreach(step IN ITEMS "--preset;${PRESET}" "--build;--preset;${PRESET}")
  execute_process(COMMAND ${CMAKE_COMMAND} ${step}
    WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
