# Makes the package of the build tree TREE with cpack, in OUT, emptied
# first so that it holds that one package: the package the install tests
# check and compare, made once for all of them.
#   cmake -DCPACK=cpack -DTREE=dir -DOUT=dir -P pack.cmake
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} --config ${TREE}/CPackConfig.cmake -B ${OUT} COMMAND_ERROR_IS_FATAL ANY)
