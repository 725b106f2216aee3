// Writes well-formed and damaged AVI files from a description, for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace avitest {

using Bytes = std::vector<uint8_t>;

// `unit` over and over, until at least `total` bytes.
Bytes Repeat(const Bytes& unit, size_t total);
// A chunk head: its id and size, and the type when it heads a list.
Bytes Head(const char* id, uint32_t size, const char* type = nullptr);

// Low-level RIFF writer: chunks, lists with sizes patched at their end.
class RiffWriter
{
public:
    Bytes bytes;

    // Holes: stretches of the file that are not held in `bytes` (the payload
    // of a large JUNK chunk); WriteSparse leaves them unwritten on disk.
    std::vector<std::pair<size_t, uint64_t>> holes; // index in bytes, length
    uint64_t hole_bytes = 0;
    size_t Pos() const { return bytes.size() + hole_bytes; }
    void Hole(uint64_t n);
    void WriteSparse(const std::string& path) const;
    void Raw(const void* data, size_t n);
    void Id(const char* id) { Raw(id, 4); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
    void SetU32(size_t pos, uint32_t v);
    // "RIFF"/"LIST" + size placeholder + type; returns the size field's position.
    size_t BeginList(const char* id, const char* type);
    void EndList(size_t size_pos); // size = bytes after the size field
    // A plain chunk; odd sizes get a pad byte when pad is true.
    void Chunk(const char* id, const Bytes& data, bool pad = true);
    // A chunk head whose declared size differs from the data written after it.
    void ChunkDeclared(const char* id, int32_t declared, const Bytes& data);
};

struct StreamDesc
{
    std::string fcc_type = "vids";    // "vids" or "auds"
    std::string handler = "XVID";     // strh fccHandler
    std::string compression = "XVID"; // video: biCompression; audio: ignored
    uint32_t scale = 1;
    uint32_t rate = 25;
    uint32_t sample_size = 0;     // audio: block align for PCM, 0 for compressed
    uint32_t length = 0;          // dwLength as the damaged header claims it
    std::vector<std::string> extra_chunks; // ids of chunks put after strf (e.g. "strn", "indx")
};

struct FrameDesc
{
    std::string id = "00dc";
    Bytes payload;
    int64_t declared_size = -1; // -1: the payload's size
};

struct AviDesc
{
    std::vector<StreamDesc> streams;
    std::vector<FrameDesc> frames;
    uint32_t total_frames = 0;     // avih dwTotalFrames as written
    uint32_t avih_size = 56;       // avih chunk size field (0x138 to test the low-byte rule)
    bool odml = false;             // an "odml" list with a dmlh after the stream lists
    bool junk_before_movi = false; // a JUNK chunk between hdrl and movi
    bool info_before_movi = false; // a LIST INFO between hdrl and movi
    std::string chunk_before_movi; // any other chunk id there (e.g. "IDIT")
    size_t chunk_before_movi_size = 26; // odd: a pad byte follows
    bool rec_lists = false;        // frames grouped in pairs into LIST rec
    bool with_idx1 = true;
    std::vector<FrameDesc> avix_frames; // an OpenDML RIFF AVIX part after idx1
};

// Where things ended up in the built file.
struct AviLayout
{
    size_t main_header_pos = 0;           // payload offset of avih
    std::vector<size_t> stream_header_pos; // payload offsets of strh
    size_t dmlh_pos = 0;                  // payload offset of dmlh (0: none)
    size_t movi_start = 0;                // offset of the "movi" identifier
    size_t movi_end = 0;                  // first byte behind the movi list
    size_t idx1_pos = 0;                  // offset of "idx1" (0: none)
    std::vector<size_t> frame_pos;        // offset of each frame's identifier
};

Bytes BuildAvi(const AviDesc& desc, AviLayout* layout = nullptr);

// Several RIFF parts in the layout ffmpeg writes past its part size: frames of
// the first part, its standard index chunks ("ix##", one per stream) inside
// the movi list, then the idx1 of the first part; each further part is
// "RIFF" "AVIX" "LIST" "movi" with frames and index chunks; every stream list
// of the header holds a super index ("indx") pointing at the index chunks.
enum class CutOff { None, Zero, MinusOne };
struct PartsDesc
{
    std::vector<size_t> frames_per_part; // the last part takes the rest
    bool idx1_between = true;            // an idx1 behind the first part's movi list
    bool index_chunks = true;            // ix## chunks and super indexes
    bool joined = false;                 // two whole recordings one after the other, as `cat` makes them
    bool junk_between = false;           // a JUNK chunk closes every part but the last
    // The last part as a recording stopped while it was written: its RIFF and
    // movi sizes (and, for a single part, the header counts) are 0 or -1, and
    // it has no index of any kind.
    CutOff cut_off = CutOff::None;
    // A JUNK chunk of this many bytes in the middle of each part's movi list,
    // a hole in the file written by WriteSparseParts (so a file of several
    // GiB costs a few megabytes of disk).
    uint32_t junk_per_part = 0;
};
struct PartsLayout
{
    std::vector<size_t> riff_pos;      // offset of each part's "RIFF"
    std::vector<size_t> movi_start;    // offset of each part's "movi" identifier
    std::vector<size_t> frame_pos;     // offset of each frame's identifier
    std::vector<size_t> header_fields; // offsets of the counts and sizes a repair may correct
    size_t idx1_pos = 0;               // offset of the first part's idx1 (0: none)
    std::vector<size_t> super_index_pos; // offset of each "indx" identifier
    std::vector<std::pair<size_t, size_t>> index_chunks; // [from, to) of each "indx" and "ix##" chunk
};
// Re-lays the frames of a single-part AVI (its header is kept, its stream
// lists get super indexes) into parts.
Bytes BuildParts(const Bytes& single, const PartsDesc& desc, PartsLayout* layout = nullptr);
// The same written to a file, with the JUNK of junk_per_part as holes.
void WriteSparseParts(const std::string& path, const Bytes& single, const PartsDesc& desc,
                      PartsLayout* layout = nullptr);

// A typical two-stream description: n video frames (key frame every key_interval)
// interleaved with audio chunks of audio_size bytes.
AviDesc TypicalAvi(int n, int key_interval = 10, size_t video_size = 1200, size_t audio_size = 400);

// Video payloads of the MPEG-4 family: a key frame (VOL/VOP header, I-VOP) or a P frame.
Bytes Mpeg4Payload(size_t size, bool key, uint8_t fill = 0x5A);
Bytes AudioPayload(size_t size, uint8_t fill = 0x33);

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
uint32_t U32At(const Bytes& bytes, size_t pos);

} // namespace avitest
