// Where a pass puts what it keeps, chosen once per pass: a separate file
// written by the copy thread, a separate file written through memory (when no
// thread could be started), the input itself, or nowhere (a check). Each mode
// holds its own rules for the header region and the stretches a result keeps
// between its frames.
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
    static std::unique_ptr<PassOutput> Make(Mode mode, KorvaneCore& engine);
    virtual ~PassOutput() = default;
    PassOutput(const PassOutput&) = delete;
    PassOutput& operator=(const PassOutput&) = delete;

    virtual Mode Kind() const = 0;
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

protected:
    explicit PassOutput(KorvaneCore& engine) : e_(engine) {}
    // The range writer's queue, reached through the engine.
    bool CopyToOutput(uint64_t in_at, uint64_t out_at, uint64_t n);
    bool WriteToOutput(uint64_t out_at, const uint8_t* data, size_t n);

    KorvaneCore& e_;
};
