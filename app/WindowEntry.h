// The seam between the program and the window module it loads when a display
// is named. The module exports this one function; everything else it needs
// (the engine, the command line, settings and languages) it takes from the
// program, which holds them once.
#pragma once

extern "C" {
// Runs the window (no arguments) or the command line under the GUI toolkit.
// Returns the exit status, or kNoDisplay when the named display cannot be
// opened: the program then runs the command line without it, on the
// arguments the toolkit has left (it takes its own options out of argv).
using WindowMain = int(int* argc, char** argv);
}

constexpr const char* kWindowEntry = "korvane_window_main";
constexpr const char* kWindowModule = "korvane-window.so";
constexpr int kNoDisplay = -1;
