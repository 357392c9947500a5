# The web front end: built with npm, packed by tools/embed_assets into a table of brotli streams
# that the plorin_assets library links into the program.
#
# This file is also the script the build runs for the npm step (cmake -P), so the check for
# node_modules and the build command live in one place.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: FRONTEND_DIR, NPM, DIST and STAMP come in as -D definitions.
  if(NOT NPM)
    message(FATAL_ERROR "npm was not found on PATH when the build was configured.")
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/npm_install.cmake)
  plorin_npm_ci("${NPM}" "${FRONTEND_DIR}")
  # Written into the build folder, not frontend/dist, so builds in several build folders never
  # race on one output folder.
  execute_process(
    COMMAND "${NPM}" run build -- --outDir "${DIST}" --emptyOutDir
    WORKING_DIRECTORY "${FRONTEND_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The front-end build failed (npm run build exited with ${rc}).")
  endif()
  # The stamp's folder exists only when a generator made it (Ninja does, Make does not).
  get_filename_component(stamp_dir "${STAMP}" DIRECTORY)
  file(MAKE_DIRECTORY "${stamp_dir}")
  file(TOUCH "${STAMP}")
  return()
endif()

set(PLORIN_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(PLORIN_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
set(PLORIN_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend/build.stamp)
set(PLORIN_ASSETS_GEN ${CMAKE_BINARY_DIR}/generated/assets)
find_program(PLORIN_NPM npm)

# The embedder: a host tool run by the build, so it is built without the sanitizers (they would
# only slow every front-end rebuild down). It checks every stream with the serving code itself.
add_executable(embed_assets
  ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/asset_pack.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/embedded_assets.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(embed_assets PRIVATE fmt::fmt PkgConfig::BROTLI)
set_property(TARGET embed_assets PROPERTY COMPILE_OPTIONS -Wall -Wextra)
set_property(TARGET embed_assets PROPERTY LINK_OPTIONS "")
set_target_properties(embed_assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

file(GLOB_RECURSE PLORIN_FRONTEND_INPUTS CONFIGURE_DEPENDS
  ${PLORIN_FRONTEND_DIR}/src/*
  ${PLORIN_FRONTEND_DIR}/public/*
  ${PLORIN_FRONTEND_DIR}/tsconfig*.json
  # the owner manual compiles these in
  ${CMAKE_SOURCE_DIR}/docs/owner/*)
list(APPEND PLORIN_FRONTEND_INPUTS
  ${PLORIN_FRONTEND_DIR}/index.html
  ${PLORIN_FRONTEND_DIR}/package.json
  ${PLORIN_FRONTEND_DIR}/package-lock.json
  ${PLORIN_FRONTEND_DIR}/vite.config.ts
  ${CMAKE_CURRENT_LIST_FILE})

add_custom_command(
  OUTPUT ${PLORIN_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND}
    -DFRONTEND_DIR=${PLORIN_FRONTEND_DIR}
    -DNPM=${PLORIN_NPM}
    -DDIST=${PLORIN_FRONTEND_DIST}
    -DSTAMP=${PLORIN_FRONTEND_STAMP}
    -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${PLORIN_FRONTEND_INPUTS}
  COMMENT "Building the front end (npm run build)"
  VERBATIM)

# The generated sources are byproducts the embedder rewrites only when their content changes;
# Ninja re-stats them, so an unchanged front end recompiles and relinks nothing.
set(PLORIN_ASSETS_SOURCES
  ${PLORIN_ASSETS_GEN}/embedded_assets_data.cpp
  ${PLORIN_ASSETS_GEN}/embedded_assets_blob.S)
add_custom_command(
  OUTPUT ${PLORIN_ASSETS_GEN}/embed.stamp
  BYPRODUCTS ${PLORIN_ASSETS_SOURCES} ${PLORIN_ASSETS_GEN}/embedded_assets.bin
  COMMAND embed_assets ${PLORIN_FRONTEND_DIST} ${PLORIN_ASSETS_GEN}
  COMMAND ${CMAKE_COMMAND} -E touch ${PLORIN_ASSETS_GEN}/embed.stamp
  DEPENDS ${PLORIN_FRONTEND_STAMP} embed_assets
  COMMENT "Embedding the front-end files"
  VERBATIM)

# The stamp is listed so the embedding step belongs to this target (CMake attaches a custom
# command to a target through its outputs, not its byproducts).
add_library(plorin_assets STATIC ${PLORIN_ASSETS_SOURCES} ${PLORIN_ASSETS_GEN}/embed.stamp)
target_include_directories(plorin_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
# The assembler file names the .bin only through .incbin, which no dependency scanner sees.
set_source_files_properties(${PLORIN_ASSETS_GEN}/embedded_assets_blob.S PROPERTIES
  OBJECT_DEPENDS ${PLORIN_ASSETS_GEN}/embedded_assets.bin)
