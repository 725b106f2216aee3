// The verdict of a check: does the file need a repair? It is judged as it
// stands, whatever layout its writer chose (LIST rec groups, JUNK, odd sizes
// without pad bytes): the scan has indexed the frames where they lie, and
// that index is compared with the file's own idx1, the movi list's size with
// where its chunks end, and the headers' counts with the frames. Only reads.
#include "KorvaneCore.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <unistd.h>

#include <wx/intl.h>

#include "ByteOrder.h"
#include "FrameIds.h"

namespace {
using E = IndexEntryLayout;
} // namespace

bool KorvaneCore::JudgeCheck(uint32_t declared_movi_size, uint64_t length)
{
    check_clean = false;
    if (!input_file->IsOpened())
        return false;
    bool clean = error_count == 0;
    auto reason = [&](const wxString& text) {
        MemoLogWriter(text, false);
        clean = false;
    };
    auto read_at = [this](uint64_t pos, uint8_t* out, size_t n) {
        return input_file->Seek(static_cast<wxFileOffset>(pos)) && input_file->Read(out, n) == n;
    };
    auto even = [](uint64_t v) { return v + (v & 1); };

    // Our entries, where the frames lie in the input (a check indexes them
    // there): those written out to the spill file first, then the buffer.
    PassIndex::Reader ours(pass_index);
    auto ours_entry = [&](uint64_t i) { return ours.Entry(i); };

    // In a file of several RIFF parts the idx1 and the sizes judged here
    // belong to the first part.
    const bool parts = !riff_parts.empty();
    const uint64_t ours_n = parts ? riff_parts[0].first_entry : pass_index.Entries();
    auto is_video = [this](const uint8_t* e) {
        return e != nullptr && e[0] == '0' + video_stream / 10 && e[1] == '0' + video_stream % 10 &&
               (e[2] == 'd' || e[2] == '_');
    };
    int32_t first_video = VideoFrames();
    // Of sound alone: writers put 0 into the main header (ffmpeg, VLC), this
    // program put the chunks of the first stream there. Players mind neither.
    const bool no_video = declared_streams > 0 && !streams[video_stream].Video();
    // ffmpeg's writer counts the frame it is about to write when it closes a
    // part, so its main header holds one more where the next part opens with
    // a video frame; players go by the stream headers.
    bool next_opens_with_video = false;
    if (parts) {
        first_video = 0;
        for (uint64_t i = 0; i < ours_n; ++i)
            first_video += is_video(ours_entry(i)) ? 1 : 0;
        next_opens_with_video = ours_n < pass_index.Entries() && is_video(ours_entry(ours_n));
    }

    // A size the scan had to take from the idx1, because the chunk's own
    // leads nowhere, is damage all the same.
    if (sizes_mended > 0)
        reason(_("Warning: a chunk's size in the movi list is wrong.\n"));
    // The header sizes that lead nowhere have been named before the scan.
    if (!header_mends.empty() || header_lost)
        clean = false;
    // Behind the last frame, as the input holds it.
    uint64_t frames_end = static_cast<uint64_t>(movi_start) + 4;
    if (const uint8_t* e = ours_n > 0 ? ours_entry(ours_n - 1) : nullptr) {
        const uint64_t at = static_cast<uint64_t>(movi_start) + get_u32le(e + E::kOffset);
        uint32_t size = get_u32le(e + E::kChunkSize);
        // A frame left out while the video waits for a key frame is indexed empty.
        uint8_t head[8];
        if (size == 0 && read_at(at, head, 8) && std::memcmp(head, e, 4) == 0)
            size = get_u32le(head + 4);
        frames_end = at + 8 + size;
    }

    // The movi list ends behind its last frame, its pad byte and any JUNK or
    // standard index chunks ("ix##", OpenDML writers put them at the end of
    // every part's movi list, a file of one part too) that follow it there.
    const uint64_t declared_end = static_cast<uint64_t>(movi_start) + declared_movi_size;
    bool movi_fits = false;
    uint64_t list_end = even(frames_end); // where it really ends, as far as that is known
    if (parts) {
        movi_fits = frames_end <= even(declared_end) && declared_end <= riff_parts[0].riff_pos;
    } else {
        auto tail_chunk_at = [&](uint64_t at, uint64_t* end) {
            uint8_t head[8];
            if (at + 8 > length || !read_at(at, head, 8))
                return false;
            if (!ChunkMayStand(head, Where::kMoviTail))
                return false;
            *end = at + 8 + get_u32le(head + 4);
            return true;
        };
        // A LIST rec group may hold that JUNK (what a recording stopped inside
        // one leaves once repaired).
        auto group_at = [&](uint64_t at, uint64_t* inside) {
            uint8_t head[12];
            if (at + 12 > length || !read_at(at, head, 12) || !id_is(head, "LIST") || !id_is(head + 8, "rec "))
                return false;
            *inside = at + 12;
            return true;
        };
        uint64_t pos = frames_end;
        for (int step = 0; step < 1024 && pos <= declared_end; ++step) {
            if (pos == declared_end || ((pos & 1) != 0 && pos + 1 == declared_end)) {
                movi_fits = declared_end <= length;
                break;
            }
            uint64_t end = 0;
            if (!tail_chunk_at(pos, &end) && !((pos & 1) != 0 && tail_chunk_at(pos + 1, &end)) &&
                !group_at(pos, &end) && !((pos & 1) != 0 && group_at(pos + 1, &end)))
                break;
            pos = end;
        }
        list_end = std::max(list_end, pos);
    }
    if (!movi_fits)
        reason(_("Warning: the movi list's size in the header does not match its frames.\n"));
    else
        list_end = declared_end;

    // The file's idx1 right behind the movi list (or its pad byte), entry by entry.
    uint8_t head[8];
    auto idx1_at = [&](uint64_t at) { return at + 8 <= length && read_at(at, head, 8) && id_is(head, "idx1"); };
    uint64_t idx1_pos = even(list_end);
    bool has_idx1 = idx1_at(idx1_pos);
    if (!has_idx1 && (list_end & 1) != 0) {
        idx1_pos = list_end;
        has_idx1 = idx1_at(idx1_pos);
    }
    uint64_t idx1_end = idx1_pos;
    // Where no idx1 fits before the next part, a repair writes none either.
    const bool room = !parts || idx1_pos + 8 + ours_n * E::kSize <= riff_parts[0].riff_pos;
    if (!has_idx1) {
        // ... which is no damage where the OpenDML indexes lead to the frames.
        if (room || !SuperIndexesSound())
            reason(_("Warning: the file has no idx1 index behind its movi list.\n"));
    } else {
        const uint32_t size = get_u32le(head + 4);
        idx1_end = idx1_pos + 8 + size;
        bool same = idx1_end <= length;
        // Offsets count from the movi list, or (some writers) from the file's start.
        uint64_t base = 0;
        bool base_known = false;
        uint64_t matched = 0;
        // A few zero bytes behind the last entry hold none.
        const uint64_t their_bytes = size - size % E::kSize;
        for (uint64_t done = 0; same && done < their_bytes;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(their_bytes - done, kBlockSize));
            if (input_file->Read(frame_buffer, piece) != piece) {
                same = false;
                break;
            }
            for (size_t i = 0; same && i < piece; i += E::kSize) {
                const uint8_t* theirs = frame_buffer + i;
                // Writers of LIST rec groups may index the lists too.
                if (id_is(theirs, "rec ") || id_is(theirs, "LIST"))
                    continue;
                // An entry that names no chunk at all (dvgrab opens its idx1
                // with one, "7Fxx"): players pass over it.
                if (!is_frame(theirs, false) && get_u32le(theirs + E::kOffset) == 0 &&
                    get_u32le(theirs + E::kChunkSize) == 0)
                    continue;
                const uint8_t* ours = matched < ours_n ? ours_entry(matched) : nullptr;
                ++matched;
                if (ours == nullptr) {
                    same = false;
                    break;
                }
                const uint64_t their_offset = get_u32le(theirs + E::kOffset);
                const uint64_t our_offset = get_u32le(ours + E::kOffset);
                if (!base_known) {
                    base = their_offset == our_offset + movi_start ? movi_start : 0;
                    base_known = true;
                }
                same = std::memcmp(theirs, ours, 4) == 0 && their_offset == our_offset + base &&
                       get_u32le(theirs + E::kChunkSize) == get_u32le(ours + E::kChunkSize) &&
                       // An empty chunk holds no frame to start at: its flag does not matter
                       // (ffmpeg writes none where a repair marks audio as key); nor
                       // does it for audio and text, where every chunk is a start
                       // (GStreamer flags none of them); nor where every frame of the
                       // codec stands alone (mjpegtools flags none).
                       ((get_u32le(theirs + E::kFlags) & kAviifKeyframe) == (get_u32le(ours + E::kFlags) & kAviifKeyframe) ||
                        get_u32le(ours + E::kChunkSize) == 0 || (ours[2] != 'd' && ours[2] != '_') ||
                        IntraOnlyStream(frame_ids::StreamOf(ours)));
            }
            done += piece;
        }
        if (!same || matched != ours_n)
            reason(_("Warning: the idx1 index does not list the frames as they are.\n"));
    }

    // The RIFF chunk holds the movi list and the index, inside the file.
    if (read_at(4, head, 4)) {
        const uint64_t riff_end = static_cast<uint64_t>(get_u32le(head)) + 8;
        if (parts ? riff_end != riff_parts[0].riff_pos : riff_end > length || riff_end < std::max(idx1_end, list_end))
            reason(_("Warning: the RIFF size in the header is wrong.\n"));
    }

    // The counts a repair writes into the headers.
    uint8_t list_head[4];
    if (read_at(16, list_head, 4)) {
        ApplyHeaderMends(list_head, 16, 4);
        const int32_t list_size = get_i32le(list_head);
        if (list_size > 0 && static_cast<size_t>(list_size) <= kFrameBufferSize &&
            static_cast<uint64_t>(list_size) + 20 <= length) {
            const size_t got = input_file->Read(frame_buffer, static_cast<size_t>(list_size));
            ApplyHeaderMends(frame_buffer, 20, got);
            HeaderParser(frame_buffer, static_cast<int32_t>(got), 20);
            const int32_t total_frames = main_header != nullptr ? get_i32le(main_header + 16) : 0;
            bool counts = main_header == nullptr || total_frames == first_video ||
                          (next_opens_with_video && total_frames == first_video + 1) ||
                          (no_video && !parts && total_frames == frame_count[video_stream]);
            for (int s = 0; s < kStreams; ++s) {
                const uint8_t* h = stream_header[s].header;
                if (h == nullptr)
                    continue;
                const uint32_t sample_size = get_u32le(h + 44);
                const uint32_t expected = sample_size != 0 ? static_cast<uint32_t>(stream_bytes[s] / sample_size)
                                                           : static_cast<uint32_t>(frame_count[s]);
                // Writers round a length in samples their own way (GStreamer
                // leaves out part of the last chunk): up to a chunk's worth is no damage.
                const uint64_t declared = get_u32le(h + 32);
                const uint64_t slack = sample_size != 0 && frame_count[s] > 0
                                           ? stream_bytes[s] / static_cast<uint64_t>(frame_count[s]) / sample_size + 1
                                           : 0;
                // VLC counts the chunks of sample-sized audio there; players
                // time such a stream by its bytes.
                const bool chunk_count = sample_size != 0 && s < declared_streams &&
                                         id_is(reinterpret_cast<const uint8_t*>(streams[s].type), "auds") &&
                                         declared == static_cast<uint64_t>(frame_count[s]);
                counts = counts && ((declared + slack >= expected && declared <= expected + slack) || chunk_count);
            }
            // ffmpeg counts the chunks of every stream there: readers go by the
            // stream headers, so that is no damage either.
            if (odml_header != nullptr && odml_header_size >= 4)
                counts = counts && (get_i32le(odml_header) == VideoFrames() ||
                                    get_i32le(odml_header) == frame_count[0] + frame_count[1]);
            if (!counts)
                reason(_("Warning: the frame counts in the headers are wrong.\n"));
            ClearHeaderRecords();
        }
    }

    MemoLogWriter(clean ? _("The file needs no repair.\n") : _("The file needs repair.\n"), false);
    check_clean = clean;
    return clean;
}
