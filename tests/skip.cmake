# A test that cannot run here: says why (the test is marked skipped on the
# "SKIPPED:" line) and keeps the reason for the skip report.
#   cmake -DNAME=test -DREASON=why -DREPORT_DIR=dir -P skip.cmake
file(WRITE ${REPORT_DIR}/${NAME}.txt "${REASON}\n")
message("SKIPPED: ${REASON}")
