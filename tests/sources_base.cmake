list(APPEND KORVANE_CORE_TEST_SOURCES
  test_byteorder.cpp
  test_riff.cpp
  test_probes.cpp
  test_cli.cpp
  test_package.cpp
)
