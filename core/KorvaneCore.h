// The repair engine: one object that owns the two files of a job, the work
// buffers, the header records of the file being repaired and the counters of
// the scan. Front ends call Fix, Strip, IsAvi and HasValidIndex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/ffile.h>
#include <wx/string.h>

#include "PassIndex.h"
#include "PassOutput.h"
#include "RangeWriter.h"
#include "Report.h"
#include "Riff.h"

class KorvaneCore
{
public:
    // Sizes of the work buffers, allocated once per engine.
    static constexpr size_t kBlockSize = 1048576; // a block searched during recovery
    // Holds a block and the chunk head around it; larger frames pass through
    // it piece by piece.
    static constexpr size_t kFrameBufferSize = kBlockSize + 1024;
    static constexpr size_t kIndexBufferSize = PassIndex::kMemoryBytes;
    // Stream numbers of a chunk id run from 00 to 99: every one can be counted.
    static constexpr int kStreams = 100;
    // Payload bytes the key-frame rules may look at (start codes and headers
    // that come before the first slice).
    static constexpr int32_t kKeyProbeBytes = 4088;

    KorvaneCore();
    // Log texts and progress go to report (not owned; null: only notified
    // texts, to the error log).
    explicit KorvaneCore(Report* report);
    virtual ~KorvaneCore();

    KorvaneCore(const KorvaneCore&) = delete;
    KorvaneCore& operator=(const KorvaneCore&) = delete;

    // --- Front-end operations -------------------------------------------
    bool Fix(const wxString& input_path, const wxString& output_path, bool keep_original, bool cut_out,
             bool check_only, bool key_recovery);
    bool Strip(const wxString& path);
    int IsAvi(const wxString& path); // 0 not AVI or unreadable, 1 AVI, 2 Matroska
    bool HasValidIndex(const wxString& path);
    bool Truncate(const wxString& path, uint32_t length);
    // Strip, where no idx1 stands at the declared end of the movi list (its
    // "movi" identifier at movi_pos + 8): true when that end falls inside the
    // list's chunks or a frame follows it, so the size is short.
    bool MoviEndsAmidFrames(int fd, uint64_t movi_pos, uint64_t movi_end, uint64_t length);
    // The probe's and the strip's answer where no idx1 stands behind the movi
    // list (logged, files closed): false.
    bool NoIndexFound();

    // --- Files whose header is lost --------------------------------------------
    // A sound AVI made the same way (same camera, program or settings) whose
    // header list the repair of a file without its header adopts; empty: the
    // header is built from what the frames say.
    wxString reference_path;
    // The hint to repair with a reference names the window's field, not -r.
    bool reference_field = false;
    // Where the frames of a file whose header is lost begin (kind: what IsAvi
    // said of it); -1 when its header is there or it holds no AVI frames.
    int64_t HeaderLostAt(const wxString& path, int kind);
    struct HeadlessSurvey;
    // Walks the frames from `first` on: their streams, sizes and what they say.
    bool SurveyHeadless(int fd, uint64_t length, uint64_t first, HeadlessSurvey& survey);
    // The children of a new header list (false: refused, `refusal` says why).
    bool BuildHeaderList(const HeadlessSurvey& survey, std::vector<uint8_t>& children, wxString* refusal);
    bool AdoptReference(const HeadlessSurvey& survey, std::vector<uint8_t>& children, wxString* refusal);
    // The repair of such a file: the new header in front of its frames, then
    // the pass as for any file.
    bool FixHeadless(const wxString& input_path, const wxString& output_path, bool keep_original, bool cut_out,
                     bool check_only, bool key_recovery, uint64_t first);
    static bool SameFileAs(const wxString& a, const wxString& b);
    bool headless_pass_ = false; // the pass repairs a file that was given its new header

    // False when the buffers could not be allocated: the engine then refuses all work.
    bool IsReady() const { return frame_buffer != nullptr && pass_index.IsReady(); }

    // --- Services ---------------------------------------------------------
    // False when a file could not be closed cleanly: its last writes may be lost.
    // Also removes the temporary file of an output that was not committed.
    bool CloseFiles(bool delete_output);
    // What went wrong with a file, in the program's own words.
    enum class Failure
    {
        kInputSeek,
        kInputRead,
        kInput,
        kOutputSeek,
        kOutputRead,
        kOutputWrite,
        kOutput,
    };
    // The one report of a failure that ends the job: "Error: " and its text,
    // shown to the user; the files closed, and an output that was not
    // committed deleted when asked. Always false, for `return Fail(...)`.
    bool Fail(Failure what, bool delete_output = true);
    // The report alone, where the caller decides what follows.
    void ReportFailure(Failure what);
    bool ReportProgress(int percent);
    void MemoLogWriter(const wxString& text, bool notify);

