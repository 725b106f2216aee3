// Finishing the repaired file after the scan: movi size, new idx1, truncation
// in place, header counts, JUNK padding, the RIFF sizes and the statistics.
#include "KorvaneCore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <wx/intl.h>
#include <wx/log.h>

#include "ByteOrder.h"
#include "Riff.h"

namespace {
constexpr uint32_t kJunkAlignment = 2048;
constexpr uint32_t kJunkHead = 8; // "JUNK" and its size field
} // namespace

bool KorvaneCore::AlignWithJunk(uint32_t alignment, bool at_out_pos)
{
    if (alignment == 0 || output_file == nullptr || !output_file->IsOpened())
        return false;
    uint64_t r = 0;
    bool sought = false;
    if (at_out_pos) {
        r = out_pos % alignment;
        sought = output_file->Seek(static_cast<wxFileOffset>(out_pos));
    } else {
        const wxFileOffset file_length = output_file->Length();
        sought = file_length >= 0 && output_file->SeekEnd(0);
        if (sought)
            r = static_cast<uint64_t>(file_length % static_cast<wxFileOffset>(alignment));
    }
    if (!sought) {
        ReportFailure(Failure::kOutputSeek);
        CloseFiles(false);
        return false;
    }
    if (r == 0)
        return true;

    // A gap too small for the chunk head is padded up to the following boundary.
    uint64_t pad = alignment - r;
    if (pad < kJunkHead)
        pad += alignment;
    uint8_t head[8];
    std::memcpy(head, "JUNK", 4);
    put_u32le(head + 4, static_cast<uint32_t>(pad - kJunkHead));
    auto write_failed = [this]() {
        ReportFailure(Failure::kOutputWrite);
        CloseFiles(false);
        return false;
    };
    if (output_file->Write(head, sizeof head) != sizeof head)
        return write_failed();
    std::memset(frame_buffer, 0, kFrameBufferSize);
    uint64_t left = pad - kJunkHead;
    while (left > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kFrameBufferSize));
        if (output_file->Write(frame_buffer, piece) != piece)
            return write_failed();
        left -= piece;
    }
    return true;
}

bool KorvaneCore::WriteHeaderMends()
{
    for (const HeaderMend& m : header_mends) {
        uint8_t word[4];
        put_u32le(word, m.size);
        if (!output_file->Seek(static_cast<wxFileOffset>(m.pos + 4)))
            return Fail(Failure::kOutputSeek);
        if (output_file->Write(word, 4) != 4)
            return Fail(Failure::kOutputWrite);
    }
    return true;
}

bool KorvaneCore::WriteIndexPart(uint64_t n)
{
    return pass_index.WritePart(
        n, [this](const uint8_t* data, size_t bytes) { return output_file->Write(data, bytes) == bytes; },
        [this] { return StoppedWhileFinishing(); }, frame_buffer, kBlockSize);
}

bool KorvaneCore::WriteJunk(uint64_t total)
{
    if (total < kJunkHead || output_file == nullptr || !output_file->IsOpened())
        return false;
    if (!output_file->Seek(static_cast<wxFileOffset>(out_pos))) {
        ReportFailure(Failure::kOutputSeek);
        return false;
    }
    uint8_t head[8];
    std::memcpy(head, "JUNK", 4);
    put_u32le(head + 4, static_cast<uint32_t>(total - kJunkHead));
    bool written = output_file->Write(head, sizeof head) == sizeof head;
    std::memset(frame_buffer, 0, kFrameBufferSize);
    for (uint64_t left = total - kJunkHead; written && left > 0;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kFrameBufferSize));
        written = output_file->Write(frame_buffer, piece) == piece;
        left -= piece;
    }
    if (!written)
        ReportFailure(Failure::kOutputWrite);
    return written;
}

