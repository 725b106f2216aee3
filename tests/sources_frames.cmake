# Test sources of this area.
list(APPEND KORVANE_CORE_TEST_SOURCES
  test_keyframes.cpp
  test_frames.cpp
  test_frame_formats.cpp
  test_pass_output.cpp
  test_pass_index.cpp
)