    // Stop requests: the worker thread's TestDestroy, or a process-wide request
    // (a signal on the command line). The request stays until cleared.
    bool StopRequested();
    static void RequestStop();
    static void ClearStopRequest();

    // Pause and stop of this engine's job from another thread (the window).
    // A paused pass waits in its next stop check; a stop also ends a pause.
    void RequestPause(bool pause);
    void RequestJobStop();
    void ClearJobRequests();

    // --- Frames -----------------------------------------------------------
    bool is_keyframe(const uint8_t* chunk);
    bool is_keyflag(const uint8_t* chunk);
    bool is_frame(const uint8_t* p, bool key_recovery);
    int32_t search_frame(const uint8_t* buffer, int32_t count, bool key_recovery);
    // What frame_copy made of the chunk at pos.
    enum class CopyResult
    {
        kAccepted,   // a frame indexed, or structure passed: the scan goes on behind it
        kDamaged,    // nothing the scan can take here: the search looks for the next frame
        kIndexFull,  // no further entry fits the index: no result (said why)
        kOutputFull, // the result holds no further frame: the frames so far make it
        kFailed,     // the files are closed after a failure (reported)
    };
    CopyResult frame_copy(uint64_t pos, bool keep_original, bool cut_out, bool check_only);
    // Index records left inside a movi list: only a run of this many entries
    // whose offsets and sizes fit the file counts as index data.
    static constexpr uint64_t kIndexRecordRun = 3;
    // How much of a list is read to find its first child.
    static constexpr size_t kListWindow = 256;
    // A read of the input failed during the scan (an unreadable stretch).
    bool read_error_seen_ = false;
    std::vector<std::pair<uint64_t, uint64_t>> unreadable_logged_; // stretches the scan reported
    bool ChunkLeadsOn(uint64_t pos, int32_t size);
    bool IsIndexEntry(const uint8_t* entry, uint64_t length);
    uint64_t IndexRecordsAt(uint64_t pos);
    // Reads input bytes at pos without moving the stream; -1 on a read error.
    long PeekInput(uint64_t pos, uint8_t* out, size_t n);
    // The unreadable stretch [*bad, *end) at or behind `from`, found with reads
    // of shrinking size; false when everything there reads now.
    bool FindUnreadable(uint64_t from, uint64_t length, uint64_t* bad, uint64_t* end);
    uint64_t InputLength();

