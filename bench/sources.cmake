# Benchmark sources of each area.
list(APPEND KORVANE_BENCH_SOURCES bench_frames.cpp)
