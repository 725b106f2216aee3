// The verdict of a check: would a repair change anything that matters? The
// scan has built the index a repair would write; here it is compared with the
// file's own idx1, and the sizes and counts a repair would write with the
// headers' ones. Only reads.
#include "KorvaneCore.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <unistd.h>

#include <wx/intl.h>

#include "ByteOrder.h"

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

    // The movi list as a repair would write it: the frames, padded to even.
    // In a file of several RIFF parts the idx1 and the sizes judged here
    // belong to the first part.
    uint64_t scanned_end = data_end + (data_end & 1);
    const bool parts = !riff_parts.empty();
    const uint64_t first_entries = parts ? riff_parts[0].first_entry : IndexBytes() / IndexEntryLayout::kSize;
    int32_t first_video = frame_count[video_stream];
    if (parts) {
        scanned_end = static_cast<uint64_t>(movi_start) + 4;
        first_video = 0;
        uint8_t e[IndexEntryLayout::kSize];
        for (uint64_t i = 0; i < first_entries && ReadIndexEntry(i, e); ++i)
            first_video += e[0] == '0' + video_stream / 10 && e[1] == '0' + video_stream % 10 ? 1 : 0;
        if (first_entries > 0 && ReadIndexEntry(first_entries - 1, e)) {
            scanned_end = static_cast<uint64_t>(movi_start) + get_u32le(e + IndexEntryLayout::kOffset) + 8 +
                          get_u32le(e + IndexEntryLayout::kChunkSize);
            scanned_end += scanned_end & 1;
        }
    }
    const uint64_t declared_end = static_cast<uint64_t>(movi_start) + declared_movi_size;
    // Index chunks of the part may follow its frames inside the movi list.
    if (parts ? scanned_end > declared_end + (declared_end & 1) || declared_end > riff_parts[0].riff_pos
              : scanned_end != declared_end + (declared_end & 1))
        reason(_("Warning: the movi list's size in the header does not match its frames.\n"));

    // The file's idx1 right behind the movi list, entry by entry.
    const uint64_t idx1_pos = declared_end + (declared_end & 1);
    uint8_t head[8];
    const uint64_t built = first_entries * IndexEntryLayout::kSize;
    uint64_t idx1_end = idx1_pos;
    // Where no idx1 fits before the next part, a repair writes none either.
    const bool room = !parts || idx1_pos + 8 + built <= riff_parts[0].riff_pos;
    if (idx1_pos + 8 > length || !read_at(idx1_pos, head, 8) || !id_is(head, "idx1")) {
        // ... which is no damage where the OpenDML indexes lead to the frames.
        if (room || !SuperIndexesSound())
            reason(_("Warning: the file has no idx1 index behind its movi list.\n"));
    } else {
        const uint32_t size = get_u32le(head + 4);
        idx1_end = idx1_pos + 8 + size;
        bool same = size == built && idx1_end <= length;
        // Our entries: those written out to the spill file first, then the buffer.
        std::vector<uint8_t> ours_block;
        auto ours_at = [&](uint64_t at, size_t n) -> const uint8_t* {
            if (at >= index_spilled_)
                return index_buffer + (at - index_spilled_);
            ours_block.resize(n);
            const ssize_t got = ::pread(index_spill_fd_, ours_block.data(), n, static_cast<off_t>(at));
            return got == static_cast<ssize_t>(n) ? ours_block.data() : nullptr;
        };
        // Offsets count from the movi list, or (some writers) from the file's start.
        uint64_t base = 0;
        bool base_known = false;
        for (uint64_t done = 0; same && done < built;) {
            uint64_t piece = std::min<uint64_t>(built - done, kBlockSize);
            if (done < index_spilled_)
                piece = std::min<uint64_t>(piece, index_spilled_ - done);
            const uint8_t* ours_piece = ours_at(done, static_cast<size_t>(piece));
            if (ours_piece == nullptr || input_file->Read(frame_buffer, piece) != piece) {
                same = false;
                break;
            }
            for (size_t i = 0; same && i + E::kSize <= piece; i += E::kSize) {
                const uint8_t* theirs = frame_buffer + i;
                const uint8_t* ours = ours_piece + i;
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
                       // (GStreamer flags none of them).
                       ((get_u32le(theirs + E::kFlags) & kAviifKeyframe) == (get_u32le(ours + E::kFlags) & kAviifKeyframe) ||
                        get_u32le(ours + E::kChunkSize) == 0 || ours[2] != 'd');
            }
            done += piece;
        }
        if (!same)
            reason(_("Warning: the idx1 index does not list the frames as they are.\n"));
    }

    // The RIFF chunk holds the movi list and the index, inside the file.
    if (read_at(4, head, 4)) {
        const uint64_t riff_end = static_cast<uint64_t>(get_u32le(head)) + 8;
        if (parts ? riff_end != riff_parts[0].riff_pos : riff_end > length || riff_end < std::max(idx1_end, scanned_end))
            reason(_("Warning: the RIFF size in the header is wrong.\n"));
    }

    // The counts a repair writes into the headers.
    uint8_t list_head[4];
    if (read_at(16, list_head, 4)) {
        const int32_t list_size = get_i32le(list_head);
        if (list_size > 0 && static_cast<size_t>(list_size) <= kFrameBufferSize &&
            static_cast<uint64_t>(list_size) + 20 <= length) {
            const size_t got = input_file->Read(frame_buffer, static_cast<size_t>(list_size));
            HeaderParser(frame_buffer, static_cast<int32_t>(got), 20);
            bool counts = main_header == nullptr || get_i32le(main_header + 16) == first_video;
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
                counts = counts && declared + slack >= expected && declared <= expected + slack;
            }
            // ffmpeg counts the chunks of every stream there: readers go by the
            // stream headers, so that is no damage either.
            if (odml_header != nullptr && odml_header_size >= 4)
                counts = counts && (get_i32le(odml_header) == frame_count[video_stream] ||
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
