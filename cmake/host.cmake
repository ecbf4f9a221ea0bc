# Host build: the firmware and the platform layer run on the simulated board.
if(SIGGEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

enable_testing()
if(EMSCRIPTEN)
  # The browser build (wasm32, one thread): no host-compiled firmware, unicorn, SDL, CLI11, libpng or
  # FreeType; GoogleTest and nlohmann's JSON from their Debian sources (cmake/web.cmake).
  include(${CMAKE_SOURCE_DIR}/cmake/web.cmake)
else()
  find_package(Threads REQUIRED)
  find_package(GTest REQUIRED)
  find_package(PNG REQUIRED)
  find_package(Freetype REQUIRED)
  find_package(nlohmann_json REQUIRED)
endif()

# The libraries, one per layer (ARCHITECTURE.md):
#   siggen_machine   the machine core, the peripheral models and the board (sim/machine, sim/models,
#                    sim/board); our register map only, no firmware header
#   siggen_glyphs    the firmware's glyph tables for the panel reader (data only)
#   siggen_firmware  the firmware and the platform layer compiled for the host, with the simulator's
#                    firmware-facing part (sim/firmware/: vector table, entry point, host CPU backend)
#   siggen_frontend  the front end's blocks (app/CMakeLists.txt), on either CPU
#   siggen_host      what tests, benches and siggen-sim link: the firmware and the front end's blocks
file(GLOB SIGGEN_MACHINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/machine/*.cpp
     ${CMAKE_SOURCE_DIR}/sim/models/*.cpp ${CMAKE_SOURCE_DIR}/sim/board/*.cpp)
if(EMSCRIPTEN)
  list(FILTER SIGGEN_MACHINE_SOURCES EXCLUDE REGEX "sim/models/png\\.cpp$")
endif()
add_library(siggen_machine STATIC ${SIGGEN_MACHINE_SOURCES})
target_include_directories(siggen_machine PUBLIC ${CMAKE_SOURCE_DIR}/Drivers/Device ${CMAKE_SOURCE_DIR})
target_compile_definitions(siggen_machine PUBLIC SIM_HOST=1)
target_compile_options(siggen_machine PRIVATE ${SIGGEN_WARNINGS})
if(NOT EMSCRIPTEN)
  target_link_libraries(siggen_machine PUBLIC Threads::Threads PNG::PNG)
endif()

# The firmware's glyph tables as the panel reader sees them: data only, for either CPU's front end.
add_library(siggen_glyphs STATIC ${CMAKE_SOURCE_DIR}/sim/firmware/glyphs.cpp)
target_include_directories(siggen_glyphs PRIVATE ${CMAKE_SOURCE_DIR}/Core/Inc)
target_compile_options(siggen_glyphs PRIVATE ${SIGGEN_WARNINGS})
target_link_libraries(siggen_glyphs PUBLIC siggen_machine)

# (The browser runs the chip image only: the host-compiled firmware needs a thread for its CPU.)
if(NOT EMSCRIPTEN)
  file(GLOB SIGGEN_SIM_FIRMWARE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/firmware/*.cpp)
  list(FILTER SIGGEN_SIM_FIRMWARE_SOURCES EXCLUDE REGEX "sim/firmware/glyphs\\.cpp$")
  add_library(siggen_firmware STATIC ${SIGGEN_FW_SOURCES} ${SIGGEN_SIM_FIRMWARE_SOURCES})
  target_include_directories(siggen_firmware PUBLIC ${SIGGEN_FW_INCLUDES})
  target_compile_options(siggen_firmware PRIVATE ${SIGGEN_WARNINGS})
  target_link_libraries(siggen_firmware PUBLIC siggen_machine siggen_glyphs)
  # The harness owns the process's main; the firmware's own entry is started on the CPU context.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/Core/Src/main.cpp PROPERTIES COMPILE_DEFINITIONS main=firmware_main)
endif()

set(SIGGEN_SUBDIRS tools emu app tests bench)
if(EMSCRIPTEN)
  set(SIGGEN_SUBDIRS emu app tests web)
endif()
foreach(dir ${SIGGEN_SUBDIRS})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
