# Lists the skipped tests of the last run, wholly or in part, with their
# reasons, one line a test: CTest itself prints only that a test was
# skipped. CTest runs it after the tests (see tests/CMakeLists.txt). Each
# test's reason stays in REPORT_DIR from its last run, so only those newer
# than the stamp that the start of the last test run left there are this
# run's: a test that did not run then (another label, ctest -N) was no skip.
#   cmake -DREPORT_DIR=dir -P skip_report.cmake
file(GLOB all ${REPORT_DIR}/*.txt)
set(reports "")
foreach(report IN LISTS all)
  if(${report} IS_NEWER_THAN ${REPORT_DIR}/run.stamp)
    list(APPEND reports ${report})
  endif()
endforeach()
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
