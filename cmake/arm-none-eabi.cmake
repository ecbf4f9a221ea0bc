# Cross toolchain for the STM32F072CB (Cortex-M0): Debian's arm-none-eabi GCC with newlib.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SIGGEN_TOOLCHAIN_PREFIX arm-none-eabi-)
find_program(CMAKE_C_COMPILER ${SIGGEN_TOOLCHAIN_PREFIX}gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${SIGGEN_TOOLCHAIN_PREFIX}g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_OBJCOPY ${SIGGEN_TOOLCHAIN_PREFIX}objcopy REQUIRED)
find_program(CMAKE_OBJDUMP ${SIGGEN_TOOLCHAIN_PREFIX}objdump REQUIRED)
find_program(CMAKE_SIZE ${SIGGEN_TOOLCHAIN_PREFIX}size REQUIRED)
find_program(CMAKE_NM ${SIGGEN_TOOLCHAIN_PREFIX}nm REQUIRED)

# Compiler checks cannot link a bare-metal executable without a linker script and start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Size-optimised Thumb code for the Cortex-M0; one section per function and object so that the
# linker can drop what is never referenced. -g only adds debug sections to the ELF, not to the image.
set(SIGGEN_CPU_FLAGS "-mcpu=cortex-m0 -mthumb")
set(SIGGEN_COMMON_FLAGS "${SIGGEN_CPU_FLAGS} -Os -g -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${SIGGEN_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "${SIGGEN_COMMON_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${SIGGEN_CPU_FLAGS} -g")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${SIGGEN_CPU_FLAGS}")

# Programs run on the build machine; libraries and headers come from the toolchain only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