    // How a codec tells its key frames.
    enum class KeyRule { kBitstream, kAlways, kIndex };
    static KeyRule RuleOf(const char* codec);
    // The index flags of a frame (head and first bytes at chunk, size as
    // accepted): key frames, the H.264 marker of the others, or what the
    // input's index said. key_visible is false where the codec's frames do not
    // tell, and the first frame of the stream was taken for the key frame.
    struct FrameFlags
    {
        uint32_t flags = 0;
        bool key = true;
        bool key_visible = true;
    };
    FrameFlags FlagsOf(const uint8_t* chunk, uint64_t chunk_pos, int32_t size, bool video);
    static bool IsRawFormat(const char* codec);
    // A declared video stream whose every frame stands alone (MJPEG, DV, raw pictures).
    bool IntraOnlyStream(int s) const;
    // Reads what the input's header list declares about its streams
    // (`streams`, `declared_streams`, `video_stream`); 0 when it names none.
    int ReadStreamFormats(const uint8_t* list, int64_t length);
    // Entries of the input's idx1, by chunk position; false when none matched.
    void LoadInputIndex(uint64_t movi_end, uint64_t length);
    struct IndexHint
    {
        uint64_t pos; // file offset of the chunk id
        uint32_t flags;
        int32_t size;
        FourCC id;
    };
    const IndexHint* FindHint(uint64_t pos, const uint8_t* id) const;
    // Where the scan meets a chunk head, and so which chunks may stand there.
    enum class Where
    {
        kBehindChunk, // where the size of the chunk before leads (the walk, the resync, the strip)
        kGoesOn,      // behind a size mended by one bit: structure that goes on, no padding
        kFirstInList, // the first child of a list, seen in the list's head read (any size)
        kMoviTail,    // behind the last frame, up to the movi list's end: indexes and padding
        kAhead,       // the look-ahead that counts the chunks behind a stretch
    };
    // The one rule of which chunk may stand where, for the walk, the resync,
    // the look-ahead and the check alike (eight bytes: an id and a size).
    bool ChunkMayStand(const uint8_t* head, Where where) const;
    // A chunk that can follow a frame: ChunkMayStand(head, Where::kBehindChunk).
    bool ValidHead(const uint8_t* head) const { return ChunkMayStand(head, Where::kBehindChunk); }
    // The one test of a frame chunk, for the walk and the resynchronisation
    // search alike: where the scan goes on behind the frame whose head (an id
    // and a size) stands at pos, or 0 when it is no frame whose size can be
    // believed. Any size the file can hold is. *size is the one believed: the
    // input's own index may mend the head's.
    uint64_t FrameEnd(uint64_t pos, const uint8_t* head, int32_t* size);
    // The position behind a chunk ending at end (before any pad byte) where a
    // valid chunk head, the end of the movi list, of the list the scan entered
    // last or of the file stands; 0: none.
    uint64_t LeadsTo(uint64_t end);
    // True when a chunk stands at `at` (found behind a frame) that goes on in
    // turn: a frame whose own size leads somewhere, or a list, an index, a part.
    bool GoesOn(uint64_t at);
    // The size of the frame at pos whose claimed size leads nowhere, where one
    // bit of it flipped; *next is where the scan goes on behind it. Else
    // kClaimStands (no frame lies in the bytes claimed: the damage begins
    // behind the chunk) or kNoSize.
    static constexpr int32_t kClaimStands = -1;
    static constexpr int32_t kNoSize = -2;
    int32_t MendedSize(uint64_t pos, const uint8_t* head, uint64_t claimed_end, uint64_t* next);
    // End of the list (a rec list) the scan entered last, as its size says: a
    // chunk that ends with it has its size confirmed like one that ends the
    // movi list, also where damage before it moved the movi list's end.
    uint64_t list_end_ = 0;
    // True when a frame whose own size leads somewhere starts in [from, to):
    // a chunk claiming those bytes would swallow it.
    bool SwallowsFrames(uint64_t from, uint64_t to);
    // Where the last SwallowsFrames found such a frame (0: none yet this
    // pass); reset by every pass, and by a caller that copies frames outside one.
    uint64_t swallowed_at_ = 0;
    // True when the input's index names the size of the frame head at pos and
    // a chunk it lists behind that frame stands where it says (offsets shifted
    // as behind the last match).
    bool ClaimIndexed(uint64_t pos, const uint8_t* head, uint64_t claimed_end);
    // The largest chunk of each stream the pass has taken so far: with the
    // stream header's buffer size, how large a size mended by one bit may grow.
    uint32_t largest_chunk_[kStreams] = {};

    // --- Streams kept in step across damaged stretches --------------------------
    // Right behind a damaged stretch, before the chunk at in_pos: what the
    // stretch held of each stream (from the input's index, else estimated from
    // the chunks before it) is left in the result as placeholders, so players
    // that time streams by chunk count or by bytes keep them in step. False
    // when a write failed (reported, files closed).
    bool KeepStreamsInStep(bool cut_out);
    // Behind a chunk the scan accepted (input [chunk_pos, end)); `indexed`: a
    // frame, whose index entry is the last one made.
    bool NoteAccepted(uint64_t chunk_pos, uint64_t end, bool indexed, bool cut_out);
    // One placeholder of the stream of `id` for a lost chunk of lost_size
    // payload bytes, at out_pos, indexed. False when it could not be placed
    // (the files are closed when that was a failure).
    bool WritePlaceholder(const uint8_t* id, int32_t lost_size);
    // MPEG audio streams: frames of silence like the stream's own, filling
    // `out` (n bytes) as far as whole frames go, or with one frame; the bytes
    // they fill (0: none fits, or the stream is no MPEG audio).
    size_t SilentFrames(int stream, uint8_t* out, size_t n, bool one = false);
    // Looks for the frame head of silence in a chunk just indexed.
    void LearnSilence(int stream, uint64_t chunk_pos, uint32_t size);
    // What a stretch took of each stream, in the units its clock counts.
    struct StreamLoss
    {
        FourCC id;
        uint64_t units = 0; // chunks, blocks or bytes
        uint64_t piece = 0; // CBR audio: bytes of one chunk it lost
        double start = 0;   // seconds of the stream before the loss, in the input
        bool ended = false; // nothing of the stream follows the loss
    };
    // Placeholders for what each stream lost beyond the time all of them
    // lost together: that common time stays cut, the streams stay in step.
    bool PlaceLosses(const StreamLoss* losses);
    // `units` of the stream's clock as placeholders of l's stream s; false
    // when one could not be placed (the files are closed when that was a failure).
    bool PlaceUnits(int s, const StreamLoss& l, uint64_t units);
    // A chunk of `payload` bytes the result holds; `sample`: one of the
    // writer's, whose place tells how the streams are interleaved.
    void CountUnits(const uint8_t* id, uint32_t payload, bool sample);
    // Without the input's index: how far each stream stands from the video
    // in the chunks before the stretch and in those behind it tells how much
    // more it lost there than the video, or the video more than it.
    bool KeepStepByLeads();
    // The losses of the entries [from, to) of the input's index.
    void IndexLosses(size_t from, size_t to, StreamLoss* losses) const;
    struct StreamSync
    {
        size_t next_entry = 0;   // first entry of input_index not yet accounted for
        int64_t delta = 0;       // file position less input_index position, behind the last match
        uint64_t accounted = 0;  // input position up to which the chunks are accounted for
        bool pending = false;    // a stretch whose chunks the index could not name yet
        bool check = false;      // the pass writes nothing
        // Units of each stream's clock in the result so far.
        uint64_t units[kStreams] = {};
        FourCC video_id = FourCC("00dc"); // of the video's chunks
        // A chunk of a stream other than the video, as the result holds it.
        struct Recent
        {
            FourCC id;
            uint32_t payload;
            double lead;  // seconds its stream stood ahead of the video at its start
            double video; // seconds of the video then
        };
        static constexpr size_t kRecent = 256;
        Recent recent[kRecent];
        size_t recent_count = 0; // such chunks seen, of which the last kRecent are kept
        // MPEG audio: the head of a frame of the stream, for frames of silence.
        struct Silence
        {
            int tries = 0; // chunks looked into
            uint8_t head[4] = {0, 0, 0, 0};
            uint32_t length = 0; // bytes of a frame without padding; 0: none found
        };
        Silence silence[kStreams];
    };
    StreamSync sync_;