bool KorvaneCore::CloseCutOff(uint64_t kept_end, uint64_t length, std::vector<RiffChunk>& riffs)
{
    auto write = [this](uint64_t at, const uint8_t* data, size_t n) {
        if (!output_file->Seek(static_cast<wxFileOffset>(at))) {
            ReportFailure(Failure::kOutputSeek);
            return false;
        }
        if (output_file->Write(data, n) != n) {
            ReportFailure(Failure::kOutputWrite);
            return false;
        }
        return true;
    };
    uint8_t head[8];
    // Its lists end where the result goes on: with the index, not inside them.
    for (uint64_t list : cut_off.lists) {
        if (list + 12 > kept_end)
            continue; // behind the kept data: the index stands there now
        // Only the last RIFF part reaches the end of the file; in front of the
        // next part the first part's index may stand where the list was.
        if (!riffs.empty() && list < riffs.back().pos)
            continue;
        put_u32le(head, static_cast<uint32_t>(kept_end - list - 8));
        if (!write(list + 4, head, 4))
            return false;
    }
    std::memcpy(head, "JUNK", 4);
    // A head the end cut short holds nothing. Where nothing is written over it
    // (in place, behind the last of several RIFF parts), padding is: the part
    // takes it in, and no player meets the stray bytes.
    const wxFileOffset now = output_file->Length();
    if (cut_off.head == kept_end && !riff_parts.empty() && !OdmlKeepActive() && now >= 0 &&
        static_cast<uint64_t>(now) > kept_end) {
        put_u32le(head + 4, 0);
        if (!write(kept_end, head, 8))
            return false;
        riffs.back().end = kept_end + 8;
        return true;
    }
    // The chunk keeps what the input has of it, as padding: players would take
    // a frame cut short for a whole one and fail to decode it. It reaches
    // the end of the kept data, which the index follows.
    const uint64_t chunk = cut_off.chunk;
    if (chunk == UINT64_MAX || cut_off.entries != pass_index.Bytes() || chunk + 8 > length ||
        length + (length & 1) != kept_end)
        return true;
    const uint64_t kept = length - chunk - 8;
    if (kept > 0xFFFFFFFFu)
        return true;
    put_u32le(head + 4, static_cast<uint32_t>(kept));
    static const uint8_t pad = 0;
    // A chunk at an odd offset (a foreign tail's) ends on an even byte, where
    // the index may begin: its pad byte would be written over the index.
    return write(chunk, head, 8) && ((kept & 1) == 0 || length >= kept_end || write(length, &pad, 1));
}

bool KorvaneCore::WriteRiffSizes(const std::vector<RiffChunk>& riffs, bool take_in_padding)
{
    if (riffs.empty())
        return true;
    uint64_t last_end = riffs.back().end;
    // Padding appended right behind the last RIFF chunk would stand outside
    // it, where readers look for a further RIFF part: the chunk takes it in.
    if (take_in_padding) {
        // The padding still sits in the stream's buffer: a write that fails is
        // a write error, not a seek error.
        if (!output_file->Flush())
            return Fail(Failure::kOutputWrite);
        const wxFileOffset got = output_file->Length();
        const uint64_t length = got >= 0 ? static_cast<uint64_t>(got) : 0;
        uint8_t head[8];
        if (length > last_end && length <= 0xFFFFFFFFu && output_file->Seek(static_cast<wxFileOffset>(last_end)) &&
            output_file->Read(head, 8) == 8 && id_is(head, "JUNK") &&
            static_cast<uint64_t>(get_u32le(head + 4)) + 8 + last_end == length)
            last_end = length;
    }
    for (size_t i = 0; i < riffs.size(); ++i) {
        const uint64_t end = i + 1 == riffs.size() ? last_end : riffs[i].end;
        uint8_t word[4];
        put_u32le(word, static_cast<uint32_t>(end - riffs[i].pos - 8));
        if (!output_file->Seek(static_cast<wxFileOffset>(riffs[i].pos + 4)))
            return Fail(Failure::kOutputSeek);
        if (output_file->Write(word, 4) != 4)
            return Fail(Failure::kOutputWrite);
    }
    return true;
}

