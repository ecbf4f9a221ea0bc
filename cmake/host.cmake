# Host build: the firmware and the platform layer run on the simulated board.
if(SIGGEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

enable_testing()
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(PNG REQUIRED)
find_package(Freetype REQUIRED)

file(GLOB SIGGEN_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp ${CMAKE_SOURCE_DIR}/sim/app/*.cpp)
list(FILTER SIGGEN_SIM_SOURCES EXCLUDE REGEX "sim/app/main\\.cpp$")
find_package(nlohmann_json REQUIRED)

# One library: firmware + platform layer (host register backend) + board models.
add_library(siggen_host STATIC ${SIGGEN_FW_SOURCES} ${SIGGEN_SIM_SOURCES})
target_include_directories(siggen_host PUBLIC ${SIGGEN_FW_INCLUDES} ${CMAKE_SOURCE_DIR})
target_compile_definitions(siggen_host PUBLIC SIM_HOST=1)
target_compile_options(siggen_host PRIVATE ${SIGGEN_WARNINGS})
target_link_libraries(siggen_host PUBLIC Threads::Threads PNG::PNG Freetype::Freetype nlohmann_json::nlohmann_json)
# The harness owns the process's main; the firmware's own entry is started on the CPU context.
set_source_files_properties(${CMAKE_SOURCE_DIR}/Core/Src/main.cpp PROPERTIES COMPILE_DEFINITIONS main=firmware_main)

foreach(dir tools sim/app emu tests bench)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
