// Reading a repaired AVI back: where its movi list and index are, whether every
// index entry names the chunk it points at, and the statistics of the engine log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AviBuilder.h"

namespace avicheck {

struct IndexEntry
{
    std::string id;
    uint32_t flags = 0;
    uint32_t offset = 0; // from the "movi" identifier
    uint32_t size = 0;
};

struct AviView
{
    std::string problem;      // empty when the layout could be read
    uint64_t movi_start = 0;  // offset of the "movi" identifier
    uint32_t movi_size = 0;   // the movi list's size field
    uint32_t riff_size = 0;
    uint32_t avih_total_frames = 0;
    bool has_idx1 = false;    // an idx1 right behind the movi list
    std::vector<IndexEntry> index;
};

// Walks the top-level chunks from offset 16 to the movi list, as a player would,
// and reads the idx1 chunk that follows the list.
AviView ReadView(const avitest::Bytes& file);

// "" when every entry points at a chunk of the file with the entry's identifier
// and size; otherwise the first mismatch, described.
std::string CheckIndex(const avitest::Bytes& file, const AviView& view);

// Entries per stream number (the two leading digits of the identifier).
int CountEntries(const AviView& view, int stream, bool non_empty_only = false);

struct Stats
{
    bool found = false;
    long long stream_size = 0; // -1 after a check, which writes nothing
    int errors = 0;
    int total = 0;
    int video = 0;
    int audio = 0;
};
Stats ParseStats(const std::string& log);

// Every number that follows `prefix` in the log, in order (e.g. "Skipped ").
std::vector<long long> NumbersAfter(const std::string& log, const std::string& prefix);

} // namespace avicheck
