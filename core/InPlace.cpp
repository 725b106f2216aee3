// Repair in place: the input is its own output. Frames that stay are left
// where they are; cutting, frames move down, each written with a JUNK head
// over the stretch up to the read position, so that the file holds no frame
// twice whenever the program is killed. The old index becomes padding, and
// after a stop the frames moved so far get an index behind the stretch.
#include "InPlace.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <wx/intl.h>

#include "FileIo.h"
#include "KorvaneCore.h"
#include "Riff.h"

namespace {

using Failure = KorvaneCore::Failure;

// A head field of a chunk that stays where it is, written beside the stream
// where that works, else through it.
bool WriteIntoHead(KorvaneCore& e, uint64_t at, const uint8_t* data, size_t n)
{
    if (e.WriteInPlace(at, data, n))
        return true;
    if (!e.output_file->Seek(static_cast<wxFileOffset>(at)) || e.output_file->Write(data, n) != n) {
        e.ReportFailure(Failure::kOutputWrite);
        return false;
    }
    return true;
}

// Bytes through the output stream at `at`.
bool WriteThrough(KorvaneCore& e, uint64_t at, const uint8_t* data, size_t n)
{
    if (!e.output_file->Seek(static_cast<wxFileOffset>(at))) {
        e.ReportFailure(Failure::kOutputSeek);
        return false;
    }
    if (e.output_file->Write(data, n) != n) {
        e.ReportFailure(Failure::kOutputWrite);
        return false;
    }
    return true;
}

// In place, a result that keeps the input's layout already holds its
// stretches and its unreadable bytes; only the header is read.
class InPlaceOutput : public PassOutput
{
public:
    InPlaceOutput(KorvaneCore& engine, bool cut_out) : PassOutput(engine, cut_out) {}
    Mode Kind() const override { return Mode::kInPlace; }
    bool CopyHeader(uint64_t n) override { return ReadHeaderOnly(e_, n); }
    bool WriteRoom(uint64_t, const uint8_t*, size_t) override { return true; } // none is made in place
    bool KeepStretch(uint64_t, uint64_t, uint64_t, const uint8_t*) override { return true; }
    bool KeepZeros(uint64_t, uint64_t) override { return true; }

    // A frame at an odd offset that the cut has not moved back stays there:
    // its pad byte would overwrite the next chunk's first byte.
    bool PadsBefore(uint64_t out_at, uint64_t in_at) const override
    {
        return PassOutput::PadsBefore(out_at, in_at) && out_at < in_at;
    }
    // Cutting, a chunk moves down only where a kill at any moment leaves it
    // once in the file (see KorvaneCore::PlaceMoved).
    uint64_t Place(uint64_t out_at, uint64_t in_at, uint64_t bytes, bool placeholder) override
    {
        from_ = out_at;
        safe_ = false;
        return cut_ ? e_.PlaceMoved(out_at, in_at, bytes, placeholder, &safe_) : out_at;
    }
    // A frame that moves is read beside the stream.
    bool NeedsPayload(const Frame& f) const override { return !Stays(f) && !f.placeholder && !Large(f); }
    bool WriteFrame(const Frame& f) override
    {
        if (safe_) {
            safe_ = false;
            if (!Stays(f))
                return e_.MoveChunk(f, from_);
            // Too large to move: it stays, the stretch before it padding.
            return e_.CoverStretch(from_, f.out_at, f.pad_before) &&
                   (!f.size_mended || WriteIntoHead(e_, f.in_at + 4, f.held + 4, 4));
        }
        e_.cover_at_ = UINT64_MAX; // what covers the stretch is no longer known
        // Written beside the stream, unless the input ends inside the frame.
        const bool whole = !NeedsPayload(f) || f.held_bytes >= f.bytes;
        static const uint8_t zero = 0;
        if (f.pad_before && !(whole && e_.WriteInPlace(f.out_at - 1, &zero, 1)) &&
            !WriteThrough(e_, f.out_at - 1, &zero, 1))
            return false;
        // A size that had to be mended is written into the head of a frame that
        // stays, as the new index says it.
        if (Stays(f))
            return !f.size_mended || WriteIntoHead(e_, f.in_at + 4, f.held + 4, 4);
        if (Large(f))
            return CopyLarge(e_, f);
        return (whole && e_.WriteInPlace(f.out_at, f.held, f.bytes)) ||
               WriteThrough(e_, f.out_at, f.held, f.bytes);
    }

private:
    // Without cutting nothing moves; cutting, a frame the cut has not moved
    // back is already where it belongs and is not written again.
    bool Stays(const Frame& f) const { return !cut_ || (f.out_at == f.in_at && !f.placeholder); }
    uint64_t from_ = 0;  // where the result stood when the chunk was placed
    bool safe_ = false;  // placed by PlaceMoved: written by MoveChunk
};

} // namespace

