#include "PassOutput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <wx/intl.h>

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

// In place, a result that keeps the input's layout already holds its
// stretches and its unreadable bytes; only the header is read.
class InPlaceOutput : public PassOutput
{
public:
    using PassOutput::PassOutput;
    Mode Kind() const override { return Mode::kInPlace; }
    bool CopyHeader(uint64_t n) override
    {
        if (!e_.input_file->Seek(0))
            return e_.Fail(Failure::kInputSeek);
        return ReadHeader(e_, n, [](size_t) { return true; });
    }
    bool WriteRoom(uint64_t, const uint8_t*, size_t) override { return true; } // none is made in place
    bool KeepStretch(uint64_t, uint64_t, uint64_t, const uint8_t*) override { return true; }
    bool KeepZeros(uint64_t, uint64_t) override { return true; }
};

class CheckOutput : public InPlaceOutput
{
public:
    using InPlaceOutput::InPlaceOutput;
    Mode Kind() const override { return Mode::kCheck; }
};

} // namespace

std::unique_ptr<PassOutput> PassOutput::Make(Mode mode, KorvaneCore& engine)
{
    switch (mode) {
    case Mode::kSeparate:
        return std::unique_ptr<PassOutput>(new SeparateOutput(engine));
    case Mode::kBuffered:
        return std::unique_ptr<PassOutput>(new BufferedOutput(engine));
    case Mode::kInPlace:
        return std::unique_ptr<PassOutput>(new InPlaceOutput(engine));
    case Mode::kCheck:
        break;
    }
    return std::unique_ptr<PassOutput>(new CheckOutput(engine));
}

bool PassOutput::CopyToOutput(uint64_t in_at, uint64_t out_at, uint64_t n)
{
    return e_.CopyToOutput(in_at, out_at, n);
}

bool PassOutput::WriteToOutput(uint64_t out_at, const uint8_t* data, size_t n)
{
    return e_.WriteToOutput(out_at, data, n);
}
