# Checks the include rules of ARCHITECTURE.md on every source of every layer, folders searched
# recursively: each folder may include (with #include "...") only the headers the rules below allow.
# A bare name ("main.h") is looked up in the include directories of the build (Core/Inc, Drivers/HAL,
# Drivers/Device); a path ("sim/machine/bus.h") is taken from the source root.
# Run as: cmake -DSOURCE_DIR=<root> -P cmake/check_layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: -DSOURCE_DIR=<root> is required")
endif()

# The layer a header belongs to, by where it lives: a bare name is resolved as the compiler would.
function(layer_of inc out)
  if(inc MATCHES "/")
    if(EXISTS "${SOURCE_DIR}/${inc}")
      set(path "${inc}")
    else()
      set(path "")
    endif()
  elseif(EXISTS "${SOURCE_DIR}/Core/Inc/${inc}")
    set(path "Core/Inc/${inc}")
  elseif(EXISTS "${SOURCE_DIR}/Drivers/HAL/${inc}")
    set(path "Drivers/HAL/${inc}")
  elseif(EXISTS "${SOURCE_DIR}/Drivers/Device/${inc}")
    set(path "Drivers/Device/${inc}")
  else()
    set(path "")
  endif()
  if(path STREQUAL "")
    set(${out} "unknown" PARENT_SCOPE)
  elseif(path MATCHES "^(Core/Inc|Drivers/HAL|Drivers/Device|sim/machine|sim/models|sim/board|sim/firmware|emu/cm0|emu/gdb|app)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^emu/")
    set(${out} "emu" PARENT_SCOPE)
  elseif(path MATCHES "^(tests|bench|fuzz|tools)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "other" PARENT_SCOPE)
  endif()
endfunction()

set(failures "")
# check(<folder> <allowed layers> <what>): every source under <folder>, recursively, includes only
# headers of the allowed layers; <extra> names single headers allowed besides.
function(check folder allowed what)
  set(extra ${ARGN})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.c)
  foreach(f ${files})
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
    # A deeper folder with rules of its own is checked by those.
    set(skip FALSE)
    foreach(sub ${SUBFOLDERS_WITH_RULES})
      if(NOT sub STREQUAL folder AND rel MATCHES "^${sub}/" AND sub MATCHES "^${folder}/")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      layer_of("${inc}" layer)
      list(FIND allowed "${layer}" ok)
      list(FIND extra "${inc}" ok_extra)
      if(ok EQUAL -1 AND ok_extra EQUAL -1)
        set(failures "${failures}\n  ${rel} includes \"${inc}\" (${layer}): ${what}")
      endif()
    endforeach()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Folders inside another checked folder that have rules of their own.
set(SUBFOLDERS_WITH_RULES emu/cm0 emu/gdb)

# The firmware and the platform layer: no simulator header. The HAL takes its configuration from the
# application (stm32f0xx_hal_conf.h, Core/Inc) as the vendor's layout has it.
check(Core "Core/Inc;Drivers/HAL;Drivers/Device" "the firmware includes its own and the platform layer's headers only")
check(Drivers/HAL "Drivers/HAL;Drivers/Device" "the HAL includes the HAL and the register map only" stm32f0xx_hal_conf.h)
check(Drivers/Device "Drivers/Device" "the register map includes itself only")
# The simulated board, bottom up: each layer includes the ones below it and the register map.
check(sim/machine "sim/machine;Drivers/Device" "the machine core includes no model, board, firmware or front-end header")
check(sim/models "sim/models;sim/machine;Drivers/Device" "a model knows its machine, not the board or the firmware")
check(sim/board "sim/board;sim/models;sim/machine;Drivers/Device" "the board includes models and the machine core only" sim/firmware/settings.h)
# The host build's firmware-facing part: its headers are firmware-independent (the chip-image side
# and the front ends use them); its sources may include the firmware and the platform layer.
file(GLOB_RECURSE fw_headers ${SOURCE_DIR}/sim/firmware/*.h)
file(GLOB_RECURSE fw_sources ${SOURCE_DIR}/sim/firmware/*.cpp)
set(fw_allowed "sim/firmware;sim/board;sim/models;sim/machine;Drivers/Device")
foreach(kind headers sources)
  foreach(f ${fw_${kind}})
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      layer_of("${inc}" layer)
      set(allowed ${fw_allowed})
      if(kind STREQUAL "sources")
        list(APPEND allowed Core/Inc Drivers/HAL)
      endif()
      list(FIND allowed "${layer}" ok)
      if(ok EQUAL -1)
        set(failures "${failures}\n  ${rel} includes \"${inc}\" (${layer}): sim/firmware's ${kind} include")
      endif()
    endforeach()
  endforeach()
endforeach()
# The chip-image side: our core alone, the GDB server over an abstract target, and the backends below
# the debugger: no firmware header, no front end, nothing of the host build's firmware part.
check(emu/cm0 "emu/cm0" "our core knows nothing of the board")
check(emu/gdb "emu/gdb" "the GDB server knows only its abstract target")
check(emu "emu;emu/cm0;sim/board;sim/models;sim/machine;Drivers/Device" "the chip-image backends include neither the firmware, the front ends nor the debugger" sim/firmware/settings.h)
# The front ends use every layer of the simulator, never the firmware's or the platform layer's
# headers (siggen-sim reaches the host-compiled firmware through sim/firmware).
check(app "app;emu;emu/cm0;emu/gdb;sim/firmware;sim/board;sim/models;sim/machine;Drivers/Device" "a front end includes no firmware or platform-layer header")

if(failures)
  message(FATAL_ERROR "include rules broken:${failures}")
endif()
message(STATUS "include rules kept")
