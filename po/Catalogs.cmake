# Message catalogs: po/<language>.po compiled into locale/<language>/Korvane.mo
# beside the program, and installed where the toolkit's own search finds them.
find_program(KORVANE_MSGFMT msgfmt REQUIRED)

# The one list of languages, po/LINGUAS (as gettext keeps it).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/LINGUAS KORVANE_LANGUAGES REGEX "^[a-z]")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/LINGUAS)

set(KORVANE_CATALOGS)
foreach(lang IN LISTS KORVANE_LANGUAGES)
  set(po ${CMAKE_CURRENT_LIST_DIR}/${lang}.po)
  set(mo ${CMAKE_BINARY_DIR}/locale/${lang}/Korvane.mo)
  add_custom_command(
    OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/locale/${lang}
    COMMAND ${KORVANE_MSGFMT} --check -o ${mo} ${po}
    DEPENDS ${po}
    COMMENT "Compiling the ${lang} catalog"
    VERBATIM)
  list(APPEND KORVANE_CATALOGS ${mo})
  install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${lang}/LC_MESSAGES)
endforeach()

add_custom_target(korvane_catalogs ALL DEPENDS ${KORVANE_CATALOGS})
add_dependencies(korvane korvane_catalogs)
