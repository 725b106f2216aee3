#pragma once

// True when a display can be opened, so that the GUI toolkit can start.
bool DisplayAvailable(int* argc, char*** argv);
