# Test sources of this area.
list(APPEND KORVANE_CORE_TEST_SOURCES
  test_odml.cpp
  test_odml_big.cpp
)
