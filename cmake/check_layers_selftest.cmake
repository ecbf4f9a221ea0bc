# The include-rule check tested on itself: one violation is injected into a copy of the sources in
# each checked folder, and the check must name that file and that include.
# Run as: cmake -DSOURCE_DIR=<root> -DWORK_DIR=<scratch dir> -P cmake/check_layers_selftest.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
foreach(dir Core Drivers sim emu app)
  file(COPY ${SOURCE_DIR}/${dir} DESTINATION ${WORK_DIR} FILES_MATCHING PATTERN "*.h" PATTERN "*.cpp" PATTERN "*.c")
endforeach()

# file | injected include: one per rule, the deepest folders included.
set(cases
    "Core/Src/main.cpp|sim/machine/machine.h"
    "Core/Inc/wave.h|app/script.h"
    "Drivers/HAL/stm32f0xx_hal_gpio.cpp|sim/models/gpio.h"
    "Drivers/Device/core_cm0.h|main.h"
    "sim/machine/scheduler.cpp|sim/board/board_facts.h"
    "sim/machine/model.h|sim/models/spi.h"
    "sim/models/dac.cpp|sim/board/board.h"
    "sim/models/panel.h|sim/firmware/glyphs.h"
    "sim/board/board.cpp|app/capture.h"
    "sim/firmware/host_cpu.h|main.h"
    "sim/firmware/faults.cpp|app/json.h"
    "emu/cm0/core.cpp|main.h"
    "emu/gdb/rsp.cpp|stm32f0xx_hal.h"
    "emu/gdb/server.cpp|emu/cm0_cpu.h"
    "emu/cm0_cpu.cpp|app/step_runner.h"
    "emu/unicorn_cpu.h|emu/gdb/server.h"
    "emu/elf.cpp|sim/firmware/harness.h"
    "app/snapshot.cpp|main.h"
    "app/capture.h|stm32f0xx_hal_tim.h")
set(bad "")
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 inc)
  if(NOT EXISTS ${WORK_DIR}/${file})
    set(bad "${bad}\n  ${file}: no such file to inject into (update the case)")
    continue()
  endif()
  file(READ ${WORK_DIR}/${file} original)
  file(APPEND ${WORK_DIR}/${file} "#include \"${inc}\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(WRITE ${WORK_DIR}/${file} "${original}")
  string(FIND "${err}" "${file} includes \"${inc}\"" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    set(bad "${bad}\n  ${file} including \"${inc}\" was not reported")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
if(bad)
  message(FATAL_ERROR "the include-rule check missed injected violations:${bad}")
endif()
list(LENGTH cases n)
message(STATUS "the include-rule check reported each of ${n} injected violations")
