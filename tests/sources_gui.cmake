# Test sources of this area.
list(APPEND KORVANE_GUI_TEST_SOURCES
  test_window_layout.cpp
  test_window_jobs.cpp
  test_window_startup.cpp
  test_shown_dialogs.cpp
  test_window_escape.cpp
  test_window_confirm.cpp
  test_window_geometry.cpp
)
