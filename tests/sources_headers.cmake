# Test sources of this area.
list(APPEND KORVANE_CORE_TEST_SOURCES
  test_headers.cpp
  test_header_sizes.cpp
  test_strip.cpp
  test_finish.cpp
)
