# Given to the project's configure by bench/stack_depth as
# CMAKE_PROJECT_INCLUDE: links stack_paint.cpp into the program, around
# main and the clear.
set(BLOCKLEAK_STACK_PAINT ${CMAKE_CURRENT_LIST_DIR}/stack_paint.cpp)
function(blockleak_paint_stack)
  target_sources(blockleak PRIVATE ${BLOCKLEAK_STACK_PAINT})
  target_link_options(blockleak PRIVATE -Wl,--wrap=main -Wl,--wrap=_Z17clear_stale_stackv)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL blockleak_paint_stack)
