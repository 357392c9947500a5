# plorin_npm_ci(NPM DIR): installs DIR's locked npm packages when they are missing or older than
# its package-lock.json, so a plain `cmake --build` of a fresh clone needs no step before it.
# The copy of the lock file it leaves in node_modules is the one scripts/setup.sh compares, so
# the two never install twice.
function(plorin_npm_ci npm dir)
  set(lock "${dir}/package-lock.json")
  set(seen "${dir}/node_modules/.plorin-lock")
  if(IS_DIRECTORY "${dir}/node_modules" AND EXISTS "${seen}")
    file(SHA256 "${lock}" want)
    file(SHA256 "${seen}" have)
    if(want STREQUAL have)
      return()
    endif()
  elseif(IS_DIRECTORY "${dir}/node_modules")
    # Installed by hand (npm ci or npm install): taken as it is.
    return()
  endif()
  message(STATUS "npm ci in ${dir}")
  execute_process(COMMAND "${npm}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${dir} failed (exit ${rc}).")
  endif()
  file(COPY_FILE "${lock}" "${seen}")
endfunction()
