# The Windows exes' tests, run under Wine.
# blockleak_windows_tests(ARCH TREE [BUILD_FIXTURE f]) registers the tests,
# named ARCH.* (windows-x86 or windows-x64), of the exe and the test helpers
# that the Windows build tree TREE holds; a native tree passes the fixture
# that cross-builds that tree first. Each tree has its Wine prefix, of its
# own architecture, in TREE/wine-prefix.
function(blockleak_windows_tests arch tree)
  cmake_parse_arguments(PARSE_ARGV 2 W "" "BUILD_FIXTURE" "")
  if(arch STREQUAL "windows-x64")
    # Debian keeps the 64-bit loader out of PATH.
    find_program(BLOCKLEAK_WINE64 NAMES wine64 HINTS /usr/lib/wine /usr/lib64/wine)
    set(wine ${BLOCKLEAK_WINE64})
    set(platform windows-x64)
    set(wine_arch win64)
    set(missing "Wine's 64-bit loader (wine64) is not installed")
  else()
    find_program(BLOCKLEAK_WINE NAMES wine)
    set(wine ${BLOCKLEAK_WINE})
    set(platform windows)
    set(wine_arch win32)
    set(missing "Wine is not installed")
  endif()
  find_program(BLOCKLEAK_WINESERVER NAMES wineserver HINTS /usr/lib/wine)
  blockleak_test(${arch}.exe_format test_windows_exe.py ${tree}/blockleak.exe ${platform}
    FIXTURES ${W_BUILD_FIXTURE} LABELS windows)
  if(NOT wine OR NOT BLOCKLEAK_WINESERVER)
    blockleak_skipped(${arch}.run "${missing}, so the ${arch} exe cannot be run" LABELS windows ${platform})
    return()
  endif()
  # Without winemenubuilder, which a new prefix starts and which makes menu
  # and MIME directories in $HOME; the server's directory goes in TMPDIR.
  set(wine_env WINEPREFIX=${tree}/wine-prefix WINEDEBUG=-all WINEARCH=${wine_arch}
    WINEDLLOVERRIDES=winemenubuilder.exe=d)

  # One first start of the prefix, before any test: first starts of one
  # prefix from parallel tests collide.
  set(prefix_script ${BLOCKLEAK_PYTHON} -B -S ${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.py ${wine} ${BLOCKLEAK_WINESERVER})
  add_test(NAME ${arch}.wine_prefix COMMAND ${prefix_script})
  add_test(NAME ${arch}.wine_stop COMMAND ${prefix_script} --stop)
  set_tests_properties(${arch}.wine_prefix PROPERTIES FIXTURES_SETUP ${arch}_wine_prefix)
  set_tests_properties(${arch}.wine_stop PROPERTIES FIXTURES_CLEANUP ${arch}_wine_prefix)
  set_tests_properties(${arch}.wine_prefix ${arch}.wine_stop PROPERTIES
    ENVIRONMENT "${wine_env}" TIMEOUT 300 LABELS "windows;${platform}")
  if(W_BUILD_FIXTURE)
    set_tests_properties(${arch}.wine_prefix PROPERTIES FIXTURES_REQUIRED ${W_BUILD_FIXTURE})
  endif()

  set(run EMULATOR ${wine} FIXTURES ${arch}_wine_prefix ${W_BUILD_FIXTURE}
    ENVIRONMENT ${wine_env} LABELS windows)
  blockleak_test(${arch}.output test_output.py ${tree}/blockleak.exe ${platform} ${run}
    ARGS --comspec-helper ${tree}/tests/with_comspec.exe)
  blockleak_test(${arch}.wait.terminal test_terminal.py ${tree}/blockleak.exe ${platform} ${run})
  blockleak_test(${arch}.heap_snapshot test_windows_heap.py ${tree}/blockleak.exe ${platform} ${run}
    ARGS --heap-snapshot ${tree}/tools/heap_snapshot/heap_snapshot.exe)
endfunction()

# The test helper that runs inside a Windows tree: with_comspec.exe starts
# the exe with COMSPEC set or unset.
function(blockleak_windows_test_helpers)
  add_executable(with_comspec with_comspec.cpp)
  target_link_options(with_comspec PRIVATE -static)
  # <windows.h> without the parts it does not use, and no debug information,
  # which no test reads: it compiles in half the time.
  target_compile_definitions(with_comspec PRIVATE WIN32_LEAN_AND_MEAN)
  target_compile_options(with_comspec PRIVATE -g0)
endfunction()
