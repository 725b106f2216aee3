#include "PassOutput.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <wx/intl.h>

#include "InPlace.h"
#include "KorvaneCore.h"

namespace {

using Failure = KorvaneCore::Failure;
constexpr size_t kPiece = KorvaneCore::kBlockSize;

// Reads the header region through the input stream, from its start, piece by
// piece into the frame buffer; each piece goes to `put` (which may be empty).
template <typename Put>
bool ReadHeader(KorvaneCore& e, uint64_t n, Put put)
{
    for (uint64_t copied = 0; copied < n;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - copied, kPiece));
        const size_t got = e.input_file->Read(e.frame_buffer, piece);
        if (e.input_file->Error() || got < piece)
            return e.Fail(Failure::kInputRead);
        if (!put(piece))
            return false;
        copied += piece;
    }
    return true;
}

} // namespace

bool PassOutput::ReadHeaderOnly(KorvaneCore& e, uint64_t n)
{
    if (!e.input_file->Seek(0))
        return e.Fail(Failure::kInputSeek);
    return ReadHeader(e, n, [](size_t) { return true; });
}

// A chunk larger than the work buffer, piece by piece through it, its head
// as the result has it. Forward: in place the chunk only ever moves down.
bool PassOutput::CopyLarge(KorvaneCore& e, const PassOutput::Frame& f)
{
    const bool in_place = e.output_file == e.input_file;
    const int fd = fileno(e.input_file->fp());
    if (in_place ? !e.output_file->Flush() : !e.output_file->Seek(static_cast<wxFileOffset>(f.out_at))) {
        e.ReportFailure(Failure::kOutputSeek);
        return false;
    }
    uint8_t head[8];
    std::memcpy(head, f.held, 8); // the pieces pass through the same buffer
    for (uint64_t done = 0; done < f.bytes;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(f.bytes - done, kPiece));
        size_t got = 0;
        while (got < piece) {
            const ssize_t r =
                ::pread(fd, e.frame_buffer + got, piece - got, static_cast<off_t>(f.in_at + done + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                e.ReportFailure(Failure::kInputRead);
                return false;
            }
            got += static_cast<size_t>(r);
        }
        if (done == 0)
            std::memcpy(e.frame_buffer, head, 8);
        const bool written = in_place ? e.WriteInPlace(f.out_at + done, e.frame_buffer, piece)
                                      : e.output_file->Write(e.frame_buffer, piece) == piece;
        if (!written) {
            e.ReportFailure(Failure::kOutputWrite);
            return false;
        }
        done += piece;
    }
    return true;
}

namespace {

class SeparateOutput : public PassOutput
{
public:
    using PassOutput::PassOutput;
    Mode Kind() const override { return Mode::kSeparate; }
    bool CopyHeader(uint64_t n) override { return CopyToOutput(0, 0, n); }
    bool WriteRoom(uint64_t at, const uint8_t* data, size_t n) override { return WriteToOutput(at, data, n); }
    bool KeepStretch(uint64_t from, uint64_t at, uint64_t n, const uint8_t*) override
    {
        return CopyToOutput(from, at, n);
    }
    bool KeepZeros(uint64_t at, uint64_t n) override
    {
        std::memset(e_.frame_buffer, 0, kPiece);
        for (uint64_t done = 0; done < n;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, kPiece));
            if (!WriteToOutput(at + done, e_.frame_buffer, piece))
                return false;
            done += piece;
        }
        return true;
    }
    // The copy thread takes a frame from the input as it stands; from memory
    // only the head that differs, or a chunk the input does not hold whole.
    bool NeedsPayload(const Frame& f) const override
    {
        return !f.placeholder && !Large(f) && !f.size_mended && !f.in_input;
    }
    // A pad byte skipped here stays zero: the output is new.
    bool WriteFrame(const Frame& f) override
    {
        if (f.placeholder)
            return WriteToOutput(f.out_at, f.held, 8);
        if (f.size_mended)
            return WriteToOutput(f.out_at, f.held, 8) &&
                   (f.bytes <= 8 || CopyToOutput(f.in_at + 8, f.out_at + 8, f.bytes - 8));
        if (f.in_input || Large(f))
            return CopyFrame(f);
        return WriteToOutput(f.out_at, f.held, f.bytes);
    }
};

