# The Windows exe's tests, run under Wine.
# blockleak_windows_tests(EXE COMSPEC_HELPER helper.exe [BUILD_FIXTURE f])
# registers them against EXE; a native tree passes the fixture that
# cross-builds the exe (and the helper) first.
function(blockleak_windows_tests exe)
  cmake_parse_arguments(PARSE_ARGV 1 W "" "BUILD_FIXTURE;COMSPEC_HELPER" "")
  find_program(BLOCKLEAK_WINE_FOR_TESTS NAMES wine)
  if(NOT BLOCKLEAK_WINE_FOR_TESTS)
    blockleak_skipped(windows "Wine is not installed, so the Windows exe cannot be run")
    return()
  endif()
  set(prefix ${CMAKE_BINARY_DIR}/wine-prefix)
  set(wine_env WINEPREFIX=${prefix} WINEDEBUG=-all WINEARCH=win32)

  # One first start of the prefix, before any test: first starts of one
  # prefix from parallel tests collide.
  add_test(NAME windows.wine_prefix
    COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.py ${BLOCKLEAK_WINE_FOR_TESTS})
  add_test(NAME windows.wine_stop
    COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.py ${BLOCKLEAK_WINE_FOR_TESTS} --stop)
  set_tests_properties(windows.wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix)
  set_tests_properties(windows.wine_stop PROPERTIES FIXTURES_CLEANUP wine_prefix)
  set_tests_properties(windows.wine_prefix windows.wine_stop PROPERTIES
    ENVIRONMENT "${wine_env}" TIMEOUT 300 LABELS windows)

  set(fixtures wine_prefix ${W_BUILD_FIXTURE})
  blockleak_test(windows.exe_format test_windows_exe.py ${exe} windows FIXTURES ${W_BUILD_FIXTURE})
  blockleak_test(windows.output test_output.py ${exe} windows EMULATOR ${BLOCKLEAK_WINE_FOR_TESTS}
    FIXTURES ${fixtures} ENVIRONMENT ${wine_env} ARGS --comspec-helper ${W_COMSPEC_HELPER})
  blockleak_test(windows.wait.terminal test_terminal.py ${exe} windows EMULATOR ${BLOCKLEAK_WINE_FOR_TESTS}
    FIXTURES ${fixtures} ENVIRONMENT ${wine_env})
endfunction()
