# Host build: virtual board, tools and tests.
option(QLRT_SANITIZE "Build the host programs with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
if(QLRT_SANITIZE)
  set(QLRT_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${QLRT_SAN_FLAGS})
  add_link_options(${QLRT_SAN_FLAGS})
  # Flags above apply to targets defined after this point; the platform and
  # firmware objects were declared earlier, so give them the flags directly.
  foreach(t qlrt_driverlib qlrt_usblib qlrt_firmware)
    target_compile_options(${t} PRIVATE ${QLRT_SAN_FLAGS})
  endforeach()
endif()

# Fuzz build (the fuzz preset, clang): the sanitizers everywhere, coverage for
# libFuzzer only in the firmware (and in the tool code the targets feed, see
# tests/fuzz): the virtual chip's own branches would only blur the picture.
option(QLRT_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)
if(QLRT_FUZZ)
  set(QLRT_FUZZ_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${QLRT_FUZZ_SAN_FLAGS})
  add_link_options(-fsanitize=address,undefined)
  foreach(t qlrt_driverlib qlrt_usblib qlrt_firmware)
    target_compile_options(${t} PRIVATE ${QLRT_FUZZ_SAN_FLAGS} -fsanitize=fuzzer-no-link)
  endforeach()
endif()

# The firmware keeps its own main; the host program has the process's.
set_source_files_properties(${CMAKE_SOURCE_DIR}/Src/Main.cpp PROPERTIES COMPILE_DEFINITIONS main=firmware_main)

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

# sim/io without the instruction core: pseudo-terminals, the socketcand server,
# image files. The virtual board and the host tools (qlrt-can) link it.
add_library(qlrt_sim_io STATIC
  ${CMAKE_SOURCE_DIR}/sim/io/pty.cpp ${CMAKE_SOURCE_DIR}/sim/io/socketcand.cpp
  ${CMAKE_SOURCE_DIR}/sim/io/complete_file.cpp ${CMAKE_SOURCE_DIR}/sim/io/image_file.cpp)
target_include_directories(qlrt_sim_io PUBLIC
  ${CMAKE_SOURCE_DIR}/sim/core/include ${CMAKE_SOURCE_DIR}/sim/io/include)

# The virtual board: sim/core, sim/chip, sim/parts and the gdb server.
file(GLOB QLRT_SIM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/sim/core/*.cpp ${CMAKE_SOURCE_DIR}/sim/chip/*.cpp
  ${CMAKE_SOURCE_DIR}/sim/parts/*.cpp)
add_library(qlrt_sim OBJECT ${QLRT_SIM_SOURCES} ${CMAKE_SOURCE_DIR}/sim/io/gdb_stub.cpp)
target_include_directories(qlrt_sim PUBLIC
  ${CMAKE_SOURCE_DIR}/sim/core/include ${CMAKE_SOURCE_DIR}/sim/chip/include
  ${CMAKE_SOURCE_DIR}/sim/parts/include ${CMAKE_SOURCE_DIR}/sim/io/include)
target_link_libraries(qlrt_sim PUBLIC qlrt_sim_io qlrt_hw qlrt_board_limits Threads::Threads)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
target_link_libraries(qlrt_sim PUBLIC PkgConfig::UNICORN)
pkg_check_modules(USBREDIRPARSER REQUIRED IMPORTED_TARGET libusbredirparser-0.5)
target_link_libraries(qlrt_sim PUBLIC PkgConfig::USBREDIRPARSER)
target_compile_definitions(qlrt_sim PRIVATE
  QLRT_DEFAULT_IMAGE="${CMAKE_SOURCE_DIR}/build/tm4c123/qlrt-firmware.elf")
find_library(QLRT_UTIL_LIB util)
if(QLRT_UTIL_LIB)
  target_link_libraries(qlrt_sim PUBLIC ${QLRT_UTIL_LIB})
endif()

# A host program running the firmware on the virtual board.
function(qlrt_board_executable name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE qlrt_firmware qlrt_driverlib qlrt_usblib qlrt_sim)
  # The firmware's statics in ranges of their own (sim/core/firmware_state.cpp).
  target_link_options(${name} PRIVATE -Wl,-T,${CMAKE_SOURCE_DIR}/cmake/firmware-state.ld)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/firmware-state.ld)
endfunction()

# The programs people run come from the optimised build (build/bin); the test
# build keeps its sanitizer programs apart (build/host/bin).
set(QLRT_BIN_DIR ${CMAKE_BINARY_DIR}/bin CACHE PATH "Folder for the host programs")
option(QLRT_TESTS "Build the tests" ON)
add_subdirectory(tools)
option(QLRT_CHIP_BOARD_TESTS "Without the tests: build the board test program alone, for the runs on the instruction core" OFF)
# The tests' own CRC, apart from the firmware's: for the tests, the fuzz targets and the soak.
add_library(qlrt_test_crc STATIC tests/support/crc.cpp)
target_include_directories(qlrt_test_crc PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
if(QLRT_TESTS OR QLRT_CHIP_BOARD_TESTS)
  add_subdirectory(tests)
endif()
if(QLRT_TESTS OR QLRT_FUZZ)
  add_subdirectory(tests/fuzz ${CMAKE_BINARY_DIR}/fuzz-targets)
endif()
add_subdirectory(tests/soak ${CMAKE_BINARY_DIR}/soak)
add_subdirectory(bench)
