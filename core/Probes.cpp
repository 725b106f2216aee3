// The probes a front end runs before a repair: is the file an AVI (or a
// Matroska file), and does it hold a sound idx1.
#include "KorvaneCore.h"

#include <cerrno>
#include <cstring>

#include <wx/intl.h>

#include "ByteOrder.h"
#include "Riff.h"

// Both probes open the file in the shared input_file, judge it by bytes read into frame_buffer,
// and close it again once they have an answer. IsAvi needs only the first 16 bytes and returns 1
// for AVI, 2 for Matroska and 0 otherwise, with probe_failed_ telling a failed open or read from a
// file of another kind. HasValidIndex walks the chunks to movi, takes the chunk behind it as idx1
// and tests its entries one after another.
int KorvaneCore::IsAvi(const wxString& path)
{
    if (!IsReady())
        return 0;
    probe_failed_ = true; // until the first bytes are read
    if (!input_file->Open(path, "rb")) {
        // Saved at once, since building and translating the message may change errno.
        const int error = errno;
        MemoLogWriter(_("Error: ") + WithReason(_("Input file cannot be opened!\n"), error), true);
        input_file->Close();
        return 0;
    }
    if (!input_file->Seek(0)) {
        ReportFailure(Failure::kInputSeek);
        CloseFiles(false);
        return 0;
    }
    const size_t got = input_file->Read(frame_buffer, 16);
    if (input_file->Error()) {
        ReportFailure(Failure::kInputRead);
        CloseFiles(false);
        return 0;
    }
    CloseFiles(false);
    probe_failed_ = false;
    // A short or empty file is an answer, not a failure: probe_failed_ is already false here.
    if (got < 16)
        return 0;
    if (std::memcmp(frame_buffer + 8, "AVI LIST", 8) == 0)
        return 1;
    if (get_u32le(frame_buffer) == kMatroskaSignature)
        return 2;
    return 0;
}

bool KorvaneCore::HasValidIndex(const wxString& path)
{
    if (!IsReady())
        return false;
    if (!input_file->Open(path, "rb")) {
        MemoLogWriter(_("Error: ") + _("Input file cannot be opened!\n"), true);
        input_file->Close();
        return false;
    }

    uint8_t word[4];
    if (!input_file->Seek(4))
        return Fail(Failure::kInputSeek, false);
    input_file->Read(word, 4);
    if (input_file->Error())
        return Fail(Failure::kInputRead, false);
    if (!input_file->Seek(8))
        return Fail(Failure::kInputSeek, false);
    const size_t got = input_file->Read(frame_buffer, 8);
    if (input_file->Error())
        return Fail(Failure::kInputRead, false);
    if (got < 8 || std::memcmp(frame_buffer, "AVI LIST", 8) != 0) {
        MemoLogWriter(_("Error: ") + _("Input file is not an AVI file!\n"), false);
        CloseFiles(false);
        return false;
    }

    const FdSource source(fileno(input_file->fp()));
    const wxFileOffset file_length = input_file->Length();
    ChunkHead movi;
    const ChunkReader::Step found = WalkToMovi(source, file_length > 0 ? file_length : 0, movi);
    if (found == ChunkReader::Step::kReadError)
        return Fail(Failure::kInputRead, false);
    if (found != ChunkReader::Step::kChunk)
        return NoIndexFound();
    in_pos = movi.end + 4;

    ChunkReader behind(source, movi.end, static_cast<uint64_t>(file_length));
    ChunkHead idx1;
    const ChunkReader::Step step = behind.Next(idx1);
    if (step == ChunkReader::Step::kReadError)
        return Fail(Failure::kInputRead, false);
    // Tested before the step, so that an idx1 with an unusable size returns false below without
    // being reported as not found.
    if (idx1.id != FourCC("idx1"))
        return NoIndexFound();
    if (step != ChunkReader::Step::kChunk) { // no size, or one that fits nowhere
        CloseFiles(false);
        return false;
    }
    // Signed, so that a size that is no multiple of the entry size ends the loop below zero
    // instead of wrapping: with 16-byte entries, 40 goes to 24, 8, -8 after three reads. A size of
    // 0 skips the loop and counts as valid.
    int64_t counter = idx1.size;
    uint64_t at = idx1.Body();
    while (counter > 0) {
        const long n = source.ReadAt(at, frame_buffer, IndexEntryLayout::kSize);
        if (n < 0)
            return Fail(Failure::kInputRead, false);
        // A file that ends inside an entry fails like a bad entry, and the first such entry
        // settles the result.
        if (n < static_cast<long>(IndexEntryLayout::kSize) || !is_frame(frame_buffer, false)) {
            CloseFiles(false);
            return false;
        }
        counter -= static_cast<int64_t>(IndexEntryLayout::kSize);
        at += IndexEntryLayout::kSize;
    }
    CloseFiles(false);
    return true;
}

bool KorvaneCore::NoIndexFound()
{
    MemoLogWriter(_("Error: ") + _("Input's idx1 section not found!\n"), false);
    CloseFiles(false);
    return false;
}
