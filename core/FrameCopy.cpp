// The copy of one movi chunk with its index entry, and the reads of the
// input beside the stream that it and the pass rely on.
#include "KorvaneCore.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include <stdio_ext.h>
#include <unistd.h>

#include <wx/intl.h>

#include "ByteOrder.h"
#include "FileIo.h"
#include "FrameIds.h"
#include "Riff.h"

using namespace frame_ids;

namespace {

// Further RIFF parts the scan follows in one file.
constexpr size_t kMaxRiffParts = 65536;

// How far the header chunks of a further RIFF part may reach before its movi list.
constexpr uint64_t kHeaderWalkLimit = 16 * 1048576;

} // namespace

KorvaneCore::CopyResult KorvaneCore::frame_copy(uint64_t pos, bool keep_original, bool cut_out, bool check_only)
{
    const bool taken = CopyChunk(pos, keep_original, cut_out, check_only);
    if (index_full)
        return CopyResult::kIndexFull;
    if (output_full)
        return CopyResult::kOutputFull;
    if (taken)
        return CopyResult::kAccepted;
    return input_file->IsOpened() ? CopyResult::kDamaged : CopyResult::kFailed;
}

bool KorvaneCore::CopyChunk(uint64_t pos, bool keep_original, bool cut_out, bool check_only)
{
    uint8_t* const buf = frame_buffer;
    // A read that fails is the scan's to report: it passes over an unreadable
    // stretch it can place as damage, and fails only where it cannot.
    auto input_error = [this](bool seek) {
        read_error_seen_ = read_error_seen_ || !seek;
        if (seek)
            ReportFailure(Failure::kInputSeek);
    };

    // A stream with nothing waiting to be written (always so in a check or when
    // the output is a separate file; in place, when frames are written beside
    // it) needs no seek where it already stands at the chunk.
    const bool reads_only = check_only || output_file != input_file ||
                            (input_file->IsOpened() && __fpending(input_file->fp()) == 0);

    // Writing a separate file, a frame's payload is never read here: the range
    // writer copies it, and only chunk heads are read, through a small window.
    const bool direct = range_writer_.Active();
    // A check and a repair in place read the heads the same way: the scan
    // decides on them alone.
    const bool heads = direct || heads_only_;
    // Where the frame goes: the pass's output, or one for this mode when the
    // copy runs outside a pass.
    PassOutput& output = UseOutput(check_only      ? PassOutput::Mode::kCheck
                                   : !keep_original ? PassOutput::Mode::kInPlace
                                   : direct         ? PassOutput::Mode::kSeparate
                                                    : PassOutput::Mode::kBuffered,
                                   cut_out);

    // An idx1 followed by an OpenDML continuation goes on with the first chunk
    // of the continuation here; a loop rather than a call keeps the stack flat
    // however many parts a file chains.
    uint64_t parts = 0;
    for (;;) {
        size_t have = 0;
        // The head and the four bytes behind it, read without the stream (whose
        // end-of-file state the pass reads) where that many bytes are there.
        bool head_read = false;
        if (heads && pos + 20 <= input_length_) {
            const long got = head_reader_.Read(pos, buf, 20);
            if (got < 0) {
                input_error(false);
                ++scan_errors;
                return false;
            }
            head_read = got == 20;
            have = head_read ? 16 : 0;
        }
        if (!head_read) {
            bool placed = false;
            if (reads_only && !input_file->Eof()) {
                const wxFileOffset at = input_file->Tell();
                placed = at == static_cast<wxFileOffset>(pos);
                // One byte short (the pad byte of an odd-sized chunk): reading it is
                // cheaper than a seek. Should it be missing, the seek below clears
                // the end of file that the read met.
                if (!placed && at >= 0 && at + 1 == static_cast<wxFileOffset>(pos))
                    placed = std::fgetc(input_file->fp()) != EOF;
            }
            if (!placed && !input_file->Seek(static_cast<wxFileOffset>(pos))) {
                input_error(true);
                ++scan_errors;
                return false;
            }
            have = input_file->Read(buf, 16);
            if (input_file->Error()) {
                input_error(false);
                ++scan_errors;
                return false;
            }
            if (have < 8)
                return false; // the file ends inside a chunk head
            if (have < 16)
                std::memset(buf + have, 0, 16 - have); // nothing left over decides
        }

        int32_t size = get_i32le(buf + 4);

        if (is_frame(buf, false)) {
            in_pos += 8;
            if (size < 0) {
                MemoLogWriter(_("Warning: Negative frame size detected!\n"), false);
                return false;
            }
            if (size == 0 || size == 16) {
                // Entries of an index look like frames of size 0 or 16 (their
                // flags); the next entry's identifier then follows at offset 16.
                bool next_is_frame = false;
                if (have == 16) {
                    const size_t got = head_read ? 4 : input_file->Read(buf + 16, 4);
                    if (input_file->Error()) {
                        input_error(false);
                        return false;
                    }
                    have += got;
                    if (got == 4) {
                        // A chunk head right behind an empty chunk (encoders
                        // write runs of empty audio chunks, also just before
                        // the idx1) is no index entry: there an entry has its offset.
                        const bool chunk_follows = ValidHead(buf + 8);
                        next_is_frame = is_frame(buf + 16, false) && !(size == 0 && chunk_follows);
                    } else if (size == 0) {
                        // The look ahead ran past the end behind a complete chunk:
                        // that end belongs to the next read, not to this frame.
                        std::clearerr(input_file->fp());
                    }
                }
                // Only a run of real entries is index data: a chunk that
                // leads on to the next chunk head is a chunk.
                if (next_is_frame && !ChunkLeadsOn(in_pos - 8, size)) {
                    const uint64_t records = IndexRecordsAt(in_pos - 8);
                    if (records >= kIndexRecordRun) {
                        MemoLogWriter(_("Index frames detected.\n"), false);
                        in_pos += records * IndexEntryLayout::kSize - 8;
                        return false;
                    }
                }
            }
            // The frame test the resynchronisation search uses too. A size it
            // does not believe makes the chunk damaged: the scan looks for
            // frames inside it.
            const uint64_t chunk_start = in_pos - 8;
            int32_t believed = size;
            const uint64_t next = FrameEnd(chunk_start, buf, &believed);
            if (next == 0) {
                if (chunk_start + 8 + static_cast<uint64_t>(size) > InputLength())
                    NoteCutOffChunk(chunk_start);
                return false;
            }
            const bool size_mended = believed != size;
            if (size_mended) {
                size = believed;
                put_i32le(buf + 4, size);
                ++sizes_mended;
            }
            if (const int stream = StreamOf(buf); stream < kStreams)
                largest_chunk_[stream] = std::max(largest_chunk_[stream], static_cast<uint32_t>(size));

            const bool writes = keep_original || cut_out;
            uint64_t frame_out = out_pos;
            // Without cutting, the result keeps the input's layout, odd offsets
            // too; cutting, the output's rule says where a pad byte goes.
            const bool pad = output.PadsBefore(frame_out, chunk_start);
            if (pad)
                ++frame_out;

            // A frame that cannot be indexed is neither written nor counted.
            // A check indexes the frames where they lie; a result in parts
            // indexes each part on its own. Cutting, the index goes right
            // behind the frames: a frame after which the index (and the
            // padding behind it) would pass what the 32-bit sizes of the
            // result hold ends the scan before it.
            PassIndex::Place place;
            place.at = frame_out;
            place.bytes = static_cast<uint64_t>(size) + 8;
            place.movi_start = movi_start;
            place.reach = !odml_.active && !OdmlKeepActive() && !check_only;
            place.bounded = cut_out && !odml_.active && !check_only;
            place.output_limit = output_limit;
            switch (pass_index.RoomFor(place)) {
            case PassIndex::Room::kFits:
                break;
            case PassIndex::Room::kIndexFull:
                in_pos = next;
                index_full = true;
                MemoLogWriter(_("Error: ") + wxString::Format(_("Index buffer size (%d) is not enough.\n"),
                                                              static_cast<int>(kIndexBufferSize)),
                              true);
                return false;
            case PassIndex::Room::kBeyondReach:
                in_pos = next;
                index_full = true;
                MemoLogWriter(_("Error: ") +
                                  _("Frame lies beyond the 4 GiB reach of the index; the scan ends here.\n"),
                              true);
                return false;
            case PassIndex::Room::kOutputFull:
                in_pos = chunk_start;
                output_full = true;
                MemoLogWriter(wxString::Format(_("Warning: The repaired file would pass 4 GiB: it ends with the "
                                                 "frames before byte %llu.\n"),
                                               static_cast<unsigned long long>(chunk_start)),
                              false);
                return false;
            }
            // The size field of the idx1 is 32-bit too.
            if (odml_.active && writes && !check_only && !OdmlMakeRoom(frame_out, static_cast<uint64_t>(size) + 8)) {
                if (output_full) {
                    in_pos -= 8; // the frames so far make the result
                    return false;
                }
                in_pos = next;
                index_full = true;
                return false;
            }

            size_t chunk_bytes = static_cast<size_t>(size) + 8;
            const int s = StreamOf(buf);
            const bool declared = s < declared_streams;
            const bool video = (buf[2] == 'd' && (!declared || streams[s].type[0] == 0 || streams[s].Video())) ||
                               buf[2] == '_'; // DV type 1, which is_frame took for its stream

            // The first bytes of a video frame, for its key-frame rule.
            if (video) {
                const size_t want = std::min<size_t>(chunk_bytes, 8 + static_cast<size_t>(kKeyProbeBytes));
                if (have < want) {
                    const long got = PeekChunk(chunk_start, buf, want);
                    if (got < 0) {
                        input_error(false);
                        return false;
                    }
                    if (static_cast<size_t>(got) < want)
                        std::memset(buf + got, 0, want - static_cast<size_t>(got));
                    if (size_mended)
                        put_i32le(buf + 4, size);
                }
                key_window = static_cast<int32_t>(want - 8);
            }

            // A palette change is no frame of its stream: the headers count frames.
            const bool counted = s < kStreams && !(buf[2] == 'p' && buf[3] == 'c');
            if (counted)
                ++frame_count[s];

            const FrameFlags decided = FlagsOf(buf, chunk_start, size, video);
            uint32_t flags = decided.flags;
            const bool key = decided.key;
            const bool key_visible = decided.key_visible;

            key_window = 8; // other callers hold no more than a chunk head and its first bytes

            // After a damaged stretch with key-frame recovery, the video stream
            // waits for its next key frame; the other streams go on. A frame left
            // out keeps its place as an empty chunk of its stream, so the streams
            // stay in step. Without cutting its bytes stay in the result, where
            // players meet them anyway: it is indexed and counted as the delta
            // frame it is, and the wait only ends at the key frame.
            bool placeholder = false;
            if (key_wait && video && s == video_stream) {
                if (key || !key_visible) {
                    if (!key && !key_blind_logged) {
                        key_blind_logged = true;
                        MemoLogWriter(_("Info: ") + _("This codec's key frames cannot be told apart; the scan "
                                                      "goes on at the next frame.\n"),
                                      false);
                    }
                    key_wait = false;
                    NoteKeyWaitEnd();
                } else if (cut_out) {
                    placeholder = true;
                    flags = 0;
                    ++key_wait_dropped;
                }
            }
            if (placeholder) {
                put_i32le(buf + 4, 0);
                size = 0;
                chunk_bytes = 8;
            }

            frame_out = output.Place(frame_out, chunk_start, chunk_bytes, placeholder);
            PassOutput::Frame frame;
            frame.in_at = chunk_start;
            frame.out_at = frame_out;
            frame.bytes = chunk_bytes;
            frame.held = buf;
            frame.in_input = head_read && chunk_start + chunk_bytes <= input_length_;
            frame.placeholder = placeholder;
            frame.size_mended = size_mended;
            frame.pad_before = pad;
            // The payload the output writes from memory: read beside the stream
            // where the chunk lies whole in the input.
            if (output.NeedsPayload(frame) && have < chunk_bytes) {
                if (frame.in_input &&
                    PreadFully(fileno(input_file->fp()), chunk_start + have, buf + have, chunk_bytes - have)) {
                    have = chunk_bytes;
                } else {
                    if (head_read && !input_file->Seek(static_cast<wxFileOffset>(chunk_start + have))) {
                        input_error(true);
                        return false;
                    }
                    const size_t got = input_file->Read(buf + have, chunk_bytes - have);
                    if (input_file->Error()) {
                        input_error(false);
                        return false;
                    }
                    have += got;
                    if (have < chunk_bytes) // the input ends inside this frame
                        std::memset(buf + have, 0, chunk_bytes - have);
                }
            }
            frame.held_bytes = have;
            in_pos = next;
            uint8_t id[4];
            std::memcpy(id, buf, 4); // a large frame passes through the buffer

            out_pos = frame_out;
            if (!output.WriteFrame(frame))
                return false;

            // In place without cutting nothing is written: the output follows the
            // input, pad bytes included. A separate output gets those from the
            // pass, which copies what lies between the frames.
            const uint64_t out_next = out_pos + (writes ? chunk_bytes : in_pos - chunk_start);
            if (counted)
                stream_bytes[s] += static_cast<uint32_t>(size);
            if (video && s == video_stream && size > 0 &&
                (smallest_video_chunk == 0 || 8u + static_cast<uint64_t>(size) < smallest_video_chunk))
                smallest_video_chunk = 8u + static_cast<uint64_t>(size);

            // A check judges the input as it stands: its entries say where the frames lie there.
            pass_index.Add(id, flags, static_cast<uint32_t>((check_only ? chunk_start : out_pos) - movi_start),
                           static_cast<uint32_t>(size));
            OdmlAddFrame(id, out_pos, static_cast<uint32_t>(size), flags == kAviifKeyframe);
            out_pos = out_next;
            return true;
        }

        if (id_is(buf, "LIST")) {
            NoteCutOffList(in_pos, static_cast<uint32_t>(size));
            in_pos += 8;
            if (size < 0 || static_cast<size_t>(size) > kFrameBufferSize) {
                // Not a list this buffer can hold (a damaged size field): step over
                // the list type and let the scan judge the first child.
                in_pos += 4;
                return true;
            }
            list_end_ = in_pos + static_cast<uint64_t>(size);
            // The first child stands right behind the list type: where the head
            // read already shows a chunk there, the list is not read at all.
            const uint8_t* child = buf + 12;
            if (have >= 16 && size >= 12 && ChunkMayStand(child, Where::kFirstInList)) {
                in_pos += 4;
                return true;
            }
            if (!input_file->Seek(static_cast<wxFileOffset>(in_pos))) {
                input_error(true);
                return false;
            }
            // Only as far as the first child needs: a list is never read whole,
            // so lists that claim much and hold little cost little.
            const size_t want = std::min(static_cast<size_t>(size), kListWindow);
            const size_t got = input_file->Read(buf, want);
            if (input_file->Error()) {
                input_error(false);
                return false;
            }
            // A list cut short by the end of the input still leads to its first
            // frames; the end is for the reads of those frames to find.
            if (got < want)
                std::clearerr(input_file->fp());
            const int32_t first = search_frame(buf, static_cast<int32_t>(got), false);
            if (first >= 0)
                in_pos += static_cast<uint32_t>(first);
            else
                in_pos += size < 4 ? static_cast<uint32_t>(size) : 4u; // onto the first child
            return true;
        }

        if (id_is(buf, "rec ")) {
            in_pos += 4;
            return true;
        }

        if (id_is(buf, "idx1")) {
            if (size <= -8)
                return false; // would not advance: a damaged stretch for the scan to pass
            MemoLogWriter(_("Info: ") + _("Original index chunk found at ") +
                              wxString::Format("%llu\n", static_cast<unsigned long long>(in_pos)),
                          false);
            in_pos += static_cast<uint64_t>(static_cast<int64_t>(size) + 8);
            if (!input_file->Seek(static_cast<wxFileOffset>(in_pos))) {
                input_error(true);
                CloseFiles(true);
                return false;
            }
            const size_t got = input_file->Read(buf, 24);
            if (input_file->Error()) {
                input_error(false);
                CloseFiles(true);
                return false;
            }
            // A further RIFF part behind the index: handled in this call (but
            // without cutting, the pass first copies what lies before it).
            if (got >= 4 && id_is(buf, "RIFF") && cut_out) {
                pos = in_pos;
                // A file of nothing but such parts must not hold up a stop: the
                // pass sees it right behind this call.
                if (++parts % 1024 == 0 && StopRequested())
                    return true;
                continue;
            }
            return true;
        }

        if (id_is(buf, "RIFF")) {
            // A further RIFF part: an OpenDML continuation ("AVIX") or another
            // recording joined on ("AVI "). Its head and header chunks are
            // structure; the scan goes on inside its movi list.
            const bool joined = id_is(buf + 8, "AVI ");
            // Real files hold a few parts of up to 1 GiB; a flood of part heads
            // is damage, and must not grow the list of parts without bound.
            if (have < 12 || (!joined && !id_is(buf + 8, "AVIX")) || riff_parts.size() >= kMaxRiffParts)
                return false;
            const wxFileOffset file_length = input_file->Length();
            if (file_length < 0)
                return false;
            const FdSource source(fileno(input_file->fp()));
            ChunkReader walk(source, pos + 12, static_cast<uint64_t>(file_length));
            uint64_t q = 0;
            for (;;) {
                // Header chunks of a RIFF part are few and small.
                if (walk.Pos() - pos > kHeaderWalkLimit)
                    return false;
                ChunkHead head;
                const ChunkReader::Step step = walk.Next(head);
                if (step == ChunkReader::Step::kReadError) {
                    input_error(false);
                    return false;
                }
                if (step == ChunkReader::Step::kEnd || !head.has_type)
                    return false;
                if (head.IsList("movi")) {
                    q = head.pos;
                    break;
                }
                if (step != ChunkReader::Step::kChunk)
                    return false; // a size that does not fit: damage for the scan to pass
            }
            // The stream goes on from the part's first frame, as the scan does.
            if (!input_file->Seek(static_cast<wxFileOffset>(q + 12))) {
                input_error(true);
                return false;
            }
            if (joined) {
                MemoLogWriter(_("Info: ") + _("Joined recording found at ") +
                                  wxString::Format("%llu\n", static_cast<unsigned long long>(pos)),
                              false);
            }
            RiffPart part;
            part.riff_pos = pos;
            part.movi_pos = q + 8;
            part.first_entry = static_cast<size_t>(pass_index.Entries());
            part.joined = joined;
            riff_parts.push_back(part);
            in_pos = q + 12;
            if (!cut_out)
                return true; // the pass keeps the part's head where it stands
            pos = in_pos;
            continue;
        }

        if (buf[0] == 'i' && buf[1] == 'x') {
            if (size <= -8)
                return false;
            MemoLogWriter(_("Info: ") + _("Standard index chunk found at ") +
                              wxString::Format("%llu\n", static_cast<unsigned long long>(in_pos)),
                          false);
            OdmlKeepIndexChunk(in_pos, buf, size);
            in_pos += static_cast<uint64_t>(static_cast<int64_t>(size) + 8);
            return true;
        }

        // Padding, such as the JUNK behind the index of a file this program
        // repaired: passed over, not taken for damage.
        if (id_is(buf, "JUNK") && size >= 0) {
            const uint64_t end = in_pos + 8 + static_cast<uint64_t>(size);
            uint64_t next = LeadsTo(end);
            // Padding may stand before any chunk, also one the scan will refuse.
            for (uint64_t at : {end + (end & 1), end}) {
                uint8_t id[4];
                if (next == 0 && PeekChunk(at, id, 4) == 4 && FourCC::At(id).IsText())
                    next = at;
            }
            if (next == 0) {
                if (end > InputLength())
                    NoteCutOffChunk(in_pos);
                return false; // a size that leads nowhere: damage to look into
            }
            in_pos = next;
            return true;
        }

        return false;
    }
}

