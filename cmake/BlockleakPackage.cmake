# The packages cpack makes: from a Linux tree a Debian package of the whole
# install; from the 32-bit Windows tree the ZIP that Windows users download,
# with both exes (the 64-bit one from the windows-x64 tree, which must be
# built first), the judge, the known answer and the documents.
set(CPACK_PACKAGE_NAME blockleak)
set(CPACK_PACKAGE_VENDOR blockleak)
set(CPACK_PACKAGE_CONTACT ${BLOCKLEAK_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${BLOCKLEAK_SUMMARY})
set(CPACK_PACKAGE_DESCRIPTION "blockleak takes twenty blocks from the heap and never gives them back,
ten of 200 bytes and ten of 5000 bytes, prints where each one lies, then
waits for a key. A leak detector that reports anything else as the
program's own, or its setup, is wrong. blockleak-verdict judges a tool's
report of a run.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/build/packages)
set(CPACK_STRIP_FILES OFF)  # the reports name files, lines and functions from the symbols
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(BLOCKLEAK_WINDOWS_X64_TREE ${PROJECT_SOURCE_DIR}/build/windows-x64 CACHE PATH
      "The windows-x64 tree whose exe the ZIP takes beside this tree's")
    set(CPACK_PACKAGE_FILE_NAME blockleak-${PROJECT_VERSION}-windows)
    set(CPACK_INSTALL_CMAKE_PROJECTS
      ${CMAKE_BINARY_DIR} blockleak program /x86
      ${BLOCKLEAK_WINDOWS_X64_TREE} blockleak program /x64
      ${CMAKE_BINARY_DIR} blockleak tools /
      ${CMAKE_BINARY_DIR} blockleak data /
      ${CMAKE_BINARY_DIR} blockleak docs /)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS libc6)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, valgrind")
  # The whole install, and lintian's overrides, which only the package has.
  set(CPACK_INSTALL_CMAKE_PROJECTS "")
  foreach(component IN ITEMS program tools data docs cmake debian)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CMAKE_BINARY_DIR} blockleak ${component} /)
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/debian/lintian-overrides CONTENT
"# The reports name files, lines and functions from the program's symbols
# and debug information: it is not stripped on purpose.
blockleak: unstripped-binary-or-object [usr/bin/blockleak]
")
  install(FILES ${CMAKE_BINARY_DIR}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME blockleak COMPONENT debian EXCLUDE_FROM_ALL)
endif()
# Every date in the packages is the last commit's (SOURCE_DATE_EPOCH, unless
# the environment sets one), asked of git as cpack starts, so that two trees
# of one commit make the same bytes.
find_program(BLOCKLEAK_GIT git)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/CPackDate.cmake @ONLY CONTENT [=[
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND EXISTS "@BLOCKLEAK_GIT@")
  execute_process(COMMAND "@BLOCKLEAK_GIT@" -C "@PROJECT_SOURCE_DIR@" log -1 --format=%ct
    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND date MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${date})
  endif()
endif()
]=])
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackDate.cmake)
include(CPack)
