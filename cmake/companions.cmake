# The companion programs the workspace tools run: the architecture engine and its set-up script
# (Python standard library only) and the secret-guard installer (node, no packages). The build
# copies them to <build>/share/plorin/scripts, the layout `plorin` finds them in beside its own
# folder, and `cmake --install` puts them in share/plorin/scripts.

set(PLORIN_COMPANION_SOURCES
  ${CMAKE_SOURCE_DIR}/companions/archengine.py
  ${CMAKE_SOURCE_DIR}/companions/archsetup.py
  ${CMAKE_SOURCE_DIR}/companions/install-secret-guard.mjs)
set(PLORIN_COMPANION_DIR ${CMAKE_BINARY_DIR}/share/plorin/scripts)

set(PLORIN_COMPANION_OUTPUTS)
foreach(src IN LISTS PLORIN_COMPANION_SOURCES)
  get_filename_component(name ${src} NAME)
  add_custom_command(
    OUTPUT ${PLORIN_COMPANION_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PLORIN_COMPANION_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${PLORIN_COMPANION_DIR}/${name}
    DEPENDS ${src}
    COMMENT "Companion ${name}"
    VERBATIM)
  list(APPEND PLORIN_COMPANION_OUTPUTS ${PLORIN_COMPANION_DIR}/${name})
endforeach()
add_custom_target(plorin_companions ALL DEPENDS ${PLORIN_COMPANION_OUTPUTS})
add_dependencies(plorin plorin_companions)

install(PROGRAMS ${PLORIN_COMPANION_SOURCES} DESTINATION share/plorin/scripts)
