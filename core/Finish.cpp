// Finishing the repaired file after the scan: movi size, new idx1, RIFF size,
// truncation in place, header counts, JUNK padding and the statistics.
#include "KorvaneCore.h"

#include <algorithm>
#include <cstring>

#include <wx/intl.h>
#include <wx/log.h>

#include "ByteOrder.h"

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
        MemoLogWriter(_("Error: ") + _("Output file seek error.\n"), true);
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
        MemoLogWriter(_("Error: ") + _("Output file write error.\n"), true);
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

// Padding appended right behind the RIFF chunk would stand outside it, where
// readers look for a further RIFF part: the RIFF chunk takes it in.
bool KorvaneCore::RiffCoversTrailingJunk()
{
    uint8_t word[4];
    // The padding still sits in the stream's buffer: a write that fails is a
    // write error, not a seek error.
    if (!output_file->Flush()) {
        MemoLogWriter(_("Error: ") + _("Output file write error.\n"), true);
        CloseFiles(true);
        return false;
    }
    if (!output_file->Seek(4)) {
        MemoLogWriter(_("Error: ") + _("Output file seek error.\n"), true);
        CloseFiles(true);
        return false;
    }
    if (output_file->Read(word, 4) != 4) {
        MemoLogWriter(_("Error: ") + _("Output file read error.\n"), true);
        CloseFiles(true);
        return false;
    }
    const uint64_t riff_end = static_cast<uint64_t>(get_u32le(word)) + 8;
    const wxFileOffset length = output_file->Length();
    if (length < 0 || static_cast<uint64_t>(length) <= riff_end || static_cast<uint64_t>(length) > 0xFFFFFFFFu)
        return true;
    uint8_t head[8];
    if (!output_file->Seek(static_cast<wxFileOffset>(riff_end)) || output_file->Read(head, 8) != 8)
        return true;
    if (!id_is(head, "JUNK") || static_cast<uint64_t>(get_u32le(head + 4)) + 8 + riff_end != static_cast<uint64_t>(length))
        return true;
    put_u32le(word, static_cast<uint32_t>(length - 8));
    if (!output_file->Seek(4) || output_file->Write(word, 4) != 4) {
        MemoLogWriter(_("Error: ") + _("Output file write error.\n"), true);
        CloseFiles(true);
        return false;
    }
    return true;
}

