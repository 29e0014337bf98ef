# What `cmake --install` puts where, under the GNU install directories: the
# program; each tool of tools/ (the judge and the others) with the modules
# they import, a command on PATH for each one; the known answer as data;
# the man pages and the documents; the CMake package that finds them all.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BLOCKLEAK_SUMMARY "known-answer subject for leak detectors")
set(BLOCKLEAK_MAINTAINER "blockleak's developers <blockleak@example.org>" CACHE STRING
  "Who maintains the packages, with an address (Debian's Maintainer)")
set(BLOCKLEAK_RELEASE_DATE "Tue, 05 Jan 2027 00:00:00 +0000")  # of this version, in the changelog
set(BLOCKLEAK_DATA_DESTINATION ${CMAKE_INSTALL_DATADIR}/blockleak)
set(BLOCKLEAK_TOOLS_DESTINATION ${BLOCKLEAK_DATA_DESTINATION}/tools)
set(BLOCKLEAK_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/blockleak)

install(TARGETS blockleak EXPORT blockleakTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)

# A file of tools/ that starts with #! is a user's tool, a command of its
# own, blockleak-NAME (underscores made dashes); the rest are the modules
# they import, installed beside them. On POSIX the command is a relative
# link, so a prefix can be moved and Python still finds the modules beside
# the link's target. The list is read again whenever a tool is added.
file(GLOB blockleak_tool_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*)
set(BLOCKLEAK_COMMANDS "")
foreach(file IN LISTS blockleak_tool_files)
  get_filename_component(name ${file} NAME)
  if(IS_DIRECTORY ${file} OR name MATCHES "^\\.|\\.pyc$")
    continue()
  endif()
  file(READ ${file} start LIMIT 2)
  if(NOT start MATCHES "^#!")
    install(FILES ${file} DESTINATION ${BLOCKLEAK_TOOLS_DESTINATION} COMPONENT tools)
    continue()
  endif()
  install(PROGRAMS ${file} DESTINATION ${BLOCKLEAK_TOOLS_DESTINATION} COMPONENT tools)
  get_filename_component(stem ${file} NAME_WLE)
  string(REPLACE "_" "-" command "blockleak-${stem}")
  list(APPEND BLOCKLEAK_COMMANDS ${command})
  if(NOT WIN32)
    file(RELATIVE_PATH target /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${BLOCKLEAK_TOOLS_DESTINATION}/${name})
    if(IS_ABSOLUTE ${BLOCKLEAK_TOOLS_DESTINATION})
      set(target ${BLOCKLEAK_TOOLS_DESTINATION}/${name})
    endif()
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/commands)
    file(CREATE_LINK ${target} ${CMAKE_BINARY_DIR}/commands/${command} SYMBOLIC)
    install(FILES ${CMAKE_BINARY_DIR}/commands/${command} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# The known answer, as a script reads it: the sizes and counts from the
# source, and the two sites as this build names them, with the lines
# looked up in the source (a build without debug information names the
# functions only).
function(blockleak_source_line out file pattern)
  file(READ ${PROJECT_SOURCE_DIR}/${file} text)
  string(REGEX MATCH "^(.*\n)?[^\n]*${pattern}" before "${text}")
  if(NOT before OR NOT CMAKE_MATCH_0)
    message(FATAL_ERROR "${file} has no line matching ${pattern}")
  endif()
  string(REGEX REPLACE "[^\n]" "" newlines "${before}")
  string(LENGTH "${newlines}" count)
  math(EXPR line "${count} + 1")
  set(${out} ${line} PARENT_SCOPE)
endfunction()
function(blockleak_source_number out file pattern)
  file(READ ${PROJECT_SOURCE_DIR}/${file} text)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${file} has nothing matching ${pattern}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
blockleak_source_line(small_line src/run_iteration.cpp "small_block = (std::)?malloc")
blockleak_source_line(large_line src/run_iteration.cpp "large_block = (std::)?malloc")
blockleak_source_line(call_line src/main.cpp " run_iteration\\(\\);")
blockleak_source_number(small_size src/run_iteration.cpp "small_size = ([0-9]+);")
blockleak_source_number(large_size src/run_iteration.cpp "large_size = ([0-9]+);")
blockleak_source_number(iterations src/main.cpp "iteration < ([0-9]+);")
math(EXPR small_bytes "${iterations} * ${small_size}")
math(EXPR large_bytes "${iterations} * ${large_size}")
math(EXPR total_bytes "${small_bytes} + ${large_bytes}")
math(EXPR total_blocks "2 * ${iterations}")
math(EXPR allocations "3 * ${iterations}")
set(lines_known "$<NOT:$<CONFIG:Release,MinSizeRel>>")
macro(blockleak_site out file line function)
  set(${out} "{\"file\": $<IF:${lines_known},\"${file}\",null>, \"line\": $<IF:${lines_known},${line},null>, \"function\": \"${function}\"}")
endmacro()
blockleak_site(small_site run_iteration.cpp ${small_line} run_iteration)
blockleak_site(large_site run_iteration.cpp ${large_line} run_iteration)
blockleak_site(caller main.cpp ${call_line} main)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/known-answer.json CONTENT "{
  \"program\": \"blockleak\",
  \"version\": \"${PROJECT_VERSION}\",
  \"lost\": {\"bytes\": ${total_bytes}, \"blocks\": ${total_blocks}},
  \"groups\": [
    {\"size\": ${small_size}, \"blocks\": ${iterations}, \"bytes\": ${small_bytes}, \"site\": ${small_site}, \"caller\": ${caller}},
    {\"size\": ${large_size}, \"blocks\": ${iterations}, \"bytes\": ${large_bytes}, \"site\": ${large_site}, \"caller\": ${caller}}
  ],
  \"possibly_lost\": {\"bytes\": 0, \"blocks\": 0},
  \"indirectly_lost\": {\"bytes\": 0, \"blocks\": 0},
  \"program_allocations\": ${allocations},
  \"program_frees\": ${iterations},
  \"lines\": ${iterations},
  \"addresses_per_line\": 3
}
")
install(FILES ${CMAKE_BINARY_DIR}/known-answer.json DESTINATION ${BLOCKLEAK_DATA_DESTINATION} COMPONENT data)

# On POSIX the man pages go in compressed, as man reads them and Debian
# wants them, and the licence is the document `copyright`, in Debian's
# form, with the changelog beside it; on Windows the licence and a
# readme.txt lie at the top of the ZIP.
set(BLOCKLEAK_MAN_PAGES blockleak.1 blockleak-verdict.1 blockleak-check-suppressions.1 blockleak-heap-walk.1)
if(WIN32)
  list(TRANSFORM BLOCKLEAK_MAN_PAGES PREPEND docs/man/ OUTPUT_VARIABLE man_pages)
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT docs)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT docs)
  install(FILES docs/windows-readme.txt DESTINATION . RENAME readme.txt COMPONENT docs)
