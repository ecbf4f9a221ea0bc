# The browser build's settings (Debian's emscripten, wasm32, one thread), included by cmake/host.cmake:
# the same libraries from the same lists, compiled for a page.
#
# C++ exceptions are WebAssembly's own (-fwasm-exceptions): they cost nothing on the interpreter's
# path, where emscripten's emulated ones halve its speed. Release (NDEBUG) leaves out the models'
# debug checks.
add_compile_options(-fwasm-exceptions)
add_link_options(-fwasm-exceptions -sALLOW_MEMORY_GROWTH=1)

# emcc's JavaScript passes run on node and need Debian's node modules (acorn).
set(SIGGEN_NODE_PATH /usr/share/nodejs)
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${SIGGEN_NODE_PATH})
find_program(SIGGEN_NODE node nodejs REQUIRED)

# In node, the module glue of this emscripten fetches its wasm through a URL, which node's fetch
# refuses for a file: every program run in node is handed its wasm bytes instead.
set(SIGGEN_NODE_PRE_JS ${CMAKE_SOURCE_DIR}/web/node-wasm.js)

# nlohmann's JSON is header-only: its headers alone, not the host's whole /usr/include (whose C
# library headers would shadow emscripten's).
find_path(SIGGEN_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(SIGGEN_WEB_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${SIGGEN_WEB_HEADERS})
file(CREATE_LINK ${SIGGEN_NLOHMANN_DIR}/nlohmann ${SIGGEN_WEB_HEADERS}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${SIGGEN_WEB_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# GoogleTest built from Debian's sources (googletest) for wasm32, for the core's own tests in node.
set(SIGGEN_GTEST_SOURCE /usr/src/googletest)
if(NOT EXISTS ${SIGGEN_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "web: GoogleTest's sources are not in ${SIGGEN_GTEST_SOURCE} (Debian's googletest; scripts/setup)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${SIGGEN_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
