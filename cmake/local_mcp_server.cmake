# The local MCP server the agents are given: its bundled script, laid out as
# <build>/share/plorin/local-mcp-server/dist/src/index.js, and `plorin-graph`, the helper built
# from the core that runs every tool call, in <build>/bin beside `plorin`. Both are installed the
# same way (share/plorin and bin), where the script finds the helper from its own path.
#
# This file is also the script the build runs for the bundling step (cmake -P).

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: SERVER_DIR, NODE, NPM, DIST and STAMP come in as -D definitions.
  if(NOT NODE OR NOT NPM)
    message(FATAL_ERROR "node and npm must be on PATH when the build is configured.")
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/npm_install.cmake)
  plorin_npm_ci("${NPM}" "${SERVER_DIR}")
  # Type errors fail the build; the bundler itself does not check types.
  execute_process(
    COMMAND "${NODE}" node_modules/typescript/bin/tsc --noEmit -p .
    WORKING_DIRECTORY "${SERVER_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The local MCP server does not type-check (tsc exited with ${rc}).")
  endif()
  file(REMOVE_RECURSE "${DIST}")
  execute_process(
    COMMAND "${NODE}" build.mjs "${DIST}"
    WORKING_DIRECTORY "${SERVER_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Bundling the local MCP server failed (node build.mjs exited with ${rc}).")
  endif()
  # The stamp's folder exists only when a generator made it (Ninja does, Make does not).
  get_filename_component(stamp_dir "${STAMP}" DIRECTORY)
  file(MAKE_DIRECTORY "${stamp_dir}")
  file(TOUCH "${STAMP}")
  return()
endif()

set(PLORIN_MCP_DIR ${CMAKE_SOURCE_DIR}/local-mcp-server)
set(PLORIN_MCP_LAYOUT ${CMAKE_BINARY_DIR}/share/plorin/local-mcp-server)
set(PLORIN_MCP_STAMP ${CMAKE_BINARY_DIR}/local-mcp-server/build.stamp)
find_program(PLORIN_NODE node)
find_program(PLORIN_NPM npm)

file(GLOB_RECURSE PLORIN_MCP_INPUTS CONFIGURE_DEPENDS ${PLORIN_MCP_DIR}/src/*)
list(APPEND PLORIN_MCP_INPUTS
  ${PLORIN_MCP_DIR}/build.mjs
  ${PLORIN_MCP_DIR}/tsconfig.json
  ${PLORIN_MCP_DIR}/package.json
  ${PLORIN_MCP_DIR}/package-lock.json
  ${CMAKE_CURRENT_LIST_FILE})
add_custom_command(
  OUTPUT ${PLORIN_MCP_STAMP}
  COMMAND ${CMAKE_COMMAND}
    -DSERVER_DIR=${PLORIN_MCP_DIR}
    -DNODE=${PLORIN_NODE}
    -DNPM=${PLORIN_NPM}
    -DDIST=${PLORIN_MCP_LAYOUT}/dist
    -DSTAMP=${PLORIN_MCP_STAMP}
    -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${PLORIN_MCP_INPUTS}
  COMMENT "Bundling the local MCP server"
  VERBATIM)
add_custom_target(plorin_local_mcp_server ALL DEPENDS ${PLORIN_MCP_STAMP})

# The tools and the lean reading of the graph, apart from the program so tests link them.
add_library(plorin_graph_tools STATIC ${PLORIN_MCP_DIR}/helper/graph_tools.cpp
  ${PLORIN_MCP_DIR}/helper/lean_graph.cpp)
target_include_directories(plorin_graph_tools PUBLIC ${PLORIN_MCP_DIR}/helper)
target_link_libraries(plorin_graph_tools PUBLIC plorin_core)
add_executable(plorin-graph ${PLORIN_MCP_DIR}/helper/plorin_graph.cpp)
target_link_libraries(plorin-graph PRIVATE plorin_graph_tools plorin_leak_suppressions)
set_target_properties(plorin-graph PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(plorin_local_mcp_server plorin-graph)

install(TARGETS plorin-graph RUNTIME DESTINATION bin)
install(DIRECTORY ${PLORIN_MCP_LAYOUT} DESTINATION share/plorin)
