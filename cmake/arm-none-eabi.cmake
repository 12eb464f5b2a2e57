# Cross build for the TM4C123GH6PM (Cortex-M4F) with the GNU Arm Embedded toolchain
# and newlib-nano. Bare metal: no exceptions, no RTTI, no heap.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QLRT_TOOLCHAIN_PREFIX arm-none-eabi-)
set(CMAKE_C_COMPILER ${QLRT_TOOLCHAIN_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QLRT_TOOLCHAIN_PREFIX}g++)
set(CMAKE_ASM_COMPILER ${QLRT_TOOLCHAIN_PREFIX}gcc)
find_program(CMAKE_OBJCOPY ${QLRT_TOOLCHAIN_PREFIX}objcopy REQUIRED)
find_program(CMAKE_OBJDUMP ${QLRT_TOOLCHAIN_PREFIX}objdump REQUIRED)

# Compiler checks cannot link without the start-up code and linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(QLRT_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${QLRT_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT
    "${QLRT_CPU_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${QLRT_CPU_FLAGS}")
# The start-up code is our own (startup/); newlib-nano supplies the C library. No
# _sbrk is provided anywhere, so a link that pulls in malloc fails.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QLRT_CPU_FLAGS} -nostartfiles --specs=nano.specs -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
