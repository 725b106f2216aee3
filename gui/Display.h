#pragma once

// Starts GTK on the display the environment names (the program has checked
// that one is named); false when it cannot be opened. GTK takes its own
// options out of the arguments.
bool OpenDisplay(int* argc, char*** argv);