bool KorvaneCore::FinishRepair(const wxString& input_path, uint32_t movi_size, int32_t errors,
                               bool keep, bool cut_out, bool check_only)
{
    error_count = errors;

    uint8_t word[4];

    if (!input_file->IsOpened())
        return Fail(Failure::kInputSeek);
    if (!check_only && !output_file->IsOpened())
        return Fail(Failure::kOutputSeek);

    if (out_pos & 1)
        out_pos += 1;
    movi_size = static_cast<uint32_t>(out_pos - movi_start);
    keep_super_indexes = false;
    first_part_video = -1;

    const wxFileOffset input_length_now = input_file->Length();
    if (input_length_now < 0)
        return Fail(Failure::kInputSeek);
    const uint64_t input_length = static_cast<uint64_t>(input_length_now);
    bool input_seek_failed = false;
    auto read_input_u32 = [&](uint64_t at, uint32_t& value) {
        input_seek_failed = !input_file->Seek(static_cast<wxFileOffset>(at));
        if (input_seek_failed || input_file->Read(word, 4) != 4)
            return false;
        value = get_u32le(word);
        return true;
    };
    auto write_u32 = [&](uint64_t at, uint32_t value) {
        put_u32le(word, value);
        return output_file->Seek(static_cast<wxFileOffset>(at)) && output_file->Write(word, 4) == 4;
    };
    const size_t entries = static_cast<size_t>(pass_index.Entries());

    uint64_t idx1_pos = static_cast<uint64_t>(movi_start) + movi_size;
    size_t idx1_entries = entries;
    bool write_idx1 = true;
    uint64_t riff_end = 0;     // without cutting: where the (first) RIFF chunk ends
    uint32_t idx1_padding = 0; // zero bytes taken into the idx1 chunk
    std::vector<PartSize> movi_sizes; // corrected movi sizes of further RIFF parts
    // The result's RIFF chunks; their sizes are written last, once the file
    // has its final length.
    std::vector<RiffChunk> riffs;
    uint64_t kept_end = 0; // without cutting: where the input's data ends in the result

    if (!cut_out) {
        // The result keeps the input's layout: frames stay at their offsets,
        // so the index goes where it overwrites none of them.
        // Below 4 GiB, standard indexes that still name every frame stay as they are.
        if (OdmlKeepActive() && input_length <= 0xFFFFFFFFu && !OdmlKeepNeeded())
            odml_keep_.active = false;
        const uint64_t scan_end = out_pos;
        uint32_t declared_movi = 0;
        uint32_t declared_riff = 0;
        if (!read_input_u32(static_cast<uint64_t>(movi_start) - 4, declared_movi) ||
            !read_input_u32(4, declared_riff))
            return input_seek_failed ? Fail(Failure::kInputSeek) : Fail(Failure::kInputRead);
        // Sizes a cut-off recording leaves (0, or -1 and its neighbours) fit nothing.
        auto sane = [](uint32_t size) { return size >= 4 && size < 0xFFFFFFF9u; };
        auto even = [](uint64_t v) { return v + (v & 1); };
        auto entry_end = [this](size_t i) {
            if (OdmlKeepActive())
                return OdmlKeepEntryEnd(i); // positions past 4 GiB
            uint8_t e[IndexEntryLayout::kSize] = {};
            pass_index.Read(i, e);
            const uint64_t end = static_cast<uint64_t>(movi_start) + get_u32le(e + IndexEntryLayout::kOffset) + 8 +
                                 get_u32le(e + IndexEntryLayout::kChunkSize);
            return end + (end & 1);
        };
        const bool parts = !riff_parts.empty();
        idx1_entries = parts ? riff_parts[0].first_entry : entries;
        // The first part's data ends behind its last frame.
        const uint64_t first_end =
            parts ? (idx1_entries > 0 ? entry_end(idx1_entries - 1) : static_cast<uint64_t>(movi_start) + 4)
                  : even(data_end);
        const uint64_t first_limit = parts ? riff_parts[0].riff_pos : UINT64_MAX;
        const uint64_t declared_end = even(static_cast<uint64_t>(movi_start) + declared_movi);
        const bool movi_ok = sane(declared_movi) && declared_end >= first_end && declared_end <= first_limit &&
                             declared_end <= even(input_length);
        idx1_pos = movi_ok ? declared_end : first_end;
        const uint64_t idx1_size = 8 + static_cast<uint64_t>(idx1_entries) * IndexEntryLayout::kSize;
        if (parts) {
            riff_end = first_limit;
            write_idx1 = idx1_pos + idx1_size <= riff_end;
            if (!write_idx1) {
                MemoLogWriter(_("Warning: The index of the first RIFF part does not fit before the next part; "
                                "the part is left without one.\n"),
                              false);
                if (!movi_ok)
                    idx1_pos = riff_end;
            }
        } else {
            const uint64_t declared_riff_end = static_cast<uint64_t>(declared_riff) + 8;
            const bool riff_ok = sane(declared_riff) && declared_riff_end >= idx1_pos + idx1_size &&
                                 declared_riff_end <= std::max(even(input_length), idx1_pos + idx1_size);
            riff_end = riff_ok ? declared_riff_end : std::max(idx1_pos + idx1_size, scan_end);
        }
        movi_size = static_cast<uint32_t>(idx1_pos - movi_start);
        if (write_idx1 && riff_end - (idx1_pos + idx1_size) < 8)
            idx1_padding = static_cast<uint32_t>(riff_end - (idx1_pos + idx1_size));

        // Further parts: each RIFF chunk reaches the next one, the last one the
        // end of the scanned data; a movi list that does not fit its part is
        // made to fill it.
        for (size_t i = 0; i < riff_parts.size(); ++i) {
            const RiffPart& part = riff_parts[i];
            const bool last = i + 1 == riff_parts.size();
            uint32_t riff_size = 0;
            uint32_t part_movi = 0;
            if (!read_input_u32(part.riff_pos + 4, riff_size) || !read_input_u32(part.movi_pos - 4, part_movi))
                return input_seek_failed ? Fail(Failure::kInputSeek) : Fail(Failure::kInputRead);
            const size_t next_entry = last ? entries : riff_parts[i + 1].first_entry;
            const uint64_t part_data_end =
                last ? even(data_end) : (next_entry > part.first_entry ? entry_end(next_entry - 1) : part.movi_pos + 4);
            uint64_t end = 0;
            if (!last) {
                end = riff_parts[i + 1].riff_pos;
            } else {
                const uint64_t declared = part.riff_pos + 8 + riff_size;
                end = sane(riff_size) && declared >= part_data_end && declared <= even(input_length)
                          ? declared
                          : std::max(even(scan_end), part_data_end);
            }
            const uint64_t movi_end = part.movi_pos + part_movi;
            if (!sane(part_movi) || movi_end < part_data_end || movi_end > end)
                part_movi = static_cast<uint32_t>(end - part.movi_pos);
            riffs.push_back({part.riff_pos, end});
            movi_sizes.push_back({part.movi_pos - 4, part_movi});
        }

        // The result must stay within what its 32-bit sizes hold: frames stay
        // where they are, so a longer index cannot be made room for. Past
        // 4 GiB each part must, and the standard indexes are planned now,
        // before anything is written.
        riffs.insert(riffs.begin(), {0, riff_end});
        kept_end = parts ? riffs.back().end : idx1_pos;
        const uint64_t result_end = riff_parts.empty() ? std::max(riff_end, idx1_pos + idx1_size) : riffs.back().end;
        if (OdmlKeepActive() && !check_only) {
            if (!OdmlKeepPlan(riffs, movi_sizes, input_length)) {
                CloseFiles(true);
                return false;
            }
        } else if (result_end + kJunkAlignment + kJunkHead > output_limit && !check_only) {
            MemoLogWriter(_("Error: ") + _("The repaired file would pass 4 GiB, which its sizes cannot describe; "
                                           "no result is written.\n"),
                          true);
            CloseFiles(true);
            return false;
        }

        // The super indexes still lead to the frames where they stand.
        keep_super_indexes = OdmlKeepActive() ||
                             (super_indexes_sound_ >= 0 ? super_indexes_sound_ == 1 : SuperIndexesSound());
        super_indexes_sound_ = -1;
        if (parts) {
            int32_t video = 0;
            for (size_t i = 0; i < idx1_entries; ++i) {
                uint8_t e[IndexEntryLayout::kSize] = {};
                pass_index.Read(i, e);
                video += e[0] == '0' + video_stream / 10 && e[1] == '0' + video_stream % 10 ? 1 : 0;
            }
            first_part_video = video;
        }

    }

    // The header sizes mended before the scan, before anything reads the header back.
    if (!check_only && !WriteHeaderMends())
        return false;
    if (!check_only && OdmlParted()) {
        if (!OdmlFinish(riffs))
            return false;
    } else if (!check_only) {
        if (OdmlKeepActive() && !OdmlKeepWrite())
            return false;
        if (!write_u32(static_cast<uint64_t>(movi_start) - 4, movi_size))
            return Fail(Failure::kOutputWrite);
        for (const PartSize& f : movi_sizes) {
            if (!write_u32(f.at, f.value))
                return Fail(Failure::kOutputWrite);
        }

        // In place and cutting, old copies of moved frames lie behind the
        // frames until the file is cut: JUNK heads cover them, at the index's
        // place and behind it, before the index lands, so that no moment of
        // the finish leaves them in the file.
        if (!keep && cut_out && write_idx1 && output_file->Flush()) {
            const int fd = fileno(output_file->fp());
            const uint64_t index_end_then = idx1_pos + 8 + idx1_entries * IndexEntryLayout::kSize + idx1_padding;
            CoverTail(fd, idx1_pos);
            CoverTail(fd, index_end_then);
        }
        const uint32_t index_bytes = static_cast<uint32_t>(idx1_entries * IndexEntryLayout::kSize);
        uint64_t idx1_end = idx1_pos;
        if (write_idx1) {
            // In place a failed index write (a full disk, a file-size limit) is
            // undone: the file is cut back to the length it had, not left with
            // part of an index behind its data.
            struct stat before;
            const int index_fd = fileno(output_file->fp());
            const bool undo = !keep && ::fstat(index_fd, &before) == 0;
            auto index_failed = [&](int error) {
                const int fd = undo ? ::dup(index_fd) : -1;
                MemoLogWriter(_("Error: ") + WithReason(_("Output file write error.\n"), error), true);
                CloseFiles(false); // the stream's unwritten bytes go first
                if (fd >= 0) {
                    if (::ftruncate(fd, before.st_size) != 0)
                        MemoLogWriter(_("Error: ") + WithReason(_("The index written in part could not be "
                                                                  "removed again.\n"),
                                                                errno),
                                      true);
                    ::close(fd);
                }
                return false;
            };
            if (!output_file->Seek(static_cast<wxFileOffset>(idx1_pos)))
                return Fail(Failure::kOutputSeek);
            uint8_t head[8];
            std::memcpy(head, "idx1", 4);
            put_u32le(head + 4, index_bytes + idx1_padding);
            errno = 0;
            if (output_file->Write(head, sizeof head) != sizeof head)
                return undo ? index_failed(errno) : Fail(Failure::kOutputWrite);
            if (!WriteIndexPart(index_bytes))
                return undo ? index_failed(errno) : Fail(Failure::kOutputWrite);
            static const uint8_t zeros[8] = {};
            if (idx1_padding > 0 && output_file->Write(zeros, idx1_padding) != idx1_padding)
                return undo ? index_failed(errno) : Fail(Failure::kOutputWrite);
            if (undo && std::fflush(output_file->fp()) != 0)
                return index_failed(errno);
            idx1_end = idx1_pos + sizeof head + index_bytes + idx1_padding;
        }
        out_pos = idx1_end;

        if (cut_out) {
            riffs.push_back({0, out_pos});
            if (!keep) {
                // The file is cut by its name while its stream stays open: should
                // it not open again, the stream still gives the cut file its size.
                output_file->Flush(); // as the close this replaces, its failure shows in no message
                // What another program added meanwhile is not cut off.
                struct stat now;
                if (::fstat(fileno(output_file->fp()), &now) == 0 &&
                    scanned_length_ > 0 && static_cast<uint64_t>(now.st_size) > std::max(scanned_length_, out_pos))
                    return InputGrew();
                if (out_pos > 0xFFFFFFFFu) {
                    // Cutting at the low 32 bits would throw the new index away.
                    wxString text = _("File cannot be truncated at %d");
                    text.Replace("%d", wxString::Format("%llu", static_cast<unsigned long long>(out_pos)));
                    MemoLogWriter(_("Error: ") + text + "\n", false);
                } else {
                    Truncate(input_path, static_cast<uint32_t>(out_pos));
                }
                wxFFile cut;
                bool reopened;
                {
                    wxLogNull quiet; // the failure is reported below, once
                    reopened = cut.Open(input_path, "rb+");
                }
                if (!reopened) {
                    MemoLogWriter(_("Error: ") + _("Output file cannot be reopened after truncation.\n"), true);
                    if (!WriteRiffSizes(riffs, false))
                        return false;
                    output_file->Close();
                } else {
                    output_file->Close();
                    output_file->Attach(cut.Detach(), input_path);
                    MemoLogWriter(_("File size decreased.\n"), false);
                }
            }
        } else {
            // Between the index and the end of the RIFF chunk: one JUNK chunk,
            // never bytes of an older index. A part left without an index
            // keeps none there either: players would take it for the result's.
            if (riff_end >= idx1_end + 8) {
                out_pos = idx1_end;
                if (!WriteJunk(riff_end - idx1_end)) {
                    CloseFiles(true);
                    return false;
                }
            }
            out_pos = riff_end;
            // Bytes behind the RIFF chunk (a further RIFF part, or what the
            // scan did not reach) stay untouched.
            const wxFileOffset file_length = output_file->Length();
            if (riff_parts.empty() && file_length >= 0 && static_cast<uint64_t>(file_length) <= out_pos &&
                !AlignWithJunk(kJunkAlignment, true)) {
                CloseFiles(true); // reported; a partial result must not stay
                return false;
            }
            // Last, once the index is in place: a failure before leaves the
            // input's chunk as it was.
            if (!CloseCutOff(kept_end, input_length, riffs)) {
                CloseFiles(true);
                return false;
            }
        }
    }

    if (!check_only) {
        // An unreadable header list only leaves the counts as they were; a file
        // error (the header pass then closes the files) fails the repair.
        const bool was_open = output_file->IsOpened();
        ListParser(); // logs its own trouble, also a closed output
        if (was_open && !output_file->IsOpened()) {
            CloseFiles(true);
            return false;
        }
        if (output_file->IsOpened()) {
            if (!AlignWithJunk(kJunkAlignment, false)) {
                CloseFiles(true);
                return false;
            }
            if (!WriteRiffSizes(riffs, true))
                return false;
            // Buffered bytes reach the disk only now; a late write error still
            // fails the repair.
            if (!output_file->Flush())
                return Fail(Failure::kOutputWrite);
            // In place the file is the user's only copy: it is on the disk
            // before the repair says it is done.
            if (!keep && ::fdatasync(fileno(output_file->fp())) != 0 && errno != EINVAL && errno != EROFS)
                return Fail(Failure::kOutputWrite);
        }
    }

    // A stop that came during the finish is honoured while the old file still
    // stands under the final name; once the result is there, it is done.
    if (!check_only && keep && (StoppedWhileFinishing() || !CommitOutput()))
        return false;
    // Sizes and counts are shown unsigned, however large they are.
    // A check writes nothing, so it has no new size; and its verdict may rest
    // on wrong sizes or an index alone, so it counts damaged stretches, not errors.
    wxString stats = check_only ? _("\nDamaged Stretches Found \t: %d\nTotal Frame Count \t: %d\nVideo Data Frames \t: "
                                    "%d\nAudio Data Frames \t: %d\n")
                                : _("\nNew Stream Size \t: %d\nTotal Error Count \t: %d\nTotal Frame Count \t: "
                                    "%d\nVideo Data Frames \t: %d\nAudio Data Frames \t: %d\n");
    // Each stream by the type its header declares (without one: the video
    // stream, and the first other one), wherever their lists stand.
    uint64_t video = 0;
    uint64_t audio = 0;
    uint64_t total = 0;
    if (declared_streams > 0) {
        for (int s = 0; s < declared_streams && s < kStreams; ++s) {
            const uint64_t n = static_cast<uint32_t>(frame_count[s]);
            total += n;
            if (streams[s].Video())
                video += n;
            else if (id_is(reinterpret_cast<const uint8_t*>(streams[s].type), "auds"))
                audio += n;
        }
    } else {
        video = static_cast<uint32_t>(frame_count[video_stream]);
        audio = static_cast<uint32_t>(frame_count[video_stream == 0 ? 1 : 0]);
        total = video + audio;
    }
    const uint64_t stream_size = OdmlParted() ? odml_.parts.back().movi_end - movi_start : movi_size;
    const uint64_t damaged = static_cast<uint32_t>(error_count);
    std::vector<uint64_t> values = {stream_size, damaged, total, video, audio};
    if (check_only)
        values.erase(values.begin());
    for (uint64_t value : values)
        stats.Replace("%d", wxString::Format("%llu", static_cast<unsigned long long>(value)), false);
    MemoLogWriter(stats, false);
    CloseFiles(false);
    ReportProgress(0);
    return true;
}
