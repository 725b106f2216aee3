# Test sources of this area.
list(APPEND KORVANE_CORE_TEST_SOURCES
  e2e/AviCheck.cpp
  e2e/Clips.cpp
  test_fix.cpp
  test_scan.cpp
  test_range_writer.cpp
  test_e2e.cpp
  test_writers.cpp
  test_encoder_keys.cpp
  test_layouts.cpp
  test_cut_off.cpp
  test_headless.cpp
  test_damage.cpp
)