    // --- Headers and finishing ---------------------------------------------
    bool HeaderParser(const uint8_t* buffer, int32_t length, int64_t file_offset);
    bool ListParser();
    bool AlignWithJunk(uint32_t alignment, bool at_out_pos);
    // The finishing steps after the scan loop; their outcome is the result of Fix.
    bool FinishRepair(const wxString& input_path, uint32_t movi_size, int32_t error_count, bool keep_original,
                      bool cut_out, bool check_only);
    // A RIFF chunk of the result. Its size is known only when the finish is
    // done; WriteRiffSizes writes it then, for every chunk at once.
    struct RiffChunk
    {
        uint64_t pos; // offset of its "RIFF"
        uint64_t end;
    };
    // The size fields of the result's RIFF chunks. With `take_in_padding`, the
    // last one also covers a JUNK chunk that reaches from its end to the end
    // of the file.
    bool WriteRiffSizes(const std::vector<RiffChunk>& riffs, bool take_in_padding);
    // After the scan of a check: logs what a repair would change; true when
    // nothing that matters (also left in check_clean).
    bool JudgeCheck(uint32_t declared_movi_size, uint64_t length);
    // A JUNK chunk of `total` bytes (head included, at least 8) at out_pos.
    bool WriteJunk(uint64_t total);
    // True when every super index of the input's header list points at index
    // chunks whose entries all name frames the scan accepted where they stand;
    // *listed then holds how many entries they have.
    bool SuperIndexesSound(uint64_t* listed = nullptr);
    // Writes the first n bytes of the index (all of it, when it holds fewer)
    // at the output's current position; false when that failed or a stop
    // came while a separate output was finished.
    bool WriteIndexPart(uint64_t n);
    // Clears the header records at the start of a pass.
    void ClearHeaderRecords();

    // --- Header sizes that lead nowhere ---------------------------------------
    // A size field of the header region (the top-level chunks before the movi
    // list and the lists inside them) that does not say what its chunk holds.
    struct HeaderMend
    {
        uint64_t pos = 0;  // offset of the chunk's identifier
        uint32_t was = 0;  // as declared
        uint32_t size = 0; // what the chunk holds, by the chunks around it
    };
    // The sizes of the region [0, n) (a file's first n bytes, up to its movi
    // list's "LIST") that lead nowhere, found by walking the lists by what
    // they hold: the identifiers that can follow a chunk there, the sizes the
    // format gives its headers and the size a stream's format needs.
    static std::vector<HeaderMend> FindHeaderMends(const uint8_t* region, size_t n);
    // Before the scan: the input's header region up to its movi list's head at
    // movi_list, walked by FindHeaderMends; each size it finds wrong is logged
    // and kept in header_mends. False when the region, even mended, would not
    // give a player every stream list or the main header the input has
    // (logged; a repair then ends, a check goes on and finds damage).
    bool MendHeaderSizes(uint64_t movi_list, bool check_only);
    // The mended sizes, into a copy of the file bytes [at, at + n).
    void ApplyHeaderMends(uint8_t* bytes, uint64_t at, size_t n) const;
    // The mended sizes, into the result; false after a failure (reported,
    // files closed).
    bool WriteHeaderMends();
    std::vector<HeaderMend> header_mends;
    bool header_lost = false; // the last pass found a stream list or main header it cannot mend

