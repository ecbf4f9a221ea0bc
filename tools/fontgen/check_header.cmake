# Runs fontgen into OUT_DIR and fails if its header differs from the committed one (COMMITTED).
# Usage: cmake -DFONTGEN=... -DCOMMITTED=... -DOUT_DIR=... -P check_header.cmake
foreach(var FONTGEN COMMITTED OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_header.cmake: ${var} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(COMMAND ${FONTGEN} --out-header ${OUT_DIR}/font.h --out-sheet ${OUT_DIR}/glyphs.png
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fontgen failed (${rc})")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT_DIR}/font.h ${COMMITTED} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} is out of date: regenerate it with fontgen "
                      "(fresh output in ${OUT_DIR}/font.h)")
endif()
