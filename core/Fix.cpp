// The fix pass: walks the movi list chunk by chunk, copies (or leaves in place)
// the frames it can read, passes over damaged stretches and builds a new index.
#include "KorvaneCore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include <wx/filename.h>
#include <wx/intl.h>

#include "ByteOrder.h"
#include "FrameIds.h"
#include "PassOutput.h"
#include "Riff.h"

namespace {

// stdio buffers of the input and of a separate output: frames are read and
// written in small pieces, so a buffer saves most system calls. Each byte
// passes through the buffer on its way: one that stays in the processor's
// cache is copied fastest (1 MiB buffers were measured 1.5 to 3 times slower).
constexpr size_t kIoBufferSize = 131072;

// The kernel copies every byte into or out of these buffers: it copies fastest
// to and from a page boundary (16 bytes off, reading was measured 1.4 times
// slower). Without one, stdio allocates its own buffer of the same size.
constexpr size_t kIoBufferAlignment = 4096;
struct FreeIoBuffer
{
    void operator()(char* p) const { std::free(p); }
};
using IoBuffer = std::unique_ptr<char, FreeIoBuffer>;
IoBuffer NewIoBuffer()
{
    return IoBuffer(static_cast<char*>(std::aligned_alloc(kIoBufferAlignment, kIoBufferSize)));
}

// search_frame tests chunk starts up to 20 bytes before the end of what it is
// given; the next block begins at the first start it did not test, so no frame
// is passed over at a block boundary. A multiple of 4 keeps the alignment of
// the search the same in every block.
constexpr uint32_t kBlockStep = KorvaneCore::kBlockSize - 20;

// Records of a broken idx1 are passed over as whole entries.
constexpr size_t kEntry = IndexEntryLayout::kSize;

// The largest position a 32-bit index offset and RIFF size can describe.
constexpr wxFileOffset kMaxInputLength = 0xFFFFFFFFLL;

wxString FileNamePart(const wxString& path)
{
    return path.AfterLast(wxFileName::GetPathSeparator());
}

// True when both names lead to one file (same device and inode): another
// spelling, a hard link or a symbolic link.
bool SameFile(const wxString& a, const wxString& b)
{
    struct stat sa;
    struct stat sb;
    if (::stat(a.fn_str(), &sa) != 0 || ::stat(b.fn_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// "%d" of a message filled with a count that may pass 2^31.
wxString WithCount(const wxString& message, uint64_t count)
{
    wxString text = message;
    text.Replace("%d", wxString::Format("%llu", static_cast<unsigned long long>(count)), false);
    return text;
}

// "%u" of a message filled with a position that may pass 4 GiB.
wxString WithPosition(const wxString& message, uint64_t pos)
{
    wxString text = message;
    text.Replace("%u", wxString::Format("%llu", static_cast<unsigned long long>(pos)), false);
    return text;
}

// Closes whatever a pass left open before its stdio buffers are freed.
struct OpenFilesGuard
{
    KorvaneCore& engine;
    ~OpenFilesGuard()
    {
        if (engine.input_file->IsOpened() || engine.output_file->IsOpened() || engine.spare_file->IsOpened())
            engine.CloseFiles(false);
    }
};

} // namespace

bool KorvaneCore::Fix(const wxString& input_path, const wxString& output_path_arg, bool keep_original_arg,
                      bool cut_out, bool check_only, bool key_recovery)
{
    if (!IsReady())
        return false;

    // --- Preparation -----------------------------------------------------
    // Only a pass that writes a separate file may delete it on failure.
    keep_original = keep_original_arg && !check_only;
    output_path = output_path_arg;
    pass_index.Reset(index_capacity);
    unreadable_logged_.clear();
    read_error_seen_ = false;
    ClearHeaderRecords();
    for (int s = 0; s < kStreams; ++s) {
        frame_count[s] = 0;
        stream_bytes[s] = 0;
    }
    scan_errors = 0;
    super_indexes_sound_ = -1;
    error_count = 0;
    check_clean = false;
    sizes_mended = 0;
    index_full = false;
    output_full = false;
    riff_parts.clear();
    odml_ = OdmlState();
    odml_keep_ = OdmlKeepState();
    data_end = 0;
    cut_off = CutOff();
    key_wait = false;
    key_wait_dropped = 0;
    key_ahead_from_ = UINT64_MAX;
    key_ahead_at_ = UINT64_MAX;
    key_blind_logged = false;
    smallest_video_chunk = 0;
    swallowed_at_ = 0;
    std::fill(std::begin(largest_chunk_), std::end(largest_chunk_), 0u);
    list_end_ = 0;
    sync_ = StreamSync();
    sync_.check = check_only;
    svq3_type = 0;
    svq3_byte = 0;
    movi_end = 0;
    input_index.clear();
    ReadStreamFormats(nullptr, 0);
    header_mends.clear();
    header_lost = false;
    output_file = spare_file;

    if (!headless_pass_) { // else the file's header was lost, and has been said
        MemoLogWriter(_("Processing file: "), false);
        MemoLogWriter(FileNamePart(input_path) + "\n", false);
    }

    // --- Probe --------------------------------------------------------------
    const int kind = IsAvi(input_path);
    // No header, but frames: a file whose header is lost.
    const int64_t headless_at = probe_failed_ || headless_pass_ ? -1 : HeaderLostAt(input_path, kind);
    if (headless_at >= 0)
        return FixHeadless(input_path, output_path_arg, keep_original_arg, cut_out, check_only, key_recovery,
                           static_cast<uint64_t>(headless_at));
    if (kind == 2) {
        MemoLogWriter(wxString::Format(_("Input file is a Matroska (MKV) file, which Korvane does not repair.\n"
                                         "For MKV files, see the home page of the Tarnholt project: %s\n"),
                                       "http://tarnholt.korvane.org/"),
                      true);
        return false;
    }
    if (kind != 1) {
        // A file that could not be read has been reported as such already.
        if (!probe_failed_)
            MemoLogWriter(_("Error: ") + _("Input file is not an AVI file!\n"), false);
        CloseFiles(false);
        return false;
    }

    // --- Opening input and output ---------------------------------------
    cover_in_place_ = false;
    const IoBuffer input_buffer = NewIoBuffer();
    const IoBuffer output_buffer = NewIoBuffer();
    OpenFilesGuard guard{*this};

    // A check never writes, so it never needs write access to the input.
    const bool in_place = !keep_original_arg && !check_only;
    if (!input_file->Open(input_path, in_place ? "rb+" : "rb")) {
        const int error = errno;
        MemoLogWriter(_("Error: ") + WithReason(_("Input file cannot be opened!\n"), error), true);
        input_file->Close();
        return false;
    }
    // In place the file is this repair's alone for the whole run: a second
    // repair of it (another program, or the window) would move frames this
    // one is reading. The lock lives on a descriptor of its own, so that the
    // stream may be opened again after the file is cut.
    if (in_place && !LockInput(input_path))
        return false;
    // In place the frames that move are written beside the stream
    // (WriteInPlace), which therefore only reads during the scan.
    std::setvbuf(input_file->fp(), input_buffer.get(), _IOFBF, kIoBufferSize);
    if (!keep_original_arg)
        output_file = input_file;

    const wxFileOffset file_length = input_file->Length();
    if (file_length < 0) {
        ReportFailure(Failure::kInputSeek);
        CloseFiles(false);
        return false;
    }
    // Index offsets and the RIFF size are 32-bit: a longer file is repaired as
    // an OpenDML file of parts. Cut into a separate file it is rebuilt; without
    // cutting its frames stay and its standard indexes are rebuilt around them.
    // Cutting in place is refused: the result's header and part indexes need
    // more room than the input has before the frames, which would be written
    // over frames not yet read.
    if (file_length > kMaxInputLength && !keep_original_arg && cut_out && !check_only) {
        MemoLogWriter(_("Error: ") + _("Input file is larger than 4 GiB: cut out in place, the repaired layout "
                                       "would overwrite frames not yet read. Repair it into a separate file, "
                                       "or in place without cutting.\n"),
                      true);
        CloseFiles(false);
        return false;
    }
    const uint64_t length = static_cast<uint64_t>(file_length);
    odml_keep_ = OdmlKeepState();
    // Without cutting, only a file of parts can be described past 4 GiB: the
    // first RIFF part is followed by a continuation. A shorter file of parts
    // gets its standard indexes rebuilt the same way, where damage left them
    // naming frames that are gone or leaving frames out.
    const bool chained = !cut_out && !check_only && OdmlKeepChained(length);
    odml_keep_.active = !cut_out && !check_only && (file_length > kMaxInputLength || chained);
    if (odml_keep_.active && !chained) {
        MemoLogWriter(_("Error: ") + _("The repaired file would pass 4 GiB, which its sizes cannot describe; "
                                       "no result is written.\n"),
                      true);
        CloseFiles(false);
        return false;
    }

    if (keep_original) {
        if (SameFile(input_path, output_path)) {
            MemoLogWriter(_("Error: ") + _("Input and output are the same file!\n"), true);
            CloseFiles(false);
            return false;
        }
        if (!OpenOutput(input_path))
            return false;
        std::setvbuf(output_file->fp(), output_buffer.get(), _IOFBF, kIoBufferSize);
    }
    input_length_ = length;
    // Without a thread for the copy, frames pass through memory as before.
    const bool direct =
        keep_original && use_copy_thread && range_writer_.Start(fileno(input_file->fp()), fileno(output_file->fp()));
    // The heads come from a mapping of the input, read on this thread, in
    // every mode: a read of each head cost more than the copy of the frames.
    head_reader_.Reset(fileno(input_file->fp()), length, true);
    heads_only_ = check_only || in_place;
    // However the pass ends, the next one starts without the mapping.
    struct HeadsOnlyEnd
    {
        KorvaneCore& engine;
        ~HeadsOnlyEnd()
        {
            engine.heads_only_ = false;
            engine.head_reader_.Reset(-1);
        }
    } heads_only_end{*this};
    // Where what the pass keeps goes, decided once.
    PassOutput* const output = &UseOutput(check_only  ? PassOutput::Mode::kCheck
                                          : in_place  ? PassOutput::Mode::kInPlace
                                          : direct    ? PassOutput::Mode::kSeparate
                                                      : PassOutput::Mode::kBuffered,
                                          cut_out);

    auto input_seek = [this](uint64_t pos) { return input_file->Seek(static_cast<wxFileOffset>(pos)); };
    auto stopped = [this]() {
        if (!StopRequested())
            return false;
        CloseFiles(true);
        MemoLogWriter(_("Operation stopped by user.\n"), false);
        return true;
    };
    auto progress = [this, length]() {
        const double percent =
            length > 0 ? static_cast<double>(in_pos) * 100.0 / static_cast<double>(length) : 100.0;
        return ReportProgress(static_cast<int>(std::min(percent, 100.0)));
    };

    // --- Codec identifier ---------------------------------------------------
    if (!input_seek(188))
        return Fail(Failure::kInputSeek);
    std::memset(fourcc, 0, sizeof fourcc);
    input_file->Read(fourcc, 4);
    if (input_file->Error())
        return Fail(Failure::kInputRead);
    for (int i = 0; i < 4; ++i) {
        if (fourcc[i] >= 'a' && fourcc[i] <= 'z')
            fourcc[i] = static_cast<char>(fourcc[i] - 0x20);
    }
    // The streams the header declares: the codec is that of the first video
    // stream, wherever its list stands (audio comes first in many files).
    {
        uint8_t word[4];
        if (!input_seek(16))
            return Fail(Failure::kInputSeek);
        const size_t got = input_file->Read(word, 4);
        if (input_file->Error())
            return Fail(Failure::kInputRead);
        const int64_t declared = got == 4 ? get_i32le(word) : 0;
        const uint64_t room = length > 20 ? std::min<uint64_t>(length - 20, kBlockSize) : 0;
        const size_t want = static_cast<size_t>(declared > 0 && static_cast<uint64_t>(declared) <= room
                                                    ? static_cast<uint64_t>(declared)
                                                    : room);
        const size_t n = want > 0 && input_seek(20) ? input_file->Read(frame_buffer, want) : 0;
        if (input_file->Error())
            return Fail(Failure::kInputRead);
        ReadStreamFormats(frame_buffer, static_cast<int64_t>(n));
    }
    MemoLogWriter(_("Codec FourCC: ") + wxString::From8BitData(fourcc, strnlen(fourcc, 4)) + "\n", false);

    // --- Finding the movi list -----------------------------------------------
    // Walk the top-level chunks to the movi list, going on behind the pad byte
    // of an odd size, or right behind the chunk where only that leads to an
    // identifier. Where a size leads nowhere, look for the "LIST" ... "movi" head.
    const FdSource source(fileno(input_file->fp()));
    ChunkReader walk(source, 12, length, ChunkReader::Pad::kNone);
    uint64_t p = 0; // behind the movi list's type: its first child
    uint32_t movi_size = 0;
    bool movi_found = false;
    for (uint64_t walked = 1;; ++walked) {
        // Long runs of small chunks before the movi list: a stop is honoured.
        if (walked % 4096 == 0 && stopped())
            return false;
        ChunkHead head;
        const ChunkReader::Step step = walk.Next(head);
        if (step == ChunkReader::Step::kReadError)
            return Fail(Failure::kInputRead);
        if (step == ChunkReader::Step::kEnd || !head.has_type)
            break;
        if (head.IsList("movi")) {
            p = head.pos + 12;
            movi_size = head.size;
            movi_found = true;
            break;
        }
        // A negative size fits nowhere, nor one past the end of the file.
        if (step != ChunkReader::Step::kChunk)
            break;
        uint64_t chosen = 0;
        for (uint64_t candidate : {head.Padded(), head.end}) {
            uint8_t id[4];
            const long got = candidate + 8 <= length ? source.ReadAt(candidate, id, 4) : 0;
            if (got < 0)
                return Fail(Failure::kInputRead);
            if (got == 4 && FourCC::At(id).IsText()) {
                chosen = candidate;
                break;
            }
        }
        if (chosen == 0)
            break;
        if (chosen > walk.Pos())
            walk.SkipTo(chosen);
    }
    if (!movi_found) {
        ChunkHead head;
        const ChunkReader::Step step = FindMoviList(source, 12, length, frame_buffer, kBlockSize, head);
        if (step == ChunkReader::Step::kReadError)
            return Fail(Failure::kInputRead);
        if (step == ChunkReader::Step::kChunk) {
            p = head.pos + 12;
            movi_size = head.size;
            movi_found = true;
        }
        // The scan reads on from the stream, which stands there.
        if (movi_found && !input_seek(p))
            return Fail(Failure::kInputSeek);
    }
    if (!movi_found || p < 12 || p > length) {
        MemoLogWriter(_("Error: ") + _("Input's movi section not found!\n"), true);
        CloseFiles(true);
        return false;
    }

    // Sizes in the header lists that lead nowhere are mended by what the lists
    // hold; the result gets them when it is finished.
    if (!MendHeaderSizes(p - 12, check_only))
        return false;

    // --- Copying the header -------------------------------------------------
    // A result of several parts needs room for super indexes in the header:
    // padding in front of the movi list, taken up when the result is finished.
    const uint64_t reserve = OdmlPlan(p, length, cut_out);
    const uint64_t head_copy = reserve > 0 ? p - 12 : p;
    const uint64_t in_movi_start = p - 4;
    in_pos = p;
    out_pos = p + reserve;
    data_end = out_pos;
    sync_.accounted = p;
    movi_start = static_cast<uint32_t>(out_pos - 4);
    if (!output->CopyHeader(head_copy))
        return false;
    if (reserve > 0) {
        std::vector<uint8_t> room(static_cast<size_t>(reserve) + 12, 0);
        std::memcpy(room.data(), "JUNK", 4);
        put_u32le(room.data() + 4, static_cast<uint32_t>(reserve - 8));
        std::memcpy(room.data() + reserve, "LIST", 4);
        std::memcpy(room.data() + reserve + 8, "movi", 4);
        if (!output->WriteRoom(head_copy, room.data(), room.size()))
            return false;
    }

    // Frames that move down in place must not stay twice if the pass ends early.
    cover_in_place_ = in_place && cut_out;
    cover_at_ = UINT64_MAX;
    old_index_disabled_ = false;
    old_index_at_ = 0;

    // The end of the movi list as declared, where it lies in the file, and the
    // input's own index: both tell whether a chunk size leads somewhere.
    if (static_cast<uint64_t>(movi_start) + movi_size <= length)
        movi_end = static_cast<uint64_t>(movi_start) + movi_size;
    LoadInputIndex(static_cast<uint64_t>(movi_start) + movi_size, length);

    // --- The scan loop --------------------------------------------------------
    // Bytes of a damaged stretch that stay in the result (keep mode, no cut).
    // The block the recovery read last. Behind a bad head the search goes on
    // in it rather than reading it again, so heads that fail one after the
    // other cost no more than the bytes they stand on.
    if (!search_block_)
        search_block_.reset(new (std::nothrow) uint8_t[kBlockSize]);
    uint8_t* const block = search_block_ ? search_block_.get() : frame_buffer;
    uint64_t block_pos = 0;
    size_t block_len = 0;

    // `data` holds the input from in_pos on.
    auto keep_stretch = [&](size_t n, const uint8_t* data) -> bool {
        if (cut_out)
            return true;
        if (!output->KeepStretch(in_pos, out_pos, n, data))
            return false;
        out_pos += n;
        return true;
    };

    // An unreadable stretch [bad, end) met by the scan: damage like any other.
    // Cut out, kept as zeros in a separate output, left as it is in place.
    auto pass_unreadable = [&](uint64_t bad, uint64_t end, uint64_t from) -> bool {
        ++error_count;
        MemoLogWriter(_("Warning: ") + wxString::Format(_("Unreadable stretch at byte %llu, %llu bytes long.\n"),
                                                      static_cast<unsigned long long>(bad),
                                                      static_cast<unsigned long long>(end - bad)),
                      true);
        unreadable_logged_.push_back({bad, end});
        // Only what the result does not hold yet (a frame before it may reach in).
        bad = std::max(bad, from);
        if (!cut_out && end > bad) {
            if (!output->KeepZeros(out_pos, end - bad))
                return false;
            out_pos += end - bad;
        }
        in_pos = end;
        return true;
    };
    uint64_t block_unreadable_end = 0; // the block read last stops at an unreadable stretch ending here

    // Resynchronisation behind a damaged stretch; false ends the pass.
    auto recover = [&]() -> bool {
        uint64_t skipped = 0;
        for (;;) {
            const uint64_t block_end = block_pos + block_len;
            const bool held = block != frame_buffer && block_len > 0 && in_pos >= block_pos &&
                              in_pos < block_end && (block_end >= length || block_end - in_pos >= kBlockSize / 2);
            if (!held && input_file->Eof())
                return true;
            if (stopped())
                return false;
            if (!held) {
                if (!input_seek(in_pos))
                    return Fail(Failure::kInputSeek);
                block_pos = in_pos;
                block_len = input_file->Read(block, kBlockSize);
                block_unreadable_end = 0;
                if (input_file->Error()) {
                    // The bytes before an unreadable stretch are searched; the
                    // stretch itself is passed over below.
                    std::clearerr(input_file->fp());
                    read_error_seen_ = false;
                    uint64_t bad = 0;
                    uint64_t end = 0;
                    if (!FindUnreadable(in_pos, length, &bad, &end) || bad - in_pos > kBlockSize)
                        return Fail(Failure::kInputRead);
                    const long got_before = PeekInput(in_pos, block, static_cast<size_t>(bad - in_pos));
                    if (got_before != static_cast<long>(bad - in_pos))
                        return Fail(Failure::kInputRead);
                    block_len = static_cast<size_t>(bad - in_pos);
                    block_unreadable_end = end;
                }
            }
            const uint8_t* const at = block + (in_pos - block_pos);
            const size_t got = block_len - static_cast<size_t>(in_pos - block_pos);
            // More input behind it (an unreadable stretch is passed whole).
            const bool whole = block_pos + block_len < length && block_unreadable_end == 0;
            // Only the bytes read are searched: the rest of the buffer is stale.
            // Any frame ends the stretch: the other streams need not wait for
            // a key frame of the video, which the frame copy waits for.
            int32_t b = search_frame(at, static_cast<int32_t>(got), false);
            // A head frame copy would refuse is part of the stretch: the search
            // goes on behind it in the same block. Its frame may reach past the
            // block: the copy takes it from the file.
            int32_t size = 0;
            while (b >= 0 && FrameEnd(in_pos + static_cast<uint64_t>(b), at + b, &size) == 0) {
                const int32_t next = search_frame(at + b + 1, static_cast<int32_t>(got) - b - 1, false);
                b = next < 0 ? -1 : b + 1 + next;
            }
            if (b < 0) {
                // At the end of the input everything read is passed over.
                const size_t step = whole && got > kBlockSize - kBlockStep ? got - (kBlockSize - kBlockStep) : got;
                if (!keep_stretch(step, at))
                    return false;
                in_pos += step;
                skipped += step;
                if (block_unreadable_end > in_pos) {
                    const uint64_t bad = in_pos;
                    if (!pass_unreadable(bad, block_unreadable_end, bad))
                        return false;
                    skipped += in_pos - bad;
                    block_len = 0;
                    block_unreadable_end = 0;
                }
            } else {
                MemoLogWriter(WithCount(_("Skipped %d bytes.\n"), skipped + static_cast<uint64_t>(b)), false);
                if (!keep_stretch(static_cast<size_t>(b), at))
                    return false;
                in_pos += static_cast<uint64_t>(b);

                // Past the declared end of the movi list: records of a broken
                // idx1 also begin with frame identifiers; pass over them.
                if (in_pos >= in_movi_start + movi_size) {
                    if (!input_seek(in_pos))
                        return Fail(Failure::kInputSeek);
                    const size_t n = input_file->Read(frame_buffer, 96);
                    if (input_file->Error())
                        return Fail(Failure::kInputRead);
                    if (std::strcmp(fourcc, "MJPG") != 0 && n >= 3 * kEntry && is_frame(frame_buffer, false) &&
                        is_frame(frame_buffer + kEntry, false) && is_frame(frame_buffer + 2 * kEntry, false)) {
                        MemoLogWriter(WithPosition(_("Broken index chunk found at byte: %u\n"), in_pos), false);
                        for (;;) {
                            if (!input_seek(in_pos))
                                return Fail(Failure::kInputSeek);
                            const size_t m = input_file->Read(frame_buffer, kBlockSize);
                            if (input_file->Error())
                                return Fail(Failure::kInputRead);
                            if (m < kEntry)
                                break;
                            size_t records = m / kEntry;
                            size_t passed = 0;
                            while (passed < records && is_frame(frame_buffer + passed * kEntry, false))
                                ++passed;
                            in_pos += passed * kEntry;
                            if (passed < records)
                                break;
                        }
                    }
                }

                // Is a frame (a key frame, when asked) where the scan would go on?
                // Read the whole chunk head so the key test sees this chunk's bytes.
                if (!input_seek(in_pos))
                    return Fail(Failure::kInputSeek);
                const size_t n = input_file->Read(frame_buffer, 16);
                if (input_file->Error())
                    return Fail(Failure::kInputRead);
                if (n < 16)
                    std::memset(frame_buffer + n, 0, 16 - n);
                if (!input_seek(in_pos)) // also clears the end-of-file state
                    return Fail(Failure::kInputSeek);
                if (n >= 4 && is_frame(frame_buffer, false))
                    return true;
                // The block no longer holds what the file does there: read it anew.
                block_len = 0;
            }
            if (!progress())
                return false;
            if (in_pos > length) {
                MemoLogWriter(_("File end reached.\n"), false);
                return true;
            }
        }
    };

    // Without cutting, the result keeps the input's layout: frames stay at
    // their offsets, and what the scan passes over (index chunks, further RIFF
    // parts, list heads) stays between them, copied when the result is a
    // separate file.
    auto mirror = [&]() -> bool {
        if (cut_out)
            return true;
        const uint64_t to = std::min(in_pos, length);
        if (out_pos < to && !output->KeepStretch(out_pos, out_pos, to - out_pos, nullptr))
            return false;
        out_pos = std::max(out_pos, to);
        return true;
    };

    uint64_t last_failure = UINT64_MAX; // where the last frame copy failed
    bool after_frame = false;           // the last chunk the scan took was a frame
    while (in_pos < length) {
        if (!mirror())
            return false;
        // Not even a chunk head left: nothing more to read.
        if (length - std::min(length, in_pos) < 8) {
            if (in_pos < length)
                cut_off.head = in_pos;
            MemoLogWriter(_("Info: ") + _("File end reached.\n"), false);
            break;
        }

        const uint64_t chunk_pos = in_pos;
        const uint64_t entries_before = pass_index.Bytes();
        const CopyResult copied = frame_copy(in_pos, keep_original_arg, cut_out, check_only);
        if (copied == CopyResult::kAccepted) {
            const bool indexed = pass_index.Bytes() != entries_before;
            if (indexed)
                data_end = out_pos;
            after_frame = indexed;
            if (!NoteAccepted(chunk_pos, in_pos, indexed, cut_out))
                return false;
        }
        // The rest of the input would be neither scanned nor kept: no result
        // (frame copy has said why).
        if (copied == CopyResult::kIndexFull) {
            CloseFiles(true);
            return false;
        }
        if (copied == CopyResult::kOutputFull)
            break; // the frames so far make the result
        if (copied == CopyResult::kFailed) {
            if (read_error_seen_)
                ReportFailure(Failure::kInputRead);
            return false; // reported, the files closed
        }
        if (copied == CopyResult::kDamaged) {
            // A read that failed: the unreadable stretch is damage like any other.
            uint64_t bad = 0;
            uint64_t bad_end = 0;
            const bool unreadable = read_error_seen_ && FindUnreadable(chunk_pos, length, &bad, &bad_end);
            if (read_error_seen_) {
                read_error_seen_ = false;
                if (unreadable)
                    std::clearerr(input_file->fp());
                else
                    ReportFailure(Failure::kInputRead);
            }
            if (unreadable)
                in_pos = std::max(bad, chunk_pos); // what reads of it stays with the stretch
            // A head the search takes for a frame but the copy refuses: failing
            // there twice passes over its first byte, so the scan always advances.
            if (in_pos == chunk_pos && chunk_pos == last_failure)
                ++in_pos;
            last_failure = chunk_pos;
            if (input_file->Error())
                return Fail(Failure::kInput);
            if (!check_only && output_file->Error())
                return Fail(Failure::kOutput);
            ++error_count;
            MemoLogWriter(WithPosition(_("Error detected at byte: %u\n"), in_pos), false);
            // A head the damage cut in the middle may hold the start of the
            // next chunk: the search looks from its second byte on.
            if (in_pos == chunk_pos + 8 && !unreadable)
                in_pos = chunk_pos + 1;
            // The chunk head that failed (or the index records passed over)
            // belongs to the damaged stretch too.
            if (!cut_out && in_pos > chunk_pos) {
                const uint64_t gap = in_pos - chunk_pos;
                if (!output->KeepStretch(chunk_pos, out_pos, gap, nullptr))
                    return false;
                out_pos += gap;
            }
            if (unreadable && !pass_unreadable(bad, bad_end, chunk_pos))
                return false;
            if (!recover())
                return false;
            if (!cut_out)
                data_end = out_pos; // the damaged stretch stays in the result
            // Video waits for a key frame only where the damage may have taken
            // one of its frames: a RIFF or list head wiped out behind an index
            // costs no picture. Behind a frame, the damage may have begun
            // inside it (its size unproved), so that always waits.
            uint8_t first[4] = {};
            const bool video_head = PeekInput(chunk_pos, first, 4) == 4 && is_frame(first, false) &&
                                    frame_ids::StreamOf(first) == video_stream && (first[2] == 'd' || first[2] == '_');
            const bool held_video = video_head || after_frame || smallest_video_chunk == 0 ||
                                    in_pos - chunk_pos >= smallest_video_chunk;
            // Cutting, frames left out while waiting become empty chunks; where
            // no key frame comes, the video would end at the damage while the
            // other streams go on: it goes on at the next frame instead.
            if (key_recovery && held_video && !key_wait) {
                key_wait = !cut_out || KeyFrameFollows(in_pos);
                if (!key_wait)
                    MemoLogWriter(_("Info: ") + _("No key frame of the video follows the damage; the scan goes on "
                                                  "at the next frame.\n"),
                                  false);
            }
            if (!KeepStreamsInStep(cut_out))
                return false;
        }

        if (stopped())
            return false;
        if (!progress())
            return false;
        if (input_file->Eof()) {
            MemoLogWriter(_("Info: ") + _("File end reached.\n"), false);
            break;
        }
    }

    if (key_wait)
        NoteKeyWaitEnd();
    // A check judges the frames as the scan left them; of a file that another
    // program cut short meanwhile it judges nothing (the scan met a false end).
    if (check_only) {
        struct stat now;
        if (::fstat(fileno(input_file->fp()), &now) == 0 && static_cast<uint64_t>(now.st_size) < length) {
            MemoLogWriter(_("Error: ") + _("The input file became shorter during the check: another program is "
                                           "changing it. Check it once it is complete.\n"),
                          true);
            CloseFiles(false);
            return false;
        }
        JudgeCheck(movi_size, length);
    }
    // What the scan passed over at the end stays too.
    if (!index_full && scan_errors == 0 && !mirror())
        return false;
    // The input's super indexes are judged while the copy still runs: the
    // finish waits for that answer otherwise.
    super_indexes_sound_ = -1;
    if (direct && !cut_out && (!OdmlKeepActive() || InputLength() <= 0xFFFFFFFFu))
        super_indexes_sound_ = SuperIndexesSound() ? 1 : 0;
    // The index goes behind the frames: they must all be in the file first.
    if (direct && !range_writer_.Finish())
        return OutputFailed();
    // Stretches only the copy met (inside frames): kept as zeros.
    for (const auto& r : range_writer_.TakeUnreadable()) {
        bool logged = false;
        for (const auto& l : unreadable_logged_)
            logged = logged || (r.first >= l.first && r.second <= l.second);
        if (logged)
            continue;
        ++error_count;
        MemoLogWriter(_("Warning: ") + wxString::Format(_("Unreadable stretch at byte %llu, %llu bytes long.\n"),
                                                      static_cast<unsigned long long>(r.first),
                                                      static_cast<unsigned long long>(r.second - r.first)),
                      true);
    }
    head_reader_.Reset(-1);
    cover_in_place_ = false; // the scan is complete: the finish writes the index
    // In place the file must still be as long as the scan saw it: one cut short
    // meanwhile by another program would be extended again, with a hole.
    if (in_place) {
        struct stat now;
        if (::fstat(fileno(input_file->fp()), &now) == 0 && static_cast<uint64_t>(now.st_size) < length) {
            MemoLogWriter(_("Error: ") + _("The input file became shorter during the repair; it is left as it is.\n"),
                          true);
            CloseFiles(false);
            return false;
        }
        // Grown: another program is still writing it (a recording). The finish
        // would cut off or write over what it added.
        if (::fstat(fileno(input_file->fp()), &now) == 0 && static_cast<uint64_t>(now.st_size) > length) {
            cover_in_place_ = cut_out; // the frames moved so far stay, as after a stop
            return InputGrew();
        }
        scanned_length_ = length;
    }
    const bool finished =
        FinishRepair(input_path, movi_size, error_count, keep_original_arg, cut_out, check_only);
    scanned_length_ = 0;
    if (finished && StopRequested())
        MemoLogWriter(_("Info: ") + _("The stop came too late: the repair was already finished.\n"), true);
    return finished;
}
