// Cutting a file to length, and removing the index behind the movi list.
#include "KorvaneCore.h"

#include <wx/filename.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <wx/intl.h>
#include <wx/log.h>

#include "Riff.h"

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

    const wxFileOffset length = input_file->Length();
    ChunkHead movi;
    const ChunkReader::Step found =
        WalkToMovi(FdSource(fileno(input_file->fp())), length > 0 ? static_cast<uint64_t>(length) : 0, movi);
    if (found == ChunkReader::Step::kReadError) {
        ReportFailure(Failure::kInputRead);
        CloseFiles(false);
        return false;
    }
    // A movi list too short for its own type is a recording cut off while it
    // was written: cutting there would remove every frame.
    if (found == ChunkReader::Step::kEnd || movi.size < 4)
        return NoIndexFound();
    in_pos = movi.end + 4;
    CloseFiles(false);

    const uint64_t movi_end = in_pos - 4;
    if (movi_end > 0xFFFFFFFFu) {
        MemoLogWriter(_("Error: ") + wxString::Format(_("The movi list ends at byte %llu, beyond 4 GiB: "
                                                        "the file is left as it is.\n"),
                                                      static_cast<unsigned long long>(movi_end)),
                      false);
        return false;
    }
    // A truncated download declares a movi list longer than the file: there is
    // no index behind it to remove, and cutting "there" would grow the file.
    const wxFileOffset file_length = wxFileName::GetSize(path).GetValue();
    if (file_length >= 0 && movi_end >= static_cast<uint64_t>(file_length))
        return true;
    // Further RIFF parts (OpenDML) follow the first one: cutting would lose
    // them. The idx1 becomes padding instead; the standard indexes of the
    // parts stay, as they still lead to the frames.
    bool failed = false;
    if (LaterRiffParts(path, movi_end, failed))
        return !failed;
    return Truncate(path, static_cast<uint32_t>(movi_end));
}

bool KorvaneCore::LaterRiffParts(const wxString& path, uint64_t movi_end, bool& failed)
{
    const int fd = ::open(path.fn_str(), O_RDWR);
    if (fd < 0)
        return false; // Truncate then says why
    const FdSource source(fd);
    struct stat st;
    const uint64_t length = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    ChunkHead first;
    ChunkHead behind;
    const bool parts = HeadBehindFirstPart(source, length, first, behind) == ChunkReader::Step::kChunk &&
                       first.end >= movi_end && (behind.IsRiff("AVIX") || behind.IsRiff("AVI "));
    if (parts) {
        // The first part's own idx1, right behind its movi list and inside it.
        ChunkReader inside(source, movi_end, first.end, ChunkReader::Pad::kNone, ChunkReader::Sizes::kUnsigned);
        ChunkHead idx1;
        if (inside.Next(idx1) == ChunkReader::Step::kChunk && idx1.id == FourCC("idx1") &&
            ::pwrite(fd, "JUNK", 4, static_cast<off_t>(movi_end)) != 4) {
            ReportFailure(Failure::kOutputWrite);
            failed = true;
        }
    }
    ::close(fd);
    return parts;
}
