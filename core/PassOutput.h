// Where a pass puts what it keeps, chosen once per pass: a separate file
// written by the copy thread, a separate file written through memory (when no
// thread could be started), the input itself, or nowhere (a check). Each mode
// holds its own rules for the header region, the frames with their padding,
// and the stretches a result keeps between its frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class KorvaneCore;

class PassOutput
{
public:
    enum class Mode
    {
        kSeparate, // the range writer copies input stretches inside the kernel
        kBuffered, // the same file written through the frame buffer
        kInPlace,  // the input is the output: what stays is already there
        kCheck,    // nothing is written
    };
    // `cut_out`: the pass cuts damaged stretches out, and frames move down.
    static std::unique_ptr<PassOutput> Make(Mode mode, bool cut_out, KorvaneCore& engine);
    virtual ~PassOutput() = default;
    PassOutput(const PassOutput&) = delete;
    PassOutput& operator=(const PassOutput&) = delete;

    virtual Mode Kind() const = 0;
    bool Cuts() const { return cut_; }
    // The input's header region [0, n) at the start of the output. Where
    // nothing is written it is still read, so that a read error ends the pass.
    virtual bool CopyHeader(uint64_t n) = 0;
    // Bytes from memory at `at` (the room for super indexes behind the header).
    virtual bool WriteRoom(uint64_t at, const uint8_t* data, size_t n) = 0;
    // The input's bytes [from, from + n) kept at `at`, in a result that keeps
    // the input's layout. `held`: the same bytes already in memory, or null.
    virtual bool KeepStretch(uint64_t from, uint64_t at, uint64_t n, const uint8_t* held) = 0;
    // n zero bytes at `at`: an unreadable stretch such a result keeps.
    virtual bool KeepZeros(uint64_t at, uint64_t n) = 0;

    // A chunk the scan accepted, as the result takes it.
    struct Frame
    {
        uint64_t in_at = 0;       // its head in the input
        uint64_t out_at = 0;      // its place in the result
        size_t bytes = 0;         // head and payload; a placeholder is its head alone
        uint8_t* held = nullptr;  // its first bytes in memory, the head as the result has it
        size_t held_bytes = 0;    // how many the input gave (fewer: it ends inside the chunk)
        bool in_input = false;    // it lies whole in the input, its head read beside the stream
        bool placeholder = false; // an empty chunk of its stream stands for a frame left out
        bool size_mended = false; // its size comes from the input's index, not from its head
        bool pad_before = false;  // the byte before out_at pads the chunk in front of it
    };
    // Cutting, a chunk that would start at an odd place moves on by a pad byte.
    virtual bool PadsBefore(uint64_t out_at, uint64_t in_at) const;
    // Where a chunk of `bytes` from in_at (UINT64_MAX: made in memory) goes
    // when the result stands at out_at, its pad byte passed.
    virtual uint64_t Place(uint64_t out_at, uint64_t in_at, uint64_t bytes, bool placeholder);
    // True when WriteFrame needs the whole chunk in `held`; the caller reads it.
    virtual bool NeedsPayload(const Frame& f) const = 0;
    // The chunk, and the pad byte before it, into the result. False when that
    // failed (reported).
    virtual bool WriteFrame(const Frame& f) = 0;

protected:
    PassOutput(KorvaneCore& engine, bool cut_out) : e_(engine), cut_(cut_out) {}
    // The range writer's queue, reached through the engine.
    bool CopyToOutput(uint64_t in_at, uint64_t out_at, uint64_t n);
    // A frame that lies whole in the input, copied from there.
    bool CopyFrame(const Frame& f);
    bool WriteToOutput(uint64_t out_at, const uint8_t* data, size_t n);

    static bool Large(const Frame& f);
    // The input's header region read through its stream and dropped.
    static bool ReadHeaderOnly(KorvaneCore& e, uint64_t n);
    // A chunk larger than the work buffer, piece by piece through it.
    static bool CopyLarge(KorvaneCore& e, const Frame& f);

public:
    // Larger than the work buffer: written piece by piece.
    static bool IsLarge(const Frame& f) { return Large(f); }

    KorvaneCore& e_;
    const bool cut_;
};
