// Keeping the streams in step across a damaged stretch. Players time video
// and VBR audio by chunk count and CBR audio by bytes, so every chunk a cut
// stretch held is left in the result as a placeholder of its stream: an
// empty chunk, a one-byte chunk where the stream counts blocks, or silence
// where it counts bytes.
#include "KorvaneCore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ByteOrder.h"
#include "FrameIds.h"
#include "PassOutput.h"
#include "Riff.h"

using namespace frame_ids;

namespace {

constexpr uint32_t kKeyFlag = 0x10;
// Index entries looked at for the chunk where the scan goes on.
constexpr size_t kAlignReach = 1u << 20;
// Chunks behind a candidate entry that must stand where the index says.
constexpr size_t kAlignCheck = 2;
// How far behind a candidate entry a run of chunks alike is followed.
constexpr size_t kRunCheck = 64;
// Silence is written in chunks of at most this many bytes.
constexpr uint64_t kSilencePiece = 262144;
// Without an index, a stream's lead on the video is taken from this many of
// its chunks on each side of a stretch, from at least kMinLeads; the chunks
// behind it are looked at as far as kLookAhead chunks.
constexpr size_t kLeads = 16;
constexpr size_t kMinLeads = 2;
constexpr size_t kLookAhead = 512;
// A lead that sways by more than this share of the video time its chunks
// span follows no interleave by time.
constexpr double kMaxSway = 0.5;

enum class Clock
{
    kNone,   // not a stream a player times (text, palette changes)
    kCount,  // one tick per chunk
    kBlocks, // one tick per started block (VBR audio with a block size)
    kBytes,  // CBR audio
};

} // namespace