    // --- OpenDML output (cut mode into a separate file) ----------------------
    // A result that may grow past what one RIFF part holds is written in parts
    // of about this size, each with standard indexes, and super indexes in
    // the header. Tests lower it to make parts of small files.
    static constexpr uint64_t kOdmlPartSize = 1024ull * 1024 * 1024;
    uint64_t odml_part_size = kOdmlPartSize;
    // Bytes to reserve in the header for the super indexes (0: the result
    // stays one plain RIFF part). Decided from the input before the scan.
    uint64_t OdmlPlan(uint64_t header_end, uint64_t length, bool cut_out);
    // Before a frame of chunk_bytes is written at frame_out: closes the part
    // when the frame would pass its size (frame_out then moves behind the new
    // part's head). False when the frame cannot be placed.
    bool OdmlMakeRoom(uint64_t& frame_out, uint64_t chunk_bytes);
    void OdmlAddFrame(const uint8_t* id, uint64_t chunk_pos, uint32_t size, bool key);
    bool OdmlParted() const { return odml_.active && odml_.parts.size() > 1; }
    // Finishes a result of several parts: last standard indexes, movi sizes,
    // header with super indexes; the parts' RIFF chunks go to `riffs`. out_pos
    // is the end of the last frame.
    bool OdmlFinish(std::vector<RiffChunk>& riffs);

    // --- OpenDML indexes without cut (inputs past 4 GiB) ----------------------
    // Frames stay where they are: each part's standard indexes are rebuilt
    // where they stood when the new one fits there, the others are appended
    // behind the last part, and the super indexes point at them.
    bool OdmlKeepActive() const { return odml_keep_.active; }
    // True when a continuation part follows the first RIFF part.
    bool OdmlKeepChained(uint64_t length);
    // A file of parts that fits 32-bit sizes: true when its indexes must be
    // rebuilt, because they name frames that are gone or leave frames out.
    bool OdmlKeepNeeded();
    // A standard index chunk the scan passed over.
    void OdmlKeepIndexChunk(uint64_t pos, const uint8_t* id, int32_t size);
    // End (even) of the chunk of index entry i, 64-bit.
    uint64_t OdmlKeepEntryEnd(size_t i) const;
    struct PartSize
    {
        uint64_t at;
        uint32_t value;
    };
    // Before anything is written: where every new index goes; the last part
    // (its RIFF chunk and its movi size) grows over what is appended. False: refused.
    bool OdmlKeepPlan(std::vector<RiffChunk>& riffs, std::vector<PartSize>& movi_sizes, uint64_t file_length);
    // Writes the planned indexes; in place a failure restores what it wrote.
    bool OdmlKeepWrite();

    // --- Separate output -----------------------------------------------------
    // Opens spare_file on a new temporary file beside output_path, after the
    // refusals (no regular file there, the input itself); false when refused.
    bool OpenOutput(const wxString& input_path);
    // Puts the finished output under its final name; false when that failed.
    bool CommitOutput();
    // Temporary files of output_path that no running repair holds.
    static void RemoveStaleTemporaries(const wxString& final_path);
    // The message with the system's reason for `error` before its line end.
    static wxString WithReason(const wxString& message, int error);
    // A stop during the finishing steps of a separate output: files closed,
    // the output removed, the stop logged.
    bool StoppedWhileFinishing();

