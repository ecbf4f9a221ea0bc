# Target build: the firmware image for the STM32F072CB (see cmake/arm-none-eabi.cmake for flags).
#
# Paths are taken relative to this file so that any project including it (the top level, or a
# test project) builds with the repository's start-up code, linker script and size check.
get_filename_component(SIGGEN_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
enable_language(ASM) # the start-up code
set(SIGGEN_LINKER_SCRIPT ${SIGGEN_ROOT}/Core/Startup/STM32F072CBTX_FLASH.ld)
file(GLOB SIGGEN_STARTUP_SOURCES CONFIGURE_DEPENDS
     ${SIGGEN_ROOT}/Core/Startup/*.s
     ${SIGGEN_ROOT}/Core/Startup/*.cpp)

# The chip's memories: the image must fit in them or the build fails.
set(SIGGEN_FLASH_ORIGIN 0x08000000)
set(SIGGEN_FLASH_BYTES 131072)
set(SIGGEN_RAM_ORIGIN 0x20000000)
set(SIGGEN_RAM_BYTES 16384)

set(SIGGEN_OUT ${CMAKE_CURRENT_BINARY_DIR})

add_executable(siggen.elf ${SIGGEN_FW_SOURCES} ${SIGGEN_STARTUP_SOURCES})
# Relink (and so re-check) when the linker script or the size check changes.
set_target_properties(siggen.elf PROPERTIES SUFFIX ""
    LINK_DEPENDS "${SIGGEN_LINKER_SCRIPT};${SIGGEN_ROOT}/cmake/size_report.cmake")
target_include_directories(siggen.elf PRIVATE ${SIGGEN_FW_INCLUDES})
# nano.specs also selects newlib-nano's headers, so it goes on the compile line as well.
target_compile_options(siggen.elf PRIVATE
    "$<$<COMPILE_LANGUAGE:C,CXX>:${SIGGEN_WARNINGS}>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:--specs=nano.specs>")
target_link_options(siggen.elf PRIVATE
    -T${SIGGEN_LINKER_SCRIPT}
    --specs=nano.specs
    "SHELL:-u _printf_float"          # newlib-nano leaves float formatting out unless asked
    -Wl,--gc-sections
    -Wl,-Map=${SIGGEN_OUT}/siggen.map
    -Wl,--print-memory-usage)

set(SIGGEN_SIZE_CHECK
    ${CMAKE_COMMAND}
    -DSIZE_TOOL=${CMAKE_SIZE}
    -DNM_TOOL=${CMAKE_NM}
    -DELF=$<TARGET_FILE:siggen.elf>
    -DREPORT=${SIGGEN_OUT}/siggen.size.txt
    -DFLASH_ORIGIN=${SIGGEN_FLASH_ORIGIN}
    -DFLASH_BYTES=${SIGGEN_FLASH_BYTES}
    -DRAM_ORIGIN=${SIGGEN_RAM_ORIGIN}
    -DRAM_BYTES=${SIGGEN_RAM_BYTES}
    -P ${SIGGEN_ROOT}/cmake/size_report.cmake)

add_custom_command(TARGET siggen.elf POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:siggen.elf> ${SIGGEN_OUT}/siggen.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:siggen.elf> ${SIGGEN_OUT}/siggen.hex
    COMMAND ${SIGGEN_SIZE_CHECK}
    BYPRODUCTS ${SIGGEN_OUT}/siggen.bin ${SIGGEN_OUT}/siggen.hex ${SIGGEN_OUT}/siggen.size.txt
               ${SIGGEN_OUT}/siggen.map
    COMMENT "siggen.elf: writing siggen.bin, siggen.hex and checking flash and RAM use"
    VERBATIM)

# The budget check also runs as a test of the target build (ctest --test-dir build/target).
enable_testing()
add_test(NAME siggen_size_budget COMMAND ${SIGGEN_SIZE_CHECK})

# Programming a board over ST-LINK; not part of the default build.
find_program(SIGGEN_OPENOCD openocd)
if(NOT SIGGEN_OPENOCD)
  set(SIGGEN_OPENOCD openocd)
endif()
find_program(SIGGEN_STFLASH st-flash)
if(NOT SIGGEN_STFLASH)
  set(SIGGEN_STFLASH st-flash)
endif()

add_custom_target(flash-openocd
    COMMAND ${SIGGEN_OPENOCD} -f interface/stlink.cfg -f target/stm32f0x.cfg
            -c "program $<TARGET_FILE:siggen.elf> verify reset exit"
    COMMENT "Programming siggen.elf with OpenOCD"
    USES_TERMINAL VERBATIM)
add_dependencies(flash-openocd siggen.elf)

add_custom_target(flash-stflash
    COMMAND ${SIGGEN_STFLASH} --reset write ${SIGGEN_OUT}/siggen.bin ${SIGGEN_FLASH_ORIGIN}
    COMMENT "Programming siggen.bin with st-flash"
    USES_TERMINAL VERBATIM)
add_dependencies(flash-stflash siggen.elf)