namespace {

// How players time a declared stream, from its header.
Clock ClockOfStream(const KorvaneCore& e, int s)
{
    if (s >= e.declared_streams)
        return Clock::kCount; // no header says otherwise
    const KorvaneCore::StreamFormat& f = e.streams[s];
    if (f.Video())
        return Clock::kCount;
    if (!id_is(reinterpret_cast<const uint8_t*>(f.type), "auds"))
        return Clock::kNone;
    if (f.sample_size > 0)
        return Clock::kBytes;
    return f.block_align > 1 ? Clock::kBlocks : Clock::kCount;
}

Clock ClockOf(const KorvaneCore& e, const uint8_t* id)
{
    if (!IsDigit(id[0]) || !IsDigit(id[1]))
        return Clock::kNone;
    const bool video = (id[2] == 'd' && (id[3] == 'c' || id[3] == 'b')) || (id[2] == '_' && id[3] == '_');
    if (!video && !(id[2] == 'w' && id[3] == 'b'))
        return Clock::kNone; // text, palette changes
    const Clock clock = ClockOfStream(e, StreamOf(id));
    return clock == Clock::kNone ? Clock::kCount : clock;
}

// The unit a CBR stream's bytes come in: a placeholder never splits a sample.
uint64_t AlignOf(const KorvaneCore& e, int s)
{
    if (s >= e.declared_streams)
        return 1;
    return std::max<uint64_t>({1, e.streams[s].block_align, e.streams[s].sample_size});
}

// Seconds of one unit of the stream's clock; 0 when the header does not tell.
double UnitTime(const KorvaneCore& e, int s, Clock clock)
{
    if (s >= e.declared_streams || e.streams[s].rate == 0 || e.streams[s].scale == 0)
        return 0;
    double t = static_cast<double>(e.streams[s].scale) / static_cast<double>(e.streams[s].rate);
    if (clock == Clock::kBytes)
        t /= static_cast<double>(AlignOf(e, s)); // players count samples of block_align bytes
    return t;
}

// Units of the clock a lost chunk of `size` payload bytes took.
uint64_t UnitsOf(const KorvaneCore& e, int s, Clock clock, uint64_t size)
{
    switch (clock) {
    case Clock::kCount:
        return 1;
    case Clock::kBlocks: {
        const uint64_t align = e.streams[s].block_align;
        return (size + align - 1) / align;
    }
    case Clock::kBytes:
        return size;
    case Clock::kNone:
        break;
    }
    return 0;
}

void AddLoss(const KorvaneCore& e, KorvaneCore::StreamLoss* losses, const uint8_t* id, int32_t size)
{
    const Clock clock = ClockOf(e, id);
    if (clock == Clock::kNone || size < 0)
        return;
    KorvaneCore::StreamLoss& l = losses[StreamOf(id)];
    l.id = FourCC::At(id);
    l.units += UnitsOf(e, StreamOf(id), clock, static_cast<uint64_t>(size));
    if (clock == Clock::kBytes)
        l.piece = std::max<uint64_t>(l.piece, static_cast<uint64_t>(size));
}

// The leads of a stream's chunks on the video, on one side of a stretch.
struct Band
{
    size_t n = 0;
    double lo = 0; // leads, seconds
    double hi = 0;
    double first = 0; // video times, seconds
    double last = 0;
    void Add(double lead, double video)
    {
        lo = n == 0 ? lead : std::min(lo, lead);
        hi = n == 0 ? lead : std::max(hi, lead);
        first = n == 0 ? video : std::min(first, video);
        last = n == 0 ? video : std::max(last, video);
        ++n;
    }
    double Middle() const { return (lo + hi) / 2; }
    double Sway() const { return hi - lo; }
    // A lead that grows or shrinks with the video time (a header whose
    // rates do not fit the chunks) is no interleave by time.
    bool Steady() const { return Sway() <= kMaxSway * (last - first); }
};

// The video stream whose frames the others are timed against; -1: none.
int LeadStream(const KorvaneCore& e)
{
    const int v = e.video_stream;
    if (v < 0 || v >= e.declared_streams ||
        !id_is(reinterpret_cast<const uint8_t*>(e.streams[v].type), "vids") ||
        UnitTime(e, v, Clock::kCount) <= 0)
        return -1;
    return v;
}

// The bitrate (kbit/s) and sample rate of the MPEG audio frame head at h; false
// when h is no frame head.
bool MpegRates(const uint8_t* h, uint32_t* kbps, uint32_t* hz)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return false;
    const int version = (h[1] >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (h[1] >> 1) & 3;   // 3: I, 2: II, 1: III
    const int bitrate = h[2] >> 4;
    const int rate = (h[2] >> 2) & 3;
    if (version == 1 || layer == 0 || bitrate == 0 || bitrate == 15 || rate == 3)
        return false;
    static const uint16_t kRates[3][3] = {{11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    static const uint16_t kBitrates[5][14] = {
        {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG-1 layer I
        {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG-1 layer II
        {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG-1 layer III
        {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG-2 layer I
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG-2 layers II, III
    };
    const bool mpeg1 = version == 3;
    *kbps = kBitrates[mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4)][bitrate - 1];
    *hz = kRates[mpeg1 ? 2 : (version == 2 ? 1 : 0)][rate];
    return true;
}

// Bytes of the MPEG audio frame whose 4-byte head is at h, without its
// padding byte (slot); 0 when h is no frame head.
uint32_t MpegFrameLength(const uint8_t* h, uint32_t* slot)
{
    uint32_t kbps = 0;
    uint32_t hz = 0;
    if (!MpegRates(h, &kbps, &hz))
        return 0;
    const bool mpeg1 = ((h[1] >> 3) & 3) == 3;
    const int layer = (h[1] >> 1) & 3;
    if (layer == 3) {
        *slot = 4;
        return 12 * kbps * 1000 / hz * 4;
    }
    *slot = 1;
    return (layer == 1 && !mpeg1 ? 72 : 144) * kbps * 1000 / hz;
}

} // namespace

bool KorvaneCore::NoteAccepted(uint64_t chunk_pos, uint64_t end, bool indexed, bool cut_out)
{
    sync_.accounted = std::max(sync_.accounted, end);
    const uint8_t* entry = pass_index.Last();
    if (!indexed || entry == nullptr)
        return true;
    const uint8_t* id = entry + IndexEntryLayout::kChunkId;
    const uint32_t payload = get_u32le(entry + IndexEntryLayout::kChunkSize);
    if (IsDigit(id[0]) && IsDigit(id[1]))
        LearnSilence(StreamOf(id), chunk_pos, payload);
    CountUnits(id, payload, true);

    if (input_index.empty())
        return true;
    const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(chunk_pos) - sync_.delta);
    const IndexHint* hint = FindHint(at, entry + IndexEntryLayout::kChunkId);
    if (hint == nullptr)
        return true;
    const size_t j = static_cast<size_t>(hint - input_index.data());
    if (j < sync_.next_entry)
        return true;
    // A stretch the index could not name where the scan went on: now that a
    // frame behind it is found there, its chunks follow this frame.
    const size_t lost_from = sync_.next_entry;
    const bool late = sync_.pending && j > lost_from;
    sync_.pending = false;
    sync_.next_entry = j + 1;
    if (!late || !cut_out)
        return true;
    // The placeholders of the lost chunks cannot go before the frame anymore.
    StreamLoss losses[kStreams];
    IndexLosses(lost_from, j, losses);
    return PlaceLosses(losses);
}

bool KorvaneCore::KeepStreamsInStep(bool cut_out)
{
    const uint64_t length = InputLength();
    if (in_pos + 8 > length)
        return true; // nothing follows the stretch
    uint8_t head[8];
    if (PeekChunk(in_pos, head, sizeof head) != static_cast<long>(sizeof head) || !is_frame(head, false))
        return true;
    const int32_t size = get_i32le(head + 4);

    // Placeholders of the index's entries [from, to), or of an estimate.
    size_t from = 0;
    size_t to = 0;
    bool named = false;
    if (!input_index.empty()) {
        const size_t n = input_index.size();
        // Where the index says the chunk stands, the offsets shifted as behind the last match.
        // In a run of chunks alike (a writer's run of equal sound chunks)
        // every entry would fit with another shift: the followers looked at
        // reach past the run, as far as kRunCheck.
        auto followers_stand = [&](size_t j, int64_t delta) {
            const IndexHint& h = input_index[j];
            for (size_t k = 1; j + k < n && k <= kRunCheck; ++k) {
                const IndexHint& f = input_index[j + k];
                const IndexHint& g = input_index[j + k - 1];
                if (k > kAlignCheck && (g.id != h.id || g.size != h.size))
                    break;
                uint8_t there[8];
                const int64_t p = static_cast<int64_t>(f.pos) + delta;
                if (p <= 0 || PeekChunk(static_cast<uint64_t>(p), there, 8) != 8 ||
                    !f.id.Is(there) || get_i32le(there + 4) != f.size)
                    return false;
            }
            return true;
        };
        const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(in_pos) - sync_.delta);
        const IndexHint* hint = FindHint(at, head);
        if (hint != nullptr && hint->size == size && static_cast<size_t>(hint - input_index.data()) >= sync_.next_entry &&
            followers_stand(static_cast<size_t>(hint - input_index.data()), sync_.delta)) {
            to = static_cast<size_t>(hint - input_index.data());
            named = true;
        }
        // Bytes deleted or inserted before it: the first entry of the same
        // chunk whose followers stand in the file where the index says, shifted
        // alike. Where the chunks repeat (sound and padded frames in turn) more
        // than one fits: the one shifted as far as the file is shorter or longer
        // than its RIFF size says is taken, if any fits before that shift.
        size_t first_fit = n;
        for (size_t j = sync_.next_entry; !named && j < n && j < sync_.next_entry + kAlignReach; ++j) {
            const IndexHint& h = input_index[j];
            if (!h.id.Is(head) || h.size != size)
                continue;
            const int64_t delta = static_cast<int64_t>(in_pos) - static_cast<int64_t>(h.pos);
            if (first_fit < n && delta < input_shift)
                break;
            const bool fits = followers_stand(j, delta);
            if (fits && (input_shift == 0 || delta == input_shift)) {
                to = j;
                named = true;
            } else if (fits && first_fit == n) {
                first_fit = j;
            }
        }
        if (!named && first_fit < n) {
            to = first_fit;
            named = true;
        }
        if (named) {
            from = sync_.next_entry;
            sync_.delta = static_cast<int64_t>(in_pos) - static_cast<int64_t>(input_index[to].pos);
            sync_.next_entry = to;
            sync_.pending = false;
        } else if (in_pos <= input_index.back().pos + static_cast<uint64_t>(std::max<int64_t>(sync_.delta, 0)) +
                                 kBlockSize) {
            // Inside what the index covers: it names the chunks once a frame it knows is found.
            sync_.pending = true;
            sync_.accounted = in_pos;
            return true;
        }
    }
    sync_.accounted = in_pos;
    if (!cut_out)
        return true;

    if (named) {
        StreamLoss losses[kStreams];
        IndexLosses(from, to, losses);
        return PlaceLosses(losses);
    }
    return KeepStepByLeads();
}

void KorvaneCore::CountUnits(const uint8_t* id, uint32_t payload, bool sample)
{
    const Clock clock = ClockOf(*this, id);
    if (clock == Clock::kNone)
        return;
    const int s = StreamOf(id);
    const int v = LeadStream(*this);
    if (s == v) {
        sync_.video_id = FourCC::At(id);
    } else if (sample && v >= 0 && sync_.units[v] > 0 && UnitTime(*this, s, clock) > 0) {
        // Before the first frame of the video a stream's lead says nothing
        // of the interleave (writers start with the sound they hold ahead).
        StreamSync::Recent& r = sync_.recent[sync_.recent_count % StreamSync::kRecent];
        r.id = FourCC::At(id);
        r.payload = payload;
        r.video = static_cast<double>(sync_.units[v]) * UnitTime(*this, v, Clock::kCount);
        r.lead = static_cast<double>(sync_.units[s]) * UnitTime(*this, s, clock) - r.video;
        ++sync_.recent_count;
    }
    sync_.units[s] += UnitsOf(*this, s, clock, payload);
}

bool KorvaneCore::KeepStepByLeads()
{
    // Writers interleave by time: at each chunk a stream stands ahead of the
    // video by about the same time, which only the chunks' order tells. If
    // it stands further ahead behind the stretch than before it, the video
    // lost that much more than the stream; if less, the stream lost more.
    // Where nothing was lost (bytes inserted), nothing differs.
    const int v = LeadStream(*this);
    if (v < 0 || sync_.units[v] == 0)
        return true;
    const double video_unit = UnitTime(*this, v, Clock::kCount);

    struct Lead
    {
        FourCC id;
        double lead;
        double video;
    };
    std::vector<Lead> ahead;
    std::vector<uint64_t> units(sync_.units, sync_.units + kStreams);
    std::vector<size_t> seen(kStreams, 0);
    size_t frames_ahead = 0;
    const uint64_t length = InputLength();
    uint64_t pos = in_pos;
    uint8_t head[8];
    if (PeekChunk(pos, head, 8) != 8)
        return true;
    for (size_t n = 0; n < kLookAhead && pos + 8 <= length; ++n) {
        const int32_t size = get_i32le(head + 4);
        const bool list = id_is(head, "LIST");
        if (size < 0 || !ChunkMayStand(head, Where::kAhead))
            break;
        const uint64_t next = list ? pos + 12 : pos + 8 + static_cast<uint64_t>(size) + (size & 1);
        // A chunk counts only when a chunk head stands behind it.
        uint8_t behind[8];
        const bool more = next + 8 <= length;
        if (next > length || (more && (PeekChunk(next, behind, 8) != 8 || !ValidHead(behind))))
            break;
        const Clock clock = list ? Clock::kNone : ClockOf(*this, head);
        if (clock != Clock::kNone) {
            const int s = StreamOf(head);
            frames_ahead += s == v ? 1 : 0;
            if (s != v && units[v] > 0 && UnitTime(*this, s, clock) > 0 && seen[s] < kLeads) {
                Lead l;
                l.id = FourCC::At(head);
                l.video = static_cast<double>(units[v]) * video_unit;
                l.lead = static_cast<double>(units[s]) * UnitTime(*this, s, clock) - l.video;
                ahead.push_back(l);
                ++seen[s];
            }
            units[s] += UnitsOf(*this, s, clock, static_cast<uint64_t>(size));
        }
        if (!more)
            break;
        pos = next;
        std::memcpy(head, behind, 8);
    }

    // Where the video does not go on, no lead tells anything.
    if (frames_ahead < kMinLeads)
        return true;

    // What each stream must gain on the video to stand where it stood.
    double gain[kStreams] = {};
    bool known[kStreams] = {};
    bool gains = false;
    StreamLoss losses[kStreams];
    for (int s = 0; s < kStreams; ++s) {
        if (s == v || seen[s] < kMinLeads)
            continue;
        Band before;
        const size_t kept = std::min(sync_.recent_count, StreamSync::kRecent);
        for (size_t k = 0; k < kept && before.n < kLeads; ++k) {
            const StreamSync::Recent& r = sync_.recent[(sync_.recent_count - 1 - k) % StreamSync::kRecent];
            if (StreamOf(r.id.data()) != s)
                continue;
            before.Add(r.lead, r.video);
            losses[s].id = r.id;
            losses[s].piece = std::max<uint64_t>(losses[s].piece, r.payload);
        }
        Band after;
        for (const Lead& l : ahead) {
            if (StreamOf(l.id.data()) == s)
                after.Add(l.lead, l.video);
        }
        if (before.n < kMinLeads || !before.Steady() || !after.Steady())
            continue;
        const double d = before.Middle() - after.Middle();
        known[s] = true;
        // Within the sway of the interleave the leads are the same.
        if (std::fabs(d) <= std::max(before.Sway(), after.Sway()) / 2)
            continue;
        gain[s] = d;
        gains = true;
    }
    if (!gains)
        return true;
    // The video gains what the stream furthest behind it needs, in the
    // nearest whole frames; each stream the rest (those in step with it, as
    // much as it), in whole units of its own and never more than that.
    double video_gain = 0;
    for (int s = 0; s < kStreams; ++s)
        video_gain = std::max(video_gain, -gain[s]);
    const uint64_t frames = static_cast<uint64_t>(std::floor(video_gain / video_unit + 0.5));
    if (frames > 0) {
        StreamLoss video;
        video.id = sync_.video_id;
        if (!PlaceUnits(v, video, frames))
            return input_file->IsOpened();
    }
    for (int s = 0; s < kStreams; ++s) {
        if (!known[s])
            continue;
        const double t = gain[s] + static_cast<double>(frames) * video_unit;
        const Clock clock = ClockOf(*this, losses[s].id.data());
        const double unit = UnitTime(*this, s, clock);
        if (t <= 0 || unit <= 0)
            continue;
        const uint64_t n = static_cast<uint64_t>(std::floor(t / unit + 1e-9));
        if (n > 0 && !PlaceUnits(s, losses[s], n))
            return input_file->IsOpened();
    }
    return true;
}

void KorvaneCore::IndexLosses(size_t from, size_t to, StreamLoss* losses) const
{
    // A chunk holds no more than the room up to the next chunk the index
    // places: a size that claims more stands for nothing the file lost, and
    // would have its stand-ins outgrow any file.
    auto held = [this](size_t i) {
        const IndexHint& h = input_index[i];
        if (i + 1 >= input_index.size() || h.size < 0)
            return h.size;
        const uint64_t room = input_index[i + 1].pos - h.pos;
        return room < 8 ? 0 : static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(h.size), room - 8));
    };
    uint64_t before[kStreams] = {};
    for (size_t i = 0; i < from && i < input_index.size(); ++i) {
        const IndexHint& h = input_index[i];
        const Clock clock = ClockOf(*this, h.id.data());
        if (clock != Clock::kNone && h.size >= 0)
            before[StreamOf(h.id.data())] +=
                UnitsOf(*this, StreamOf(h.id.data()), clock, static_cast<uint64_t>(held(i)));
    }
    for (size_t i = from; i < to && i < input_index.size(); ++i)
        AddLoss(*this, losses, input_index[i].id.data(), held(i));
    bool follows[kStreams] = {};
    for (size_t i = to; i < input_index.size(); ++i) {
        if (IsDigit(input_index[i].id[0]) && IsDigit(input_index[i].id[1]))
            follows[StreamOf(input_index[i].id.data())] = true;
    }
    for (int s = 0; s < kStreams; ++s) {
        const Clock clock = losses[s].units > 0 ? ClockOf(*this, losses[s].id.data()) : ClockOfStream(*this, s);
        losses[s].start = static_cast<double>(before[s]) * UnitTime(*this, s, clock);
        losses[s].ended = !follows[s];
    }
}

bool KorvaneCore::PlaceLosses(const StreamLoss* losses)
{
    // The time every stream lost together stays cut: all of them go on behind
    // the stretch shifted alike. Where one lost nothing there, or ended there
    // or before (its end keeps its place against the others), or the header
    // does not tell the time, every loss is made up in full.
    double from = 0;
    double to = -1;
    bool first = true;
    for (int s = 0; s < std::max(declared_streams, 1) && s < kStreams; ++s) {
        const Clock clock = losses[s].units > 0 ? ClockOf(*this, losses[s].id.data()) : ClockOfStream(*this, s);
        if (clock == Clock::kNone)
            continue;
        if (losses[s].ended) {
            to = -1;
            break;
        }
        const double unit = UnitTime(*this, s, clock);
        const double lost = unit > 0 ? static_cast<double>(losses[s].units) * unit : 0;
        if (lost <= 0) {
            to = -1;
            break;
        }
        from = first ? losses[s].start : std::max(from, losses[s].start);
        to = first ? losses[s].start + lost : std::min(to, losses[s].start + lost);
        first = false;
    }
    const double common = to > from ? to - from : 0;
    // Every stream ends up shifted by the same time: that of the stream with
    // the coarsest units (video frames), rounded so that it stays within the
    // common time; the finer ones follow it.
    auto made_up = [&](int s, double shift, bool up = false) {
        const double unit = UnitTime(*this, s, ClockOf(*this, losses[s].id.data()));
        const double lost = static_cast<double>(losses[s].units) * unit;
        const double n = up ? std::ceil((lost - shift) / unit - 1e-9) : std::floor((lost - shift) / unit + 0.5);
        return static_cast<uint64_t>(std::min(static_cast<double>(losses[s].units), std::max(0.0, n)));
    };
    double shift = 0;
    if (common > 0) {
        int coarsest = -1;
        for (int s = 0; s < kStreams; ++s) {
            if (losses[s].units > 0 && !losses[s].ended &&
                (coarsest < 0 || UnitTime(*this, s, ClockOf(*this, losses[s].id.data())) >
                                     UnitTime(*this, coarsest, ClockOf(*this, losses[coarsest].id.data()))))
                coarsest = s;
        }
        if (coarsest >= 0) {
            const double unit = UnitTime(*this, coarsest, ClockOf(*this, losses[coarsest].id.data()));
            shift = static_cast<double>(losses[coarsest].units - made_up(coarsest, common, true)) * unit;
        }
    }
    for (int s = 0; s < kStreams; ++s) {
        // Nothing of a stream that ended in the stretch needs to be kept in step.
        if (losses[s].units == 0 || losses[s].ended)
            continue;
        if (!PlaceUnits(s, losses[s], common > 0 ? made_up(s, shift) : losses[s].units))
            return input_file->IsOpened();
    }
    return true;
}

bool KorvaneCore::PlaceUnits(int s, const StreamLoss& l, uint64_t units)
{
    const Clock clock = ClockOf(*this, l.id.data());
    if (clock == Clock::kBytes) {
        const uint64_t align = AlignOf(*this, s);
        uint64_t piece = std::max<uint64_t>(align, std::min(l.piece, kSilencePiece) / align * align);
        // Frames of silence are not split: as many whole frames per chunk as a piece holds.
        const uint64_t frame = sync_.silence[s].length;
        if (frame > 0)
            piece = std::max(piece, kSilencePiece / frame * frame);
        for (uint64_t left = units / align * align; left > 0;) {
            const uint64_t n = std::min(left, piece);
            if (!WritePlaceholder(l.id.data(), static_cast<int32_t>(n)))
                return false;
            left -= n;
        }
        return true;
    }
    for (uint64_t i = 0; i < units; ++i) {
        if (!WritePlaceholder(l.id.data(), clock == Clock::kBlocks ? 1 : 0))
            return false;
    }
    return true;
}

bool KorvaneCore::WritePlaceholder(const uint8_t* id, int32_t lost_size)
{
    const Clock clock = ClockOf(*this, id);
    if (clock == Clock::kNone || lost_size < 0)
        return true;
    const int s = StreamOf(id);
    // Video and VBR audio: an empty chunk; where the stream counts blocks, a
    // one-byte chunk (a started block); CBR audio: as many bytes of silence.
    uint64_t size = 0;
    if (clock == Clock::kBlocks)
        size = 1;
    else if (clock == Clock::kBytes)
        size = static_cast<uint64_t>(lost_size) / AlignOf(*this, s) * AlignOf(*this, s);
    if (size > kSilencePiece) {
        // Silence longer than one piece goes in several chunks.
        for (uint64_t left = size; left > 0;) {
            const uint64_t n = std::min(left, kSilencePiece / AlignOf(*this, s) * AlignOf(*this, s));
            if (n == 0 || !WritePlaceholder(id, static_cast<int32_t>(n)))
                return false;
            left -= n;
        }
        return true;
    }
    // The payload, made in the second half of the work buffer: frames of
    // silence for MPEG audio (a started block of a VBR stream is one frame),
    // else zeros (silence for PCM).
    uint8_t* const payload = frame_buffer + kFrameBufferSize / 2;
    std::memset(payload, 0, static_cast<size_t>(size));
    if (clock == Clock::kBlocks) {
        const size_t frame = SilentFrames(s, payload, streams[s].block_align, true);
        size = frame > 0 ? frame : 1;
    } else if (clock == Clock::kBytes && size > 0) {
        const size_t filled = SilentFrames(s, payload, static_cast<size_t>(size));
        if (filled > 0)
            size = filled;
        else if (s < kStreams && sync_.silence[s].length > 0)
            return true; // less than a frame: bytes that are no frame would upset the decoder
    }
    // The output's pad rule, as for a frame (placeholders are only made by a
    // pass that cuts, so one at an odd place moves on by a pad byte).
    const bool pad_before = pass_output_ != nullptr && pass_output_->PadsBefore(out_pos, UINT64_MAX);
    uint64_t chunk_at = out_pos + (pad_before ? 1 : 0);
    const uint64_t chunk_bytes = 8 + size + (size & 1);

    // The same limits as a frame: the index, the 32-bit sizes, a part's size.
    PassIndex::Place place;
    place.at = chunk_at;
    place.bytes = chunk_bytes;
    place.movi_start = movi_start;
    place.reach = !odml_.active && !OdmlKeepActive();
    place.bounded = !odml_.active; // a result in parts indexes each part on its own
    place.output_limit = output_limit;
    if (pass_index.RoomFor(place) != PassIndex::Room::kFits)
        return false;
    if (odml_.active && !OdmlMakeRoom(chunk_at, chunk_bytes))
        return false;
    if (pass_output_)
        chunk_at = pass_output_->Place(chunk_at, UINT64_MAX, chunk_bytes, true);
    const bool in_place = output_file == input_file;
    // In place, placeholders take only the room the cut stretch left before
    // the next chunk, which is not read yet.
    if (in_place && chunk_at + chunk_bytes > in_pos)
        return false;

    uint8_t* const buf = frame_buffer;
    // The pad byte before it, unless the chunk opens a new part.
    const bool lead = pad_before && chunk_at == out_pos + 1;
    std::memset(buf, 0, static_cast<size_t>(chunk_bytes));
    std::memcpy(buf, id, 4);
    put_u32le(buf + 4, static_cast<uint32_t>(size));
    std::memcpy(buf + 8, payload, static_cast<size_t>(size));

    // A chunk made in memory, through the pass's output like a frame (a check
    // writes nothing, but counts what the repair would hold).
    PassOutput::Frame f;
    f.in_at = UINT64_MAX; // in no place of the input
    f.out_at = chunk_at;
    f.bytes = static_cast<size_t>(chunk_bytes);
    f.held = buf;
    f.held_bytes = f.bytes;
    f.pad_before = lead;
    if (pass_output_ && !pass_output_->WriteFrame(f)) {
        if (!range_writer_.Active())
            CloseFiles(true);
        return false;
    }

    if (s < kStreams) {
        ++frame_count[s];
        stream_bytes[s] += size;
    }
    CountUnits(id, static_cast<uint32_t>(size), false);
    // An empty video chunk repeats the picture before it: never a place to seek to.
    const uint32_t flags = id[2] == 'w' ? kKeyFlag : 0;
    pass_index.Add(id, flags, static_cast<uint32_t>(chunk_at - movi_start), static_cast<uint32_t>(size));
    OdmlAddFrame(id, chunk_at, static_cast<uint32_t>(size), flags == kKeyFlag);
    out_pos = chunk_at + chunk_bytes;
    data_end = out_pos;
    return true;
}

size_t KorvaneCore::SilentFrames(int stream, uint8_t* out, size_t n, bool one)
{
    if (stream >= declared_streams || (streams[stream].format_tag != 0x55 && streams[stream].format_tag != 0x50))
        return 0;
    const StreamSync::Silence& si = sync_.silence[stream];
    if (si.length == 0 || si.length > n)
        return 0;
    // Whole frames, as many as fit; padded frames take up what is left over.
    uint32_t slot = 0;
    MpegFrameLength(si.head, &slot);
    const size_t frames = one ? 1 : n / si.length;
    const size_t padded = one ? 0 : std::min(frames, (n - frames * si.length) / slot);
    size_t at = 0;
    for (size_t f = 0; f < frames; ++f) {
        const size_t length = si.length + (f < padded ? slot : 0);
        std::memset(out + at, 0, length);
        std::memcpy(out + at, si.head, 4);
        if (f < padded)
            out[at + 2] |= 0x02;
        at += length;
    }
    return at;
}

void KorvaneCore::LearnSilence(int stream, uint64_t chunk_pos, uint32_t size)
{
    if (stream >= declared_streams || (streams[stream].format_tag != 0x55 && streams[stream].format_tag != 0x50))
        return;
    StreamSync::Silence& si = sync_.silence[stream];
    if (si.length > 0 || si.tries >= 16 || size < 4)
        return;
    ++si.tries;
    // The chunk as it stands now: in place it was just written where the
    // index says (the input there may already be written over), elsewhere the
    // input still holds it.
    uint8_t bytes[4096];
    const uint8_t* entry = pass_index.Last();
    const size_t n = std::min<size_t>(size, sizeof bytes);
    const long got = output_file == input_file
                         ? PeekInput(movi_start + static_cast<uint64_t>(get_u32le(entry + IndexEntryLayout::kOffset)) + 8,
                                     bytes, n)
                         : PeekChunk(chunk_pos + 8, bytes, n);
    // A frame head, confirmed by the head of the frame behind it or by the
    // end of the chunk.
    for (long i = 0; got >= 4 && i + 4 <= got; ++i) {
        uint32_t slot = 0;
        const uint32_t length = MpegFrameLength(bytes + i, &slot);
        if (length == 0)
            continue;
        const long next = i + static_cast<long>(length + (((bytes[i + 2] >> 1) & 1) != 0 ? slot : 0));
        const bool confirmed = next + 4 <= got ? bytes[next] == 0xFF && (bytes[next + 1] & 0xFE) == (bytes[i + 1] & 0xFE)
                                               : next == got;
        if (!confirmed)
            continue;
        std::memcpy(si.head, bytes + i, 4);
        si.head[1] |= 0x01;                                     // no CRC
        si.head[2] = static_cast<uint8_t>(si.head[2] & ~0x02); // no padding
        // Audio timed by bytes: silence at the bitrate the header declares,
        // so that decoders, which count samples, and demuxers, which count
        // bytes, agree on how long it lasts.
        const StreamFormat& f = streams[stream];
        if (f.sample_size > 0 && f.scale > 0) {
            const double kbps = static_cast<double>(f.rate) * f.sample_size / f.scale * 8 / 1000;
            double best = -1;
            uint8_t chosen = si.head[2];
            for (int index = 1; index < 15; ++index) {
                uint8_t h[4];
                std::memcpy(h, si.head, 4);
                h[2] = static_cast<uint8_t>((h[2] & 0x0F) | index << 4);
                uint32_t rate = 0;
                uint32_t hz = 0;
                if (MpegRates(h, &rate, &hz) && (best < 0 || std::fabs(rate - kbps) < best)) {
                    best = std::fabs(rate - kbps);
                    chosen = h[2];
                }
            }
            si.head[2] = chosen;
        }
        si.length = MpegFrameLength(si.head, &slot);
        return;
    }
}