    // --- In place (InPlace.cpp) ---------------------------------------------
    // In place: writes beside the input stream, whose read-ahead stays valid.
    // False when that failed; the caller then writes through the stream.
    bool WriteInPlace(uint64_t pos, const uint8_t* data, size_t n);
    // An in-place repair that moves frames and ends before its finish leaves the
    // frames moved so far, a JUNK chunk over the stretch up to the read
    // position, and the rest of the file as it was: players open it, and a
    // second repair completes it without a duplicate. Runs from CloseFiles.
    void CoverMovedStretch();
    // A frame moved down in place, written together with the head of a JUNK
    // chunk over the stretch up to the read position behind it: killed at any
    // moment between two frames, the file holds no frame twice.
    bool WriteMovedFrame(int fd, uint64_t pos, const uint8_t* data, size_t n);
    // In place, cutting: where a chunk of `bytes` (from in_at, or made in
    // memory: UINT64_MAX) goes when the result stands at out_at. Moved down
    // only where the copy lies wholly before its old place, its head and the
    // JUNK head behind it each within one page; else it stays (*safe, the
    // stretch before it becomes padding), a chunk made in memory is left
    // out (in_pos returned), or, with too little room for padding, it moves
    // as before (*safe false).
    uint64_t PlaceMoved(uint64_t out_at, uint64_t in_at, uint64_t bytes, bool placeholder, bool* safe);
    // Moves a chunk placed by PlaceMoved: the JUNK head at `from` covers its
    // old place, its bytes and the JUNK head behind it go under that cover,
    // and its own head, one write within one page, goes last.
    bool MoveChunk(const PassOutput::Frame& f, uint64_t from);
    // In place: the input locked for this repair alone (refused, reported,
    // files closed: false); released by CloseFiles.
    bool LockInput(const wxString& path);
    int input_lock_fd_ = -1;
    // In place: the input grew during the repair; reported, the files closed as
    // after a stop. Always false.
    bool InputGrew();
    uint64_t scanned_length_ = 0; // in place: the input's length the scan saw, for the finish
    // A JUNK head at `from` over the stretch up to `to`.
    bool CoverStretch(uint64_t from, uint64_t to, bool pad_before);
    // The JUNK head in the file that covers up to cover_to_ (UINT64_MAX: none known).
    uint64_t cover_at_ = UINT64_MAX;
    uint64_t cover_to_ = 0;
    // A JUNK head at `from` (even) over the rest of the file, when there is room.
    static void CoverTail(int fd, uint64_t from);
    // The old idx1, which names frames where they were, becomes padding.
    void DisableOldIndex(int fd, uint64_t behind);
    // After a stop in place: an idx1 of the moved frames and, from the old
    // index, of those behind the stretch where they lie.
    void IndexBehindStop(int fd, uint64_t behind);

    // Every log text is also handed here when set (tests, the fuzzer).
    std::function<void(const wxString& text, bool notify)> log_hook;

    // --- Fields -------------------------------------------------------------
    Report* report = nullptr;

    wxFFile* input_file = nullptr;  // owned: the first file object, always the input
    wxFFile* output_file = nullptr; // the second object, or the first in place
    wxFFile* spare_file = nullptr;  // owned: the second file object

    uint8_t* main_header = nullptr;
    int32_t main_header_pos = 0;
    struct StreamHeaderRecord
    {
        uint8_t* header = nullptr; // copy of the strh payload, 56 bytes (zeros behind a shorter one)
        int32_t pos = 0;           // file offset of that payload
        int32_t size = 0;          // bytes of it the file holds, written back
    };
    StreamHeaderRecord stream_header[kStreams];
    uint8_t* odml_header = nullptr;
    int32_t odml_header_pos = 0;
    int32_t odml_header_size = 0;

    uint8_t* frame_buffer = nullptr; // kFrameBufferSize bytes
    // The index of the pass.
    PassIndex pass_index;
    // Entry bytes a pass keeps in memory before it writes entries out (lower in fuzzing).
    size_t index_capacity = kIndexBufferSize;