void KorvaneCore::NoteCutOffChunk(uint64_t head)
{
    // A player walking the list meets the first one behind the last frame.
    if (cut_off.chunk == UINT64_MAX || cut_off.entries != pass_index.Bytes()) {
        cut_off.chunk = head;
        cut_off.entries = pass_index.Bytes();
    }
}

void KorvaneCore::NoteCutOffList(uint64_t head, uint32_t size)
{
    // Lists nest a few deep in real files; a flood of list heads is damage.
    constexpr size_t kMaxLists = 64;
    if (head + 8 + size > InputLength() && cut_off.lists.size() < kMaxLists)
        cut_off.lists.push_back(head);
}

long KorvaneCore::PeekInput(uint64_t pos, uint8_t* out, size_t n)
{
    if (!input_file->IsOpened())
        return -1;
    // Bytes still waiting in the stream must be in the file for pread to see them.
    if (__fpending(input_file->fp()) > 0 && std::fflush(input_file->fp()) != 0)
        return -1;
    return FdSource(fileno(input_file->fp())).ReadAt(pos, out, n);
}

bool KorvaneCore::FindUnreadable(uint64_t from, uint64_t length, uint64_t* bad, uint64_t* end)
{
    if (!input_file->IsOpened() || from >= length)
        return false;
    const int fd = fileno(input_file->fp());
    constexpr uint64_t kSector = 512;
    uint8_t probe[4096];
    auto reads = [&](uint64_t at, size_t n) {
        ssize_t r;
        do {
            r = ::pread(fd, probe, n, static_cast<off_t>(at));
        } while (r < 0 && errno == EINTR);
        return r;
    };
    // The first byte that does not read, within the block the failed read asked for.
    uint64_t at = from;
    const uint64_t limit = std::min(length, from + kBlockSize + sizeof probe);
    for (;;) {
        if (at >= limit)
            return false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof probe, length - at));
        const ssize_t r = reads(at, n);
        if (r == 0)
            return false;
        if (r > 0) {
            at += static_cast<uint64_t>(r);
            continue;
        }
        // Somewhere in these n bytes: sector by sector.
        uint64_t s = at;
        for (; s < at + n; s += kSector) {
            const size_t m = static_cast<size_t>(std::min<uint64_t>(kSector, at + n - s));
            const ssize_t q = reads(s, m);
            if (q < 0)
                break;
            if (q < static_cast<ssize_t>(m)) {
                s += static_cast<uint64_t>(q);
                break;
            }
        }
        at = s;
        break;
    }
    // Where it begins: when `from` itself does not read, back to the first
    // sector that does not, in steps that double and then halve.
    if (at == from && from > 0) {
        uint64_t first_bad = from;
        uint64_t good = from > kBlockSize ? from - kBlockSize : 0;
        for (uint64_t step = kSector; step <= from - good; step *= 2) {
            if (reads(from - step, 1) >= 0) {
                good = from - step;
                break;
            }
            first_bad = from - step;
        }
        while (first_bad - good > 1) {
            const uint64_t mid = good + (first_bad - good) / 2;
            if (reads(mid, 1) >= 0)
                good = mid;
            else
                first_bad = mid;
        }
        at = first_bad;
    }
    *bad = at;
    // Its end: steps that double until a sector reads, then halving back to
    // the first sector that reads.
    uint64_t last_bad = at;
    uint64_t good = length;
    for (uint64_t step = kSector; last_bad + step < length; step = std::min<uint64_t>(step * 2, 64 * kBlockSize)) {
        const uint64_t p = last_bad + step;
        if (reads(p, 1) >= 0) {
            good = p;
            break;
        }
        last_bad = p;
    }
    while (good - last_bad > kSector) {
        const uint64_t mid = last_bad + (good - last_bad) / (2 * kSector) * kSector;
        if (mid <= last_bad)
            break;
        if (reads(mid, 1) >= 0)
            good = mid;
        else
            last_bad = mid;
    }
    *end = good;
    return true;
}

uint64_t KorvaneCore::InputLength()
{
    if (input_length_ > 0)
        return input_length_;
    const wxFileOffset n = input_file->IsOpened() ? input_file->Length() : -1;
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}
