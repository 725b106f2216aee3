# Test sources of this area.
list(APPEND KORVANE_CORE_TEST_SOURCES
  test_language_catalogs.cpp
)
list(APPEND KORVANE_GUI_TEST_SOURCES
  test_language_support.cpp
  test_language.cpp
  test_prefs.cpp
  test_update.cpp
  test_update_server.cpp
  test_prefs_language.cpp
)