    uint64_t in_pos = 0;
    uint64_t out_pos = 0;
    uint32_t movi_start = 0;
    int32_t scan_errors = 0;
    int32_t error_count = 0; // damaged stretches met by the last pass
    bool check_clean = false; // the last check found nothing a repair would change
    int32_t sizes_mended = 0; // chunk sizes the last pass took from the input's idx1
    int32_t frame_count[kStreams] = {0, 0};
    uint64_t stream_bytes[kStreams] = {0, 0}; // payload bytes per stream (sample-sized audio)
    bool index_full = false;                  // the index buffer took its last entry
    bool output_full = false;                 // the next frame would take the result past output_limit
    // A separate output is copied by a thread of its own; without one (it could
    // not be started, or tests turn it off) it is written through memory.
    bool use_copy_thread = true;
    // The largest file the 32-bit sizes of a result describe (lower in tests).
    uint64_t output_limit = 0xFFFFFFFFu;
    // Further RIFF parts the scan met: OpenDML continuations and joined recordings.
    struct RiffPart
    {
        uint64_t riff_pos = 0;  // offset of its "RIFF"
        uint64_t movi_pos = 0;  // offset of its "movi" identifier
        size_t first_entry = 0; // index entries made before its first frame
        bool joined = false;    // "AVI ": another recording, not a continuation
    };
    std::vector<RiffPart> riff_parts;
    uint64_t data_end = 0; // output end of the last frame or kept stretch of the scan
    // Chunks the end of the input cuts short (a recording stopped while it
    // wrote them). Without cutting they stay in the result, where their sizes
    // would claim what the finish puts behind the file's last byte.
    struct CutOff
    {
        uint64_t chunk = UINT64_MAX; // head of the first one the scan refused behind the last frame
        uint64_t entries = 0;        // index bytes then: no frame was indexed behind it while unchanged
        uint64_t head = UINT64_MAX;  // a chunk head the end cuts short: fewer than 8 bytes, holding nothing
        std::vector<uint64_t> lists; // heads of the lists it lies in
    };
    CutOff cut_off;
    void NoteCutOffChunk(uint64_t head);
    void NoteCutOffList(uint64_t head, uint32_t size);
    // The cut-off chunk becomes padding of the bytes it has, and its lists end
    // at kept_end, where the result goes on behind the kept data (with its new
    // index, or with the end of its last RIFF part, the last of `riffs`).
    // False when a write failed (reported).
    bool CloseCutOff(uint64_t kept_end, uint64_t length, std::vector<RiffChunk>& riffs);
    bool keep_super_indexes = false; // the header pass leaves the "indx" chunks alone
    int super_indexes_sound_ = -1;    // found while the copy ends (-1: not yet)
    int32_t first_part_video = -1;   // >= 0: the main header counts the first part's frames only
    char fourcc[5] = {0, 0, 0, 0, 0};

    // What the input's header declares, per stream number.
    struct StreamFormat
    {
        char type[5] = {0, 0, 0, 0, 0};  // strh fccType: "vids", "auds", "txts"...
        char codec[5] = {0, 0, 0, 0, 0}; // video: biCompression, upper-cased
        bool raw = false;                // uncompressed video
        uint32_t sample_size = 0;        // strh dwSampleSize: audio timed by bytes when not 0
        uint32_t scale = 0;              // strh dwScale / dwRate: time of one unit
        uint32_t rate = 0;
        uint16_t format_tag = 0;         // audio: wFormatTag
        uint16_t block_align = 0;        // audio: nBlockAlign
        uint32_t suggested_buffer = 0;   // strh dwSuggestedBufferSize: writers put their largest chunk there
        // DV type 1: one stream of frames ("##__") that carry picture and sound.
        bool Interleaved() const { return type[0] == 'i' && type[1] == 'a' && type[2] == 'v' && type[3] == 's'; }
        // Its chunks are pictures: video, or DV type 1.
        bool Video() const
        {
            return (type[0] == 'v' && type[1] == 'i' && type[2] == 'd' && type[3] == 's') || Interleaved();
        }
    };
    StreamFormat streams[kStreams];
    int declared_streams = 0; // 0: the header names none, every stream number passes
    int video_stream = 0;     // the stream whose frames the main header counts
    // Frames of that stream: none where the header declares no video (a file of sound alone).
    int32_t VideoFrames() const
    {
        return declared_streams > 0 && !streams[video_stream].Video() ? 0 : frame_count[video_stream];
    }
    // Payload bytes behind a chunk head under test that the rules may read.
    int32_t key_window = 8;
    // After a damaged stretch with key-frame recovery: video waits for a key frame.
    bool key_wait = false;
    int32_t key_wait_dropped = 0; // video frames left out while it waits
    // Logs how many video frames the wait left out, when it ends.
    void NoteKeyWaitEnd();
    // True when a key frame of the video (or a frame whose codec hides them)
    // stands behind `from` before the end of the movi data, or the walk there
    // meets damage and cannot tell: waiting for one leaves no video out for good.
    bool KeyFrameFollows(uint64_t from);
    uint64_t key_ahead_from_ = UINT64_MAX; // the last walk started here (none yet) ...
    uint64_t key_ahead_at_ = UINT64_MAX;   // ... and found a key frame here (UINT64_MAX: none)
    bool key_blind_logged = false; // "no rule" said once per pass
    // Bytes, head included, of the smallest non-empty video frame accepted so
    // far: a damaged stretch shorter than that held no frame of the video.
    uint64_t smallest_video_chunk = 0;
    uint64_t movi_end = 0;        // end of the movi list as declared
    std::vector<IndexHint> input_index;
    // The file's length less the end its RIFF size declares (one part only):
    // the shift of the chunks behind a single stretch lost or inserted.
    int64_t input_shift = 0;
    mutable size_t hint_cursor_ = 0; // where FindHint found the last position: the scan asks in file order
    bool keep_original = false;
    wxString output_path;

