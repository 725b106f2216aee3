// Cutting a file to length, and removing the index behind the movi list.
#include "KorvaneCore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <wx/intl.h>
#include <wx/log.h>

#include "ByteOrder.h"
#include "FrameIds.h"
#include "Riff.h"

namespace {

// Walks on from where `walk` stands: true when only JUNK chunks are left up
// to its end, or none at all. False in `read` on a read error.
bool PaddingToTheEnd(ChunkReader& walk, bool& read)
{
    read = true;
    for (;;) {
        ChunkHead junk;
        const ChunkReader::Step step = walk.Next(junk);
        if (step == ChunkReader::Step::kReadError) {
            read = false;
            return false;
        }
        if (step == ChunkReader::Step::kEnd)
            return junk.pos >= walk.End();
        if (junk.id != FourCC("JUNK"))
            return false;
        if (step != ChunkReader::Step::kChunk)
            return true; // padding cut short by the end of the file
    }
}

} // namespace

bool KorvaneCore::Truncate(const wxString& path, uint32_t length)
{
    bool done = false;
    const int fd = ::open(path.fn_str(), O_RDWR);
    if (fd >= 0) {
        done = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    if (!done) {
        // The system's reason, for whoever runs us from a terminal.
        std::printf("%s\n", std::strerror(errno));
        std::fflush(stdout);
        wxString text = _("File cannot be truncated at %d");
        text.Replace("%d", wxString::Format("%u", static_cast<unsigned>(length)));
        MemoLogWriter(_("Error: ") + text + "\n", false);
    }
    return done;
}

bool KorvaneCore::Strip(const wxString& path)
{
    if (!IsReady())
        return false;
    bool opened;
    {
        wxLogNull quiet; // reported below, once
        opened = input_file->Open(path, "rb+");
    }
    if (!opened) {
        const int error = errno;
        MemoLogWriter(_("Error: ") + WithReason(_("Input file cannot be opened!\n"), error), true);
        input_file->Close();
        return false;
    }
    // No stream headers are read here: every stream number passes.
    declared_streams = 0;

    const int fd = fileno(input_file->fp());
    const FdSource source(fd);
    const wxFileOffset got = input_file->Length();
    const uint64_t length = got > 0 ? static_cast<uint64_t>(got) : 0;
    ChunkHead movi;
    const ChunkReader::Step found = WalkToMovi(source, length, movi);
    if (found == ChunkReader::Step::kReadError) {
        ReportFailure(Failure::kInputRead);
        CloseFiles(false);
        return false;
    }
    // A movi list too short for its own type is a recording cut off while it
    // was written: cutting there would remove every frame.
    if (found == ChunkReader::Step::kEnd || movi.size < 4)
        return NoIndexFound();

    const uint64_t movi_end = movi.end;
    if (movi_end > 0xFFFFFFFFu) {
        CloseFiles(false);
        MemoLogWriter(_("Error: ") + wxString::Format(_("The movi list ends at byte %llu, beyond 4 GiB: "
                                                        "the file is left as it is.\n"),
                                                      static_cast<unsigned long long>(movi_end)),
                      false);
        return false;
    }

    // Only an idx1 where the movi list ends (or behind padding there) is
    // removed. Anywhere else the movi size is wrong (a bit flip, a writer
    // that never set it, a download cut short) and cutting there would take
    // frames with it.
    ChunkReader behind(source, movi_end, length, ChunkReader::Pad::kWord, ChunkReader::Sizes::kUnsigned);
    ChunkHead idx1;
    ChunkReader::Step step = behind.Next(idx1);
    while (step == ChunkReader::Step::kChunk && idx1.id == FourCC("JUNK"))
        step = behind.Next(idx1);
    if (step == ChunkReader::Step::kReadError) {
        ReportFailure(Failure::kInputRead);
        CloseFiles(false);
        return false;
    }
    if (idx1.id != FourCC("idx1")) {
        const bool amid_frames = MoviEndsAmidFrames(fd, movi.pos, movi_end, length);
        CloseFiles(false);
        if (amid_frames)
            MemoLogWriter(_("Error: ") + wxString::Format(_("The movi list's size makes it end at byte %llu, before "
                                                            "its last frame: the file is left as it is. A repair "
                                                            "mends the size.\n"),
                                                          static_cast<unsigned long long>(movi_end)),
                          false);
        else
            MemoLogWriter(_("Error: ") + _("No index stands behind the movi list: there is nothing to strip.\n"),
                          false);
        return false;
    }

    // An index cut short by the end of the file, or followed by padding
    // only, is cut off with it. Anything else behind it (further RIFF parts
    // of an OpenDML file, chunks a writer appended) stays: the index then
    // becomes padding itself.
    bool read = true;
    const bool tail = step != ChunkReader::Step::kChunk || PaddingToTheEnd(behind, read);
    if (!read) {
        ReportFailure(Failure::kInputRead);
        CloseFiles(false);
        return false;
    }
    if (!tail) {
        const bool written = ::pwrite(fd, "JUNK", 4, static_cast<off_t>(idx1.pos)) == 4;
        if (!written)
            ReportFailure(Failure::kOutputWrite);
        CloseFiles(false);
        return written;
    }
    CloseFiles(false);
    return Truncate(path, static_cast<uint32_t>(movi_end));
}

bool KorvaneCore::MoviEndsAmidFrames(int fd, uint64_t movi_pos, uint64_t movi_end, uint64_t length)
{
    using frame_ids::IsDigit;
    const FdSource source(fd);
    uint8_t head[12];
    auto stream_chunk = [this, &head]() {
        return is_frame(head, false) || (head[0] == 'i' && head[1] == 'x' && IsDigit(head[2]) && IsDigit(head[3])) ||
               (id_is(head, "LIST") && id_is(head + 8, "rec "));
    };
    // The chunks of the list from its first one, while they are chunks: one
    // whose body or pad byte passes the declared end says the size is short.
    ChunkReader walk(source, movi_pos + 12, length);
    while (walk.Pos() < movi_end) {
        ChunkHead chunk;
        if (walk.Next(chunk) != ChunkReader::Step::kChunk)
            break;
        std::memcpy(head, chunk.id.data(), 4);
        put_u32le(head + 4, chunk.size);
        if (!ValidHead(head))
            break;
        if (walk.Pos() > movi_end)
            return true;
    }
    std::memset(head, 0, sizeof head);
    const long got = source.ReadAt(movi_end, head, sizeof head);
    if (got <= 0)
        return false; // the file ends there
    // The chunks lead exactly to the declared end: only a frame right behind
    // it says the list goes on.
    if (walk.Pos() == movi_end)
        return got == static_cast<long>(sizeof head) && stream_chunk();
    // Damage stopped the walk: a frame at the declared end, or bytes there
    // that head no chunk at all, are the list's own data.
    return got < 8 || stream_chunk() || !FourCC::At(head).IsText() ||
           get_u32le(head + 4) > length - movi_end - 8;
}