else()
  find_program(BLOCKLEAK_GZIP gzip REQUIRED)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
  file(READ LICENSE licence)
  string(REGEX REPLACE "\n$" "" licence "${licence}")
  string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")  # a paragraph break, as Debian writes it
  string(REGEX REPLACE "\n" "\n " licence " ${licence}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/debian/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: blockleak

Files: *
Copyright: 2027 blockleak's developers
License: Expat
@licence@
")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog @ONLY CONTENT
"blockleak (@PROJECT_VERSION@) unstable; urgency=medium

  * First release: the program, its judge and its heap walk.

 -- @BLOCKLEAK_MAINTAINER@  @BLOCKLEAK_RELEASE_DATE@
")
  set(compressed "")
  foreach(source IN ITEMS ${BLOCKLEAK_MAN_PAGES} changelog)
    if(source STREQUAL "changelog")
      set(input ${CMAKE_BINARY_DIR}/debian/changelog)
    else()
      set(input ${PROJECT_SOURCE_DIR}/docs/man/${source})
    endif()
    set(output ${CMAKE_BINARY_DIR}/compressed/${source}.gz)
    add_custom_command(OUTPUT ${output} DEPENDS ${input}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/compressed
      COMMAND ${CMAKE_COMMAND} -E copy ${input} ${CMAKE_BINARY_DIR}/compressed/${source}
      COMMAND ${BLOCKLEAK_GZIP} -9nf ${CMAKE_BINARY_DIR}/compressed/${source} VERBATIM)
    list(APPEND compressed ${output})
  endforeach()
  add_custom_target(blockleak_compressed_docs ALL DEPENDS ${compressed})
  list(TRANSFORM BLOCKLEAK_MAN_PAGES PREPEND ${CMAKE_BINARY_DIR}/compressed/ OUTPUT_VARIABLE man_pages)
  list(TRANSFORM man_pages APPEND .gz)
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT docs)
  install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/compressed/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
