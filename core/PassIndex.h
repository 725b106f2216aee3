// The index one pass makes: 16-byte idx1 entries, one per chunk the result
// holds, in the order the pass found them. They stay in memory up to a limit
// and are written out to an unnamed temporary file beyond it, so that memory
// stays bounded however many chunks a file has. Frames and the placeholders
// that keep the streams in step meet the same limits and are added the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ByteOrder.h"

class PassIndex
{
public:
    static constexpr size_t kEntry = IndexEntryLayout::kSize;
    // Entry bytes held in memory, allocated once.
    static constexpr size_t kMemoryBytes = 20971520;
    // Room kept behind the index for the padding that ends the file.
    static constexpr uint64_t kEndSlack = 2048 + 8;

    PassIndex();
    ~PassIndex();
    PassIndex(const PassIndex&) = delete;
    PassIndex& operator=(const PassIndex&) = delete;

    // False when its memory could not be allocated.
    bool IsReady() const { return memory_ != nullptr; }
    void Release();

    // Empty, for a new pass; `capacity`: entry bytes kept in memory before
    // they are written out (at most kMemoryBytes; lower in fuzzing).
    void Reset(size_t capacity = kMemoryBytes);

    // Where a chunk would go in the result, and which limits bind it there.
    struct Place
    {
        uint64_t at = 0;          // its head in the result
        uint64_t bytes = 0;       // head, payload (and pad byte, where counted)
        uint64_t movi_start = 0;  // the result's "movi" identifier, where entry offsets count from
        bool reach = true;        // its offset must fit an entry (no OpenDML index takes it)
        bool bounded = true;      // the result must stay within output_limit, the index behind it
        uint64_t output_limit = 0xFFFFFFFFu;
    };
    enum class Room
    {
        kFits,        // Add may take its entry
        kIndexFull,   // the entries could not be written out to make room
        kOutputFull,  // the result, with the index and padding behind it, would pass output_limit
        kBeyondReach, // its offset or the index itself passes what the 32-bit fields hold
    };
    // The limits an entry must meet, in this order. Makes room in memory
    // first (writing entries out), so that Add always has it after kFits.
    Room RoomFor(const Place& place);
    // The entry of a chunk behind the last one. False when there was no room
    // in memory and none could be made.
    bool Add(const uint8_t* id, uint32_t flags, uint32_t offset, uint32_t size);

    // Bytes of all entries (entries times 16), written out or in memory.
    uint64_t Bytes() const { return spilled_ + filled_; }
    uint64_t Entries() const { return Bytes() / kEntry; }
    // Entry i, wherever it is kept; false past the end or on a read error.
    bool Read(uint64_t i, uint8_t* entry) const;
    // The entry added last, while it is in memory (null: none there).
    const uint8_t* Last() const { return filled_ >= kEntry ? memory_ + filled_ - kEntry : nullptr; }
    // The entries still in memory, behind those written out.
    const uint8_t* Memory() const { return memory_; }
    size_t MemoryBytes() const { return filled_; }
    uint64_t SpilledBytes() const { return spilled_; }

    // Reads entries in any order, those written out a block at a time.
    class Reader
    {
    public:
        explicit Reader(const PassIndex& index) : index_(index) {}
        // Entry i (null past the end or on a read error), valid up to the next call.
        const uint8_t* Entry(uint64_t i);

    private:
        const PassIndex& index_;
        std::vector<uint8_t> block_;
        uint64_t block_at_ = 0;
    };

    // The first n bytes of the index (all of it, when it holds fewer), in
    // order, through `put`; entries written out come back through `scratch`.
    // `stopped` is asked before every 64 blocks read back. False when a put,
    // a read or the stop said so.
    bool WritePart(uint64_t n, const std::function<bool(const uint8_t*, size_t)>& put,
                   const std::function<bool()>& stopped, uint8_t* scratch, size_t scratch_bytes) const;

private:
    bool Spill(); // false when the entries could not be written out

    uint8_t* memory_ = nullptr; // kMemoryBytes
    size_t capacity_ = kMemoryBytes;
    size_t filled_ = 0;    // entry bytes in memory
    uint64_t spilled_ = 0; // entry bytes written out
    int spill_fd_ = -1;    // the temporary file of the entries written out
};
