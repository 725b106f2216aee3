// Shared set-up of the fuzz targets: the toolkit, a quiet log, one engine per
// process and a private scratch folder in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class KorvaneCore;

namespace fuzz {

// Starts the toolkit's base library once and silences its error log.
void Init();

// The process's engine, built once: its buffers are reused by every input,
// as the window reuses its engine for every file of its list.
KorvaneCore& Engine();

// The process's scratch folder (in /dev/shm when it exists, else $TMPDIR),
// removed when the process ends normally.
const std::string& ScratchDir();

bool WriteWhole(const std::string& path, const uint8_t* data, size_t size);
bool ReadWhole(const std::string& path, std::string* out);
// At most max bytes from the start of the file.
bool ReadStart(const std::string& path, size_t max, std::string* out);
bool Exists(const std::string& path);
// True when the file holds exactly `bytes` (compared in pieces, not read whole).
bool Holds(const std::string& path, const std::string& bytes);

} // namespace fuzz