class BufferedOutput : public PassOutput
{
public:
    using PassOutput::PassOutput;
    Mode Kind() const override { return Mode::kBuffered; }
    bool CopyHeader(uint64_t n) override
    {
        if (!e_.input_file->Seek(0))
            return e_.Fail(Failure::kInputSeek);
        if (!e_.output_file->Seek(0))
            return e_.Fail(Failure::kOutputSeek);
        return ReadHeader(e_, n, [this](size_t piece) {
            return e_.output_file->Write(e_.frame_buffer, piece) == piece || e_.Fail(Failure::kOutputWrite);
        });
    }
    // The output stands behind the header.
    bool WriteRoom(uint64_t, const uint8_t* data, size_t n) override
    {
        return e_.output_file->Write(data, n) == n || e_.Fail(Failure::kOutputWrite);
    }
    bool KeepStretch(uint64_t from, uint64_t at, uint64_t n, const uint8_t* held) override
    {
        if (n == 0)
            return true;
        if (held != nullptr) {
            if (held != e_.frame_buffer)
                std::memmove(e_.frame_buffer, held, static_cast<size_t>(n));
            return Put(at, static_cast<size_t>(n));
        }
        if (!e_.input_file->Seek(static_cast<wxFileOffset>(from)))
            return e_.Fail(Failure::kInputSeek);
        for (uint64_t done = 0; done < n;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, kPiece));
            if (e_.input_file->Read(e_.frame_buffer, piece) != piece || e_.input_file->Error())
                return e_.Fail(Failure::kInputRead);
            if (!Put(at + done, piece))
                return false;
            done += piece;
        }
        return true;
    }
    bool KeepZeros(uint64_t at, uint64_t n) override
    {
        std::memset(e_.frame_buffer, 0, kPiece);
        for (uint64_t done = 0; done < n;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, kPiece));
            if (!Put(at + done, piece))
                return false;
            done += piece;
        }
        return true;
    }

    bool NeedsPayload(const Frame& f) const override { return !f.placeholder && !Large(f); }
    bool WriteFrame(const Frame& f) override
    {
        if (Large(f))
            return CopyLarge(e_, f);
        // A seek flushes the output: avoid it where the stream already stands
        // at the frame. The output only grows during the scan, every write
        // landing at or behind the end of the one before, so the stream stands
        // at the file's end; pad bytes that a seek would leave for the file
        // system to fill with zero are then written as those zeros.
        wxFFile* out = e_.output_file;
        const wxFileOffset at = out->Tell();
        static const uint8_t zeros[16] = {};
        const uint64_t stands = at >= 0 ? static_cast<uint64_t>(at) : UINT64_MAX;
        if (stands < f.out_at && f.out_at - stands <= sizeof zeros) {
            const size_t gap = static_cast<size_t>(f.out_at - stands);
            if (out->Write(zeros, gap) != gap) {
                e_.ReportFailure(Failure::kOutputWrite);
                return false;
            }
        } else if (stands != f.out_at && !out->Seek(static_cast<wxFileOffset>(f.out_at))) {
            e_.ReportFailure(Failure::kOutputSeek);
            return false;
        }
        if (out->Write(f.held, f.bytes) != f.bytes) {
            e_.ReportFailure(Failure::kOutputWrite);
            return false;
        }
        return true;
    }

private:
    // n bytes of the frame buffer at `pos`. The output mostly stands there
    // already: a seek would flush it for nothing. Messages are looked up only
    // when they are needed.
    bool Put(uint64_t pos, size_t n)
    {
        wxFFile* out = e_.output_file;
        const bool placed = out->Tell() == static_cast<wxFileOffset>(pos);
        if (!placed && !out->Seek(static_cast<wxFileOffset>(pos))) {
            e_.ReportFailure(Failure::kOutputSeek);
            e_.CloseFiles(true);
            return false;
        }
        if (n > 0 && out->Write(e_.frame_buffer, n) != n) {
            const int error = errno;
            e_.MemoLogWriter(_("Error: ") + KorvaneCore::WithReason(_("Output file write error.\n"), error), true);
            e_.CloseFiles(true);
            return false;
        }
        return true;
    }
};

class CheckOutput : public PassOutput
{
public:
    using PassOutput::PassOutput;
    Mode Kind() const override { return Mode::kCheck; }
    bool CopyHeader(uint64_t n) override { return ReadHeaderOnly(e_, n); }
    bool WriteRoom(uint64_t, const uint8_t*, size_t) override { return true; }
    bool KeepStretch(uint64_t, uint64_t, uint64_t, const uint8_t*) override { return true; }
    bool KeepZeros(uint64_t, uint64_t) override { return true; }
    bool NeedsPayload(const Frame&) const override { return false; }
    bool WriteFrame(const Frame&) override { return true; }
};

} // namespace

std::unique_ptr<PassOutput> PassOutput::Make(Mode mode, bool cut_out, KorvaneCore& engine)
{
    switch (mode) {
    case Mode::kSeparate:
        return std::unique_ptr<PassOutput>(new SeparateOutput(engine, cut_out));
    case Mode::kBuffered:
        return std::unique_ptr<PassOutput>(new BufferedOutput(engine, cut_out));
    case Mode::kInPlace:
        return MakeInPlaceOutput(engine, cut_out);
    case Mode::kCheck:
        break;
    }
    return std::unique_ptr<PassOutput>(new CheckOutput(engine, cut_out));
}

bool PassOutput::PadsBefore(uint64_t out_at, uint64_t) const
{
    return cut_ && (out_at & 1) != 0;
}

uint64_t PassOutput::Place(uint64_t out_at, uint64_t, uint64_t, bool)
{
    return out_at;
}

bool PassOutput::Large(const Frame& f)
{
    return f.bytes > KorvaneCore::kFrameBufferSize;
}

bool PassOutput::CopyToOutput(uint64_t in_at, uint64_t out_at, uint64_t n)
{
    return e_.CopyToOutput(in_at, out_at, n);
}

bool PassOutput::CopyFrame(const Frame& f)
{
    // The pad byte before the frame goes with it where the range before ends
    // there and the input's pad byte is zero, as the result's is: the copy
    // then goes on as one range instead of a piece per odd-sized chunk.
    uint8_t pad = 1;
    if (f.pad_before && e_.range_writer_.Joins(f.in_at - 1, f.out_at - 1) &&
        e_.PeekChunk(f.in_at - 1, &pad, 1) == 1 && pad == 0)
        return CopyToOutput(f.in_at - 1, f.out_at - 1, f.bytes + 1);
    return CopyToOutput(f.in_at, f.out_at, f.bytes);
}

bool PassOutput::WriteToOutput(uint64_t out_at, const uint8_t* data, size_t n)
{
    return e_.WriteToOutput(out_at, data, n);
}
