# The web front end: built with npm, packed by tools/embed_assets into a table of brotli streams
# that the plorin_assets library links into the program.
#
# This file is also the script the build runs for the npm step (cmake -P), so the check for
# node_modules and the build command live in one place.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: FRONTEND_DIR, NPM, DIST, STAMP, INPUTS (a file listing the inputs, one path a
  # line) and ENGINE_TOOLS_DIGEST (may be empty) come in as -D definitions.
  if(NOT NPM)
    message(FATAL_ERROR "npm was not found on PATH when the build was configured.")
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/npm_install.cmake)
  plorin_npm_ci("${NPM}" "${FRONTEND_DIR}")
  # With PLORIN_FRONTEND_CACHE set (scripts/setup.sh sets it beside the compiler cache), a
  # bundle built from the same inputs is copied instead of built again: the test run builds
  # the front end for the sanitizer tree and again for the package tree, and a second clone
  # once more for each, about a core-minute each time. The key is every input's path and
  # content, the lock file (so the installed packages) among them, and the Node.js version.
  set(cached "")
  if(DEFINED ENV{PLORIN_FRONTEND_CACHE} AND NOT "$ENV{PLORIN_FRONTEND_CACHE}" STREQUAL "")
    file(STRINGS "${INPUTS}" inputs)
    list(SORT inputs)
    get_filename_component(source_root "${FRONTEND_DIR}/.." ABSOLUTE)
    execute_process(COMMAND node --version OUTPUT_VARIABLE key OUTPUT_STRIP_TRAILING_WHITESPACE)
    foreach(input IN LISTS inputs)
      file(SHA256 "${input}" digest)
      file(RELATIVE_PATH name "${source_root}" "${input}")
      string(APPEND key "\n${name} ${digest}")
    endforeach()
    # The digest is compiled into the bundle: one built with another is never served. A build
    # without it keeps the key it always had.
    if(NOT "${ENGINE_TOOLS_DIGEST}" STREQUAL "")
      string(APPEND key "\nengine-tools-digest ${ENGINE_TOOLS_DIGEST}")
    endif()
    string(SHA256 key "${key}")
    set(cached "$ENV{PLORIN_FRONTEND_CACHE}/${key}")
  endif()
  if(cached AND EXISTS "${cached}/.complete")
    message(STATUS "The front end from the cache (${cached})")
    file(REMOVE_RECURSE "${DIST}")
    file(COPY "${cached}/" DESTINATION "${DIST}" PATTERN ".complete" EXCLUDE)
  else()
    # The page reads the digest from Vite's environment; set (or unset) here so a value in the
    # caller's environment never reaches a bundle built without the setting.
    if("${ENGINE_TOOLS_DIGEST}" STREQUAL "")
      unset(ENV{VITE_ENGINE_TOOLS_DIGEST})
    else()
      set(ENV{VITE_ENGINE_TOOLS_DIGEST} "${ENGINE_TOOLS_DIGEST}")
    endif()
    # Written into the build folder, not frontend/dist, so builds in several build folders
    # never race on one output folder.
    execute_process(
      COMMAND "${NPM}" run build -- --outDir "${DIST}" --emptyOutDir
      WORKING_DIRECTORY "${FRONTEND_DIR}"
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "The front-end build failed (npm run build exited with ${rc}).")
    endif()
    if(cached)
      # Copied aside and renamed, so a reader never sees half a bundle; a rename that loses to
      # another build's of the same key leaves that one, which is the same bundle.
      string(RANDOM LENGTH 12 suffix)
      set(staging "${cached}.tmp.${suffix}")
      file(COPY "${DIST}/" DESTINATION "${staging}")
      file(TOUCH "${staging}/.complete")
      file(RENAME "${staging}" "${cached}" RESULT renamed)
      file(REMOVE_RECURSE "${staging}")
    endif()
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
string(REPLACE ";" "\n" inputs_text "${PLORIN_FRONTEND_INPUTS}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/frontend/inputs.txt CONTENT "${inputs_text}\n")

add_custom_command(
  OUTPUT ${PLORIN_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND}
    -DFRONTEND_DIR=${PLORIN_FRONTEND_DIR}
    -DNPM=${PLORIN_NPM}
    -DDIST=${PLORIN_FRONTEND_DIST}
    -DSTAMP=${PLORIN_FRONTEND_STAMP}
    -DINPUTS=${CMAKE_BINARY_DIR}/frontend/inputs.txt
    -DENGINE_TOOLS_DIGEST=${PLORIN_ENGINE_TOOLS_DIGEST}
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