endif()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT docs
  FILES_MATCHING PATTERN "*.md" PATTERN "*.svg" PATTERN "*.txt" PATTERN man EXCLUDE)
# The plain C program the documents measure the program against, so that
# their links to it resolve where they are installed.
install(FILES bench/plain.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench COMPONENT docs)

# The CMake package: find_package(blockleak CONFIG) gives blockleak::blockleak
# (the program), blockleak::verdict (the judge) and blockleak_add_leak_test.
install(EXPORT blockleakTargets NAMESPACE blockleak:: DESTINATION ${BLOCKLEAK_CMAKE_DESTINATION} COMPONENT cmake)
if(WIN32)
  set(BLOCKLEAK_VERDICT_PATH ${BLOCKLEAK_TOOLS_DESTINATION}/verdict.py)
else()
  set(BLOCKLEAK_VERDICT_PATH ${CMAKE_INSTALL_BINDIR}/blockleak-verdict)
endif()
set(BLOCKLEAK_KNOWN_ANSWER_PATH ${BLOCKLEAK_DATA_DESTINATION}/known-answer.json)
set(BLOCKLEAK_LINES ${iterations})
# The tool command's placeholders stay as they are in the package.
set(BLOCKLEAK @BLOCKLEAK@)
set(REPORT @REPORT@)
configure_package_config_file(cmake/blockleakConfig.cmake.in ${CMAKE_BINARY_DIR}/blockleakConfig.cmake
  INSTALL_DESTINATION ${BLOCKLEAK_CMAKE_DESTINATION}
  PATH_VARS BLOCKLEAK_VERDICT_PATH BLOCKLEAK_KNOWN_ANSWER_PATH)
unset(BLOCKLEAK)
unset(REPORT)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/blockleakConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/blockleakConfig.cmake ${CMAKE_BINARY_DIR}/blockleakConfigVersion.cmake
  cmake/blockleakLeakTest.cmake DESTINATION ${BLOCKLEAK_CMAKE_DESTINATION} COMPONENT cmake)

# pkg-config's view of the same, for projects not on CMake: the program,
# the judge and the known answer, as variables (`pkg-config --variable=verdict
# blockleak`). The prefix is found from the file's own place, so that a
# prefix given at install time, or moved, still holds.
if(NOT WIN32)
  set(BLOCKLEAK_PKGCONFIG_DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig)  # nothing in it is of one architecture
  file(RELATIVE_PATH BLOCKLEAK_PKGCONFIG_PREFIX /prefix/${BLOCKLEAK_PKGCONFIG_DESTINATION} /prefix)
  string(REGEX REPLACE "/$" "" BLOCKLEAK_PKGCONFIG_PREFIX ${BLOCKLEAK_PKGCONFIG_PREFIX})
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/blockleak.pc @ONLY CONTENT [=[
prefix=${pcfiledir}/@BLOCKLEAK_PKGCONFIG_PREFIX@
bindir=${prefix}/@CMAKE_INSTALL_BINDIR@
datadir=${prefix}/@CMAKE_INSTALL_DATADIR@
program=${bindir}/blockleak
verdict=${bindir}/blockleak-verdict
known_answer=${datadir}/blockleak/known-answer.json

Name: blockleak
Description: @BLOCKLEAK_SUMMARY@
Version: @PROJECT_VERSION@
]=])
  install(FILES ${CMAKE_BINARY_DIR}/blockleak.pc DESTINATION ${BLOCKLEAK_PKGCONFIG_DESTINATION} COMPONENT cmake)
endif()