std::unique_ptr<PassOutput> MakeInPlaceOutput(KorvaneCore& engine, bool cut_out)
{
    return std::unique_ptr<PassOutput>(new InPlaceOutput(engine, cut_out));
}

bool KorvaneCore::LockInput(const wxString& path)
{
    struct stat by_stream;
    struct stat by_lock;
    input_lock_fd_ = ::open(path.fn_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (input_lock_fd_ < 0 || ::fstat(input_lock_fd_, &by_lock) != 0 ||
        ::fstat(fileno(input_file->fp()), &by_stream) != 0 || by_lock.st_dev != by_stream.st_dev ||
        by_lock.st_ino != by_stream.st_ino) {
        const int error = input_lock_fd_ < 0 ? errno : ENOENT;
        MemoLogWriter(_("Error: ") + WithReason(_("Input file cannot be opened!\n"), error), true);
        CloseFiles(false);
        return false;
    }
    if (::flock(input_lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            MemoLogWriter(_("Error: ") + _("The input file is being repaired by another program; it is left as "
                                           "it is.\n"),
                          true);
        else
            MemoLogWriter(_("Error: ") + WithReason(_("Input file cannot be locked.\n"), errno), true);
        CloseFiles(false);
        return false;
    }
    return true;
}

bool KorvaneCore::InputGrew()
{
    MemoLogWriter(_("Error: ") + _("The input file grew during the repair: another program is still writing it. "
                                   "What it added is left as it is; repair the file once it is complete.\n"),
                  true);
    CloseFiles(true);
    return false;
}

bool KorvaneCore::WriteInPlace(uint64_t pos, const uint8_t* data, size_t n)
{
    // In place the input stream is the output too. Writing through it would
    // turn it from reading to writing and back at every frame, and glibc then
    // reads its whole buffer again; a write beside it keeps the read-ahead.
    // What is written lies before the position the pass reads next, so the
    // stream never hands out bytes that changed under it.
    if (output_file != input_file || !input_file->IsOpened() || __fpending(input_file->fp()) > 0)
        return false;
    const int fd = fileno(input_file->fp());
    if (cover_in_place_ && n >= 8)
        return WriteMovedFrame(fd, pos, data, n);
    return PwriteFully(fd, pos, data, n);
}

void KorvaneCore::CoverMovedStretch()
{
    cover_in_place_ = false;
    if (!input_file->IsOpened() || output_file != input_file || out_pos >= in_pos)
        return; // nothing has moved: the file is as it was
    FILE* fp = input_file->fp();
    std::fflush(fp);
    const int fd = fileno(fp);
    auto put = [fd](uint64_t at, const void* data, size_t n) {
        return ::pwrite(fd, data, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    };
    // Chunks start at even positions: the pad byte behind the last frame moved,
    // and the one behind the chunk just read, are not part of the stretch.
    uint64_t from = out_pos;
    uint64_t to = in_pos + (in_pos & 1);
    if (from & 1) {
        static const uint8_t zero = 0;
        if (!put(from, &zero, 1))
            return;
        ++from;
    }
    if (to < from + 8)
        return; // too short for a chunk head: a second repair passes over it as damage
    uint8_t head[8];
    std::memcpy(head, "JUNK", 4);
    const uint32_t size = static_cast<uint32_t>(to - from - 8);
    for (int i = 0; i < 4; ++i)
        head[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    if (!put(from, head, sizeof head))
        return;

    // The old index names frames at the places they had: it goes, and where
    // it can, a new one takes its place: the frames moved, then what the old
    // one says of the frames behind the stretch, where they lie.
    DisableOldIndex(fd, to);
    IndexBehindStop(fd, to);
    MemoLogWriter(_("Info: ") + _("The frames moved so far stay, followed by the rest of the file as it was; "
                                  "a second repair completes it.\n"),
                  false);
}

void KorvaneCore::DisableOldIndex(int fd, uint64_t behind)
{
    if (old_index_disabled_)
        return;
    old_index_disabled_ = true;
    // Its chunk stays, as padding, behind the movi list it followed (whatever
    // that list's size: only its end is wanted).
    if (movi_start < 8)
        return;
    const FdSource source(fd);
    ChunkHead movi;
    if (ChunkReader(source, movi_start - 8u, UINT64_MAX, ChunkReader::Pad::kWord, ChunkReader::Sizes::kUnsigned)
            .Next(movi) != ChunkReader::Step::kChunk)
        return;
    const uint64_t idx1 = movi.Padded();
    ChunkHead head;
    ChunkReader(source, idx1, UINT64_MAX).Next(head);
    if (idx1 >= behind && head.id == FourCC("idx1")) {
        if (::pwrite(fd, "JUNK", 4, static_cast<off_t>(idx1)) == 4)
            old_index_at_ = idx1;
        else
            old_index_disabled_ = false;
    }
}

bool KorvaneCore::WriteMovedFrame(int fd, uint64_t pos, const uint8_t* data, size_t n)
{
    // The frame's own chunk ends at in_pos; the next one starts at an even position.
    const uint64_t end = pos + n;
    const uint64_t head_at = end + (end & 1);
    const uint64_t cover_to = in_pos + (in_pos & 1);
    uint8_t tail[9] = {0, 'J', 'U', 'N', 'K'};
    size_t tail_bytes = 0;
    if (pos < in_pos && cover_to >= head_at + 8) {
        DisableOldIndex(fd, cover_to);
        const uint32_t size = static_cast<uint32_t>(cover_to - head_at - 8);
        for (int i = 0; i < 4; ++i)
            tail[5 + i] = static_cast<uint8_t>(size >> (8 * i));
        tail_bytes = 9;
    }
    const uint8_t* tail_start = (end & 1) ? tail : tail + 1;
    if (tail_bytes > 0 && !(end & 1))
        tail_bytes = 8;
    // One call: the head is never missing behind a frame that is there.
    struct iovec parts[2] = {{const_cast<uint8_t*>(data), n}, {const_cast<uint8_t*>(tail_start), tail_bytes}};
    size_t left = n + tail_bytes;
    uint64_t at = pos;
    int first = 0;
    while (left > 0) {
        const ssize_t w = ::pwritev(fd, parts + first, tail_bytes > 0 ? 2 - first : 1, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        size_t done = static_cast<size_t>(w);
        left -= done;
        at += done;
        while (first < 2 && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return true;
}

namespace {

// A kill cuts a write short only where a page ends: eight bytes that start
// here reach the file whole or not at all.
constexpr uint64_t kPage = 4096;
bool InOnePage(uint64_t at)
{
    return at % kPage <= kPage - 8;
}

void JunkHead(uint8_t* head, uint64_t at, uint64_t to)
{
    std::memcpy(head, "JUNK", 4);
    const uint32_t size = static_cast<uint32_t>(to - at - 8);
    for (int i = 0; i < 4; ++i)
        head[4 + i] = static_cast<uint8_t>(size >> (8 * i));
}

bool PwritevFully(int fd, struct iovec* parts, int count, uint64_t at)
{
    int first = 0;
    while (first < count) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        const ssize_t w = ::pwritev(fd, parts + first, count - first, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        size_t done = static_cast<size_t>(w);
        at += done;
        while (first < count && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (first < count) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return true;
}

} // namespace

uint64_t KorvaneCore::PlaceMoved(uint64_t out_at, uint64_t in_at, uint64_t bytes, bool placeholder, bool* safe)
{
    *safe = false;
    const bool made = in_at == UINT64_MAX;
    // What the chunk and the JUNK behind it may take: the bytes before its
    // old place, or before the next chunk for one made in memory.
    const uint64_t limit = made ? in_pos : in_at;
    if (out_at >= limit || (out_at & 1) != 0)
        return out_at;
    const uint64_t even = bytes + (bytes & 1);
    // Where its head or the JUNK head behind it would cross a page end, it
    // moves on behind eight bytes of padding, a few bytes more at most.
    for (uint64_t at = out_at; at <= out_at + 24 && (at == out_at || InOnePage(out_at));
         at += at == out_at ? 8 : 2) {
        const uint64_t end = at + even;
        if (InOnePage(at) && ((made && end == limit) || (InOnePage(end) && end + 8 <= limit))) {
            *safe = true;
            return at;
        }
    }
    if (made)
        return limit; // no room for it: left out
    if (!placeholder && limit - out_at >= 8) {
        *safe = true;
        return in_at; // it stays; the stretch before it becomes padding
    }
    return out_at;
}

bool KorvaneCore::CoverStretch(uint64_t from, uint64_t to, bool pad_before)
{
    const int fd = fileno(input_file->fp());
    static const uint8_t zero = 0;
    uint8_t head[8];
    JunkHead(head, from, to);
    const bool covered = cover_at_ == from && cover_to_ == to;
    if ((pad_before && !PwriteFully(fd, from - 1, &zero, 1)) || (!covered && !PwriteFully(fd, from, head, 8))) {
        const int error = errno;
        MemoLogWriter(_("Error: ") + WithReason(_("Output file write error.\n"), error), true);
        CloseFiles(true);
        return false;
    }
    cover_at_ = UINT64_MAX;
    return true;
}

bool KorvaneCore::MoveChunk(const PassOutput::Frame& f, uint64_t from)
{
    const int fd = fileno(input_file->fp());
    const bool made = f.in_at == UINT64_MAX;
    const uint64_t limit = made ? in_pos : f.in_at;
    const uint64_t at = f.out_at;
    const uint64_t end = at + f.bytes;
    const uint64_t tail_at = end + (end & 1);
    const uint64_t cover_to = in_pos; // behind the chunk's old place
    auto failed = [&]() {
        const int error = errno;
        MemoLogWriter(_("Error: ") + WithReason(_("Output file write error.\n"), error), true);
        // A stop leaves the file as the moves so far made it: the chunk is
        // still at its old place, under no padding.
        out_pos = from;
        if (!made)
            in_pos = f.in_at;
        cover_at_ = UINT64_MAX;
        CloseFiles(true);
        return false;
    };
    uint8_t head[8];
    std::memcpy(head, f.held, 8);
    static const uint8_t zero = 0;

    // Up to its old place the file holds nothing the result keeps: a JUNK
    // head over that stretch, unless the one there already covers it.
    uint8_t cover[8];
    JunkHead(cover, from, limit);
    if (f.pad_before && !PwriteFully(fd, from - 1, &zero, 1))
        return failed();
    if (!(cover_at_ == from && cover_to_ == limit) && !PwriteFully(fd, from, cover, 8))
        return failed();
    cover_at_ = from;
    cover_to_ = limit;
    // Behind padding: a JUNK head of its own first, under the cover.
    if (at > from) {
        uint8_t filler[8];
        JunkHead(filler, at, limit);
        if (!PwriteFully(fd, at, filler, 8))
            return failed();
    }

    // Its bytes and the JUNK head behind it, all under the cover.
    uint8_t tail[9] = {0};
    const bool with_tail = tail_at < cover_to;
    JunkHead(tail + 1, tail_at, with_tail ? cover_to : tail_at + 8);
    struct iovec trailer = {(end & 1) ? tail : tail + 1, with_tail ? ((end & 1) ? 9u : 8u) : ((end & 1) ? 1u : 0u)};
    if (!PassOutput::IsLarge(f) || made) {
        struct iovec parts[2] = {{f.held + 8, f.bytes - 8}, trailer};
        if (!PwritevFully(fd, parts, 2, at + 8))
            return failed();
    } else {
        // Larger than the work buffer: piece by piece from its old place,
        // which the copy does not reach.
        for (uint64_t done = 8; done < f.bytes;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(f.bytes - done, kBlockSize));
            const long got = FdSource(fd).ReadAt(f.in_at + done, frame_buffer, piece);
            if (got < 0) {
                ReportFailure(Failure::kInputRead);
                cover_at_ = UINT64_MAX;
                out_pos = from;
                in_pos = f.in_at;
                CloseFiles(true);
                return false;
            }
            if (static_cast<size_t>(got) < piece) // the input ends inside the chunk
                std::memset(frame_buffer + got, 0, piece - static_cast<size_t>(got));
            if (!PwriteFully(fd, at + done, frame_buffer, piece))
                return failed();
            done += piece;
        }
        if (trailer.iov_len > 0 && !PwritevFully(fd, &trailer, 1, end))
            return failed();
    }
    // The padding before it shrinks to its eight bytes.
    if (at > from) {
        uint8_t size[4] = {static_cast<uint8_t>(at - from - 8), 0, 0, 0};
        if (!PwriteFully(fd, from + 4, size, 4))
            return failed();
    }
    // Its head, last: before it the chunk stands at its old place, after it
    // here, and never in both.
    DisableOldIndex(fd, cover_to);
    if (!PwriteFully(fd, at, head, 8))
        return failed();
    cover_at_ = with_tail ? tail_at : UINT64_MAX;
    cover_to_ = cover_to;
    return true;
}

void KorvaneCore::CoverTail(int fd, uint64_t from)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || (from & 1) || static_cast<uint64_t>(st.st_size) < from + 8 ||
        static_cast<uint64_t>(st.st_size) - from - 8 > 0xFFFFFFFFu)
        return;
    const uint32_t size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) - from - 8);
    uint8_t head[8] = {'J', 'U', 'N', 'K'};
    for (int i = 0; i < 4; ++i)
        head[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    if (::pwrite(fd, head, sizeof head, static_cast<off_t>(from)) != static_cast<ssize_t>(sizeof head)) {
        // Reported by the writes that follow, which fail the same way.
    }
}

namespace {
uint32_t U32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
bool ReadAll(int fd, uint8_t* out, size_t n, uint64_t at)
{
    return ::pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}
bool WriteAll(int fd, const uint8_t* data, size_t n, uint64_t at)
{
    return ::pwrite(fd, data, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}
} // namespace

void KorvaneCore::IndexBehindStop(int fd, uint64_t behind)
{
    // Only where the old index was found and turned into padding, and the new
    // entries are all in memory.
    if (old_index_at_ == 0 || pass_index.SpilledBytes() > 0)
        return;
    uint8_t word[8];
    const uint64_t at = old_index_at_;
    struct stat st;
    if (at < behind || ::fstat(fd, &st) != 0 || !ReadAll(fd, word, 8, at) || std::memcmp(word, "JUNK", 4) != 0)
        return;
    const uint64_t old_bytes = U32(word + 4) & ~15u;
    const uint64_t file_end = static_cast<uint64_t>(st.st_size);
    if (at + 8 + old_bytes > file_end)
        return;
    std::vector<uint8_t> old_index(static_cast<size_t>(old_bytes));
    if (old_bytes > 0 && !ReadAll(fd, old_index.data(), old_index.size(), at + 8))
        return;

    // The old entries of frames behind the stretch, each checked against the
    // chunk head it names. Offsets count from the movi list or, with some
    // writers, from the file's start.
    std::vector<uint8_t> kept;
    int base_kind = -1; // 0: from the file's start, 1: from the movi list
    for (size_t i = 0; i + 16 <= old_index.size(); i += 16) {
        uint8_t* e = old_index.data() + i;
        const uint64_t off = U32(e + 8);
        if (base_kind < 0) {
            uint8_t id[4];
            if (ReadAll(fd, id, 4, movi_start + off) && std::memcmp(id, e, 4) == 0)
                base_kind = 1;
            else if (ReadAll(fd, id, 4, off) && std::memcmp(id, e, 4) == 0)
                base_kind = 0;
            else
                return;
        }
        const uint64_t pos = base_kind == 1 ? movi_start + off : off;
        if (pos < behind)
            continue;
        uint8_t head[8];
        if (!ReadAll(fd, head, 8, pos) || std::memcmp(head, e, 4) != 0 || U32(head + 4) != U32(e + 12))
            return; // not an index to go by
        PutU32(e + 8, static_cast<uint32_t>(pos - movi_start));
        kept.insert(kept.end(), e, e + 16);
    }
    const uint64_t ours = pass_index.MemoryBytes();
    const uint64_t bytes = ours + kept.size();
    // In the old index's place; longer, only where nothing follows it.
    const bool last = at + 8 + old_bytes == file_end;
    if (bytes > old_bytes && !last)
        return;
    if (bytes > 0xFFFFFFF0u || at + 8 + bytes > 0xFFFFFFFFu)
        return;
    // Entries first, the head last: up to then the chunk is padding.
    if ((ours > 0 && !WriteAll(fd, pass_index.Memory(), static_cast<size_t>(ours), at + 8)) ||
        (!kept.empty() && !WriteAll(fd, kept.data(), kept.size(), at + 8 + ours)))
        return;
    if (bytes < old_bytes) {
        uint8_t junk[8] = {'J', 'U', 'N', 'K'};
        PutU32(junk + 4, static_cast<uint32_t>(old_bytes - bytes - 8));
        if (!WriteAll(fd, junk, 8, at + 8 + bytes))
            return;
    } else if (bytes > old_bytes) {
        // The RIFF chunk grows with its last chunk.
        uint8_t riff[4];
        if (!ReadAll(fd, riff, 4, 4))
            return;
        const uint64_t riff_end = static_cast<uint64_t>(U32(riff)) + 8;
        if (riff_end == file_end || riff_end == file_end - (file_end & 1)) {
            PutU32(riff, static_cast<uint32_t>(at + 8 + bytes - 8));
            if (!WriteAll(fd, riff, 4, 4))
                return;
        }
    }
    std::memcpy(word, "idx1", 4);
    PutU32(word + 4, static_cast<uint32_t>(bytes));
    WriteAll(fd, word, 8, at);
}