    // SVQ3 key-frame state, kept across the frames of a pass.
    int32_t svq3_type = 0;
    uint8_t svq3_byte = 0;

private:
    friend class PassOutput; // the output of a pass writes through the range writer
    friend struct CopyThreadAccess; // tests run the routes of a separate output
    void CommonInit();
    // The copy of one chunk: true when the scan goes on behind it; index_full,
    // output_full and the state of the files tell the rest.
    bool CopyChunk(uint64_t pos, bool keep_original, bool cut_out, bool check_only);
    void DiscardOutput();
    // Output of a pass into a separate file, written by the range writer:
    // input stretches copied inside the kernel, other bytes queued as they are.
    // False when that failed; the failure is reported and the files closed.
    bool CopyToOutput(uint64_t in_at, uint64_t out_at, uint64_t n);
    bool WriteToOutput(uint64_t out_at, const uint8_t* data, size_t n);
    bool OutputFailed();
    // Reads beside the input stream (chunk heads, first bytes of frames):
    // through the window of a pass that writes a separate file, else directly.
    long PeekChunk(uint64_t pos, uint8_t* out, size_t n);

    // Where the pass puts what it keeps; one made for the mode when frames are
    // copied outside a pass.
    PassOutput& UseOutput(PassOutput::Mode mode, bool cut_out);
    std::unique_ptr<PassOutput> pass_output_;
    // Set while a pass writes a separate file: frames are then not read into
    // memory but copied by range_writer_, their heads read through head_reader_.
    RangeWriter range_writer_;
    WindowReader head_reader_;
    // A check or a repair in place: frames are not read, their heads are read
    // through head_reader_ (in place, a frame that moves is read on its own).
    bool heads_only_ = false;
    uint64_t input_length_ = 0;
    std::mutex job_mutex_;
    std::condition_variable job_changed_;
    bool job_paused_ = false;
    bool job_stop_ = false;
    wxFFile input_object_;
    wxFFile spare_object_;
    bool probe_failed_ = false;   // the last IsAvi could not read the file
    bool cover_in_place_ = false; // an in-place pass that moves frames is scanning
    bool old_index_disabled_ = false;
    uint64_t old_index_at_ = 0; // where this pass turned the old idx1 into padding
    std::string temp_path_;  // the uncommitted output, or empty
    std::string final_path_; // where it goes when the repair is done
    // The output's folder, open from the start: the temporary file is removed
    // (or renamed into place) through it, wherever the folder is moved meanwhile.
    int output_folder_fd_ = -1;
    struct OdmlState
    {
        bool active = false;
        uint64_t part_size = 0;
        size_t max_parts = 0;
        struct Stream
        {
            uint8_t id[4] = {0, 0, 0, 0}; // chunk id of its frames
            uint32_t sample_size = 0;
        };
        std::vector<Stream> streams; // one per stream list of the header
        struct Ix
        {
            uint64_t pos = 0;
            uint32_t size = 0;
            uint32_t duration = 0;
        };
        struct Part
        {
            uint64_t riff_pos = 0;
            uint64_t movi_pos = 0; // its "movi" identifier
            uint64_t movi_end = 0;
            uint64_t riff_end = 0;
            std::vector<Ix> ix; // per stream; size 0: none
        };
        std::vector<Part> parts;
        struct Entry
        {
            uint64_t pos;
            uint32_t size;
            uint8_t stream;
            bool key;
        };
        std::vector<Entry> entries; // frames of the open part
        uint64_t first_entries = 0; // index entries of the first part
    };
    OdmlState odml_;
    struct OdmlKeepState
    {
        bool active = false;
        struct Frame
        {
            uint64_t pos; // its chunk id
            uint32_t size;
            uint8_t stream;
            bool key;
        };
        std::vector<Frame> frames; // every indexed frame, as the idx1 index holds them
        struct OldIx
        {
            uint64_t pos;
            uint32_t size;
            uint8_t stream;
            size_t part; // 0: the first RIFF part
            bool used = false;
        };
        std::vector<OldIx> old_ix;
        struct Write
        {
            uint64_t at;
            std::vector<uint8_t> bytes;
        };
        std::vector<Write> writes; // planned, in order: the appended ones first
        uint64_t file_length = 0;  // before anything is appended
    };
    OdmlKeepState odml_keep_;
    bool OdmlWrite(uint64_t at, const uint8_t* data, size_t n);
    bool OdmlWriteIndexes(uint64_t at, OdmlState::Part& part, uint64_t& end);
    bool OdmlWriteHeader();
    std::unique_ptr<uint8_t[]> search_block_; // the recovery's block, kBlockSize bytes
};