bool KorvaneCore::FinishRepair(const wxString& input_path, uint32_t movi_size, int32_t errors,
                               bool keep, bool cut_out, bool check_only)
{
    error_count = errors;

    auto fail = [this](const wxString& message) {
        MemoLogWriter(_("Error: ") + message, true);
        CloseFiles(true);
        return false;
    };
    auto input_seek = [&]() { return fail(_("Input file seek error.\n")); };
    auto input_read = [&]() { return fail(_("Input file read error.\n")); };
    auto output_seek = [&]() { return fail(_("Output file seek error.\n")); };
    auto output_read = [&]() { return fail(_("Output file read error.\n")); };
    auto output_write = [&]() { return fail(_("Output file write error.\n")); };
    uint8_t word[4];

    if (!input_file->IsOpened())
        return input_seek();
    if (!check_only && !output_file->IsOpened())
        return output_seek();

    if (out_pos & 1)
        out_pos += 1;
    movi_size = static_cast<uint32_t>(out_pos - movi_start);

    if (!cut_out) {
        // The movi list keeps its declared size, and what follows it stays.
        if (!input_file->Seek(static_cast<wxFileOffset>(movi_start) - 4))
            return input_seek();
        if (input_file->Read(word, 4) != 4)
            return input_read();
        movi_size = get_u32le(word);

        if (keep && !check_only) {
            if (!input_file->Seek(4))
                return input_seek();
            if (input_file->Read(word, 4) != 4)
                return input_read();
            const uint32_t riff_size = get_u32le(word);
            const uint64_t tail_start = static_cast<uint64_t>(movi_start) + movi_size;
            const int32_t declared_tail =
                static_cast<int32_t>(static_cast<uint32_t>(riff_size - (movi_start + movi_size) + 8));
            // Only bytes the input really has are copied.
            const wxFileOffset input_length = input_file->Length();
            if (input_length < 0)
                return input_seek();
            const uint64_t present =
                static_cast<uint64_t>(input_length) > tail_start ? static_cast<uint64_t>(input_length) - tail_start : 0;
            uint64_t left = declared_tail > 0 ? std::min<uint64_t>(static_cast<uint64_t>(declared_tail), present) : 0;
            if (left > 0) {
                if (!input_file->Seek(static_cast<wxFileOffset>(tail_start)))
                    return input_seek();
                if (!output_file->Seek(static_cast<wxFileOffset>(tail_start)))
                    return output_seek();
            }
            while (left > 0) {
                const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kBlockSize));
                const size_t got = input_file->Read(frame_buffer, piece);
                if (input_file->Error())
                    return input_read();
                if (got > 0 && output_file->Write(frame_buffer, got) != got)
                    return output_write();
                if (got < piece)
                    break; // the input ended early
                left -= piece;
            }
        }
    }

    if (!check_only) {
        if (!output_file->Seek(static_cast<wxFileOffset>(movi_start) - 4))
            return output_seek();
        put_u32le(word, movi_size);
        if (output_file->Write(word, 4) != 4)
            return output_write();

        const uint64_t idx1_pos = static_cast<uint64_t>(movi_start) + movi_size;
        if (!output_file->Seek(static_cast<wxFileOffset>(idx1_pos)))
            return output_seek();
        const uint32_t index_bytes = static_cast<uint32_t>(IndexBytes());
        uint8_t head[8];
        std::memcpy(head, "idx1", 4);
        put_u32le(head + 4, index_bytes);
        if (output_file->Write(head, sizeof head) != sizeof head)
            return output_write();
        if (!WriteIndex())
            return output_write();
        const uint64_t idx1_end = idx1_pos + sizeof head + index_bytes;
        out_pos = idx1_end;

        if (cut_out) {
            if (!output_file->Seek(4))
                return output_seek();
            put_u32le(word, static_cast<uint32_t>(out_pos - 8));
            if (output_file->Write(word, 4) != 4)
                return output_write();
            if (!keep) {
                output_file->Close();
                if (out_pos > 0xFFFFFFFFu) {
                    // Cutting at the low 32 bits would throw the new index away.
                    wxString text = _("File cannot be truncated at %d");
                    text.Replace("%d", wxString::Format("%llu", static_cast<unsigned long long>(out_pos)));
                    MemoLogWriter(_("Error: ") + text + "\n", false);
                } else {
                    Truncate(input_path, static_cast<uint32_t>(out_pos));
                }
                bool reopened;
                {
                    wxLogNull quiet; // the failure is reported below, once
                    reopened = output_file->Open(input_path, "rb+");
                }
                if (!reopened)
                    MemoLogWriter(_("Error: ") + _("Output file cannot be reopened after truncation.\n"), true);
                else
                    MemoLogWriter(_("File size decreased.\n"), false);
            }
        } else {
            if (!output_file->Seek(4))
                return output_seek();
            if (output_file->Read(word, 4) != 4)
                return output_read();
            uint32_t riff_size = get_u32le(word);
            out_pos = static_cast<uint64_t>(riff_size) + 8;
            if (idx1_end > out_pos) {
                // The new index is longer than the room the RIFF chunk left
                // behind the movi list: the RIFF chunk grows to hold it.
                riff_size = static_cast<uint32_t>(idx1_end - 8);
                if (!output_file->Seek(4))
                    return output_seek();
                put_u32le(word, riff_size);
                if (output_file->Write(word, 4) != 4)
                    return output_write();
                out_pos = idx1_end;
            }
            // In place, bytes behind the RIFF chunk (a further RIFF part) are
            // the input's own and stay untouched.
            const wxFileOffset file_length = output_file->Length();
            if ((keep || (file_length >= 0 && static_cast<uint64_t>(file_length) <= out_pos)) &&
                !AlignWithJunk(kJunkAlignment, true)) {
                CloseFiles(true); // reported; a partial result must not stay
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
            if (!RiffCoversTrailingJunk())
                return false;
            // Buffered bytes reach the disk only now; a late write error still
            // fails the repair.
            if (!output_file->Flush())
                return output_write();
        }
    }

    if (!check_only && keep && !CommitOutput())
        return false;
    MemoLogWriter(wxString::Format(_("\nNew Stream Size \t: %d\nTotal Error Count \t: %d\nTotal Frame Count \t: "
                                     "%d\nVideo Data Frames \t: %d\nAudio Data Frames \t: %d\n"),
                                   static_cast<int>(movi_size), error_count, frame_count[0] + frame_count[1],
                                   frame_count[0], frame_count[1]),
                  false);
    CloseFiles(false);
    ReportProgress(0);
    return true;
}
