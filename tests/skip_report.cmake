# Lists every test of the last run that was skipped, wholly or in part,
# with its reasons, one line a test: CTest itself prints only that a test
# was skipped. CTest runs it after the tests (see tests/CMakeLists.txt).
#   cmake -DREPORT_DIR=dir -P skip_report.cmake
file(GLOB reports ${REPORT_DIR}/*.txt)
if(NOT reports)
  message("No test was skipped.")
  return()
endif()
list(LENGTH reports count)
message("${count} test(s) skipped:")
foreach(report IN LISTS reports)
  get_filename_component(name ${report} NAME_WLE)
  file(READ ${report} reason)
  string(STRIP "${reason}" reason)
  message("  ${name}: ${reason}")
endforeach()
