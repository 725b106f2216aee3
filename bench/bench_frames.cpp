// Throughput of the resynchronisation search and of the frame copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <wx/init.h>
#include <wx/log.h>

#include "KorvaneCore.h"

namespace {

// The engine logs through wx; a base initialisation is enough for that.
struct WxBase
{
    wxInitializer init;
    // SetActiveTarget hands back the previous target, which the caller then owns, hence the
    // delete. The member above is constructed before this body runs, so wx is up by then.
    WxBase() { delete wxLog::SetActiveTarget(new wxLogStderr); }
};

// One engine serves all the benchmarks here, so fields set by one of them stay set for the next.
KorvaneCore& Engine()
{
    // Declared first so that it is built before the engine and, statics being destroyed in reverse
    // order, outlives it.
    static WxBase base;
    static KorvaneCore engine;
    return engine;
}

void BM_SearchFrameRandom(benchmark::State& state)
{
    KorvaneCore& engine = Engine();
    std::memcpy(engine.fourcc, "XVID", 5);
    std::vector<uint8_t> block(KorvaneCore::kBlockSize);
    // A fixed seed gives the same block in every run, which keeps timings comparable.
    std::mt19937 rng(7);
    for (auto& b : block)
        b = static_cast<uint8_t>(rng());
    // No frame anywhere, so every search walks the whole block.
    const int32_t count = static_cast<int32_t>(block.size());
    const bool key = state.range(0) != 0;
    for (size_t i = 0; i + 4 <= block.size(); ++i) {
        if (engine.is_frame(block.data() + i, false))
            block[i] = 'x';
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.search_frame(block.data(), count, key));
    // Counts a whole block per search, which holds only while no search stops early at a frame.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_SearchFrameRandom)->Arg(0)->Arg(1);

void BM_SearchFrameZeros(benchmark::State& state)
{
    KorvaneCore& engine = Engine();
    std::vector<uint8_t> block(KorvaneCore::kBlockSize, 0);
    const int32_t count = static_cast<int32_t>(block.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.search_frame(block.data(), count, false));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_SearchFrameZeros);

// Appends v lowest byte first whatever the host's byte order: 1200 (0x4B0) becomes B0 04 00 00.
void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A movi list of interleaved video (key every 12th) and audio frames.
std::vector<uint8_t> TypicalMovi(int frames, size_t video, size_t audio, size_t* movi_start)
{
    // The list header: "LIST" at 0, a size left zero at 4, "movi" at 8; the first chunk follows at
    // 12.
    std::vector<uint8_t> out(12, 0);
    std::memcpy(out.data(), "LIST", 4);
    std::memcpy(out.data() + 8, "movi", 4);
    *movi_start = 8;
    std::mt19937 rng(3);
    for (int i = 0; i < frames; ++i) {
        const size_t vsize = video + static_cast<size_t>(rng() % 2000);
        out.insert(out.end(), {'0', '0', 'd', 'c'});
        PutU32(out, static_cast<uint32_t>(vsize));
        const uint8_t head[] = {0x00, 0x00, 0x01, static_cast<uint8_t>(i % 12 == 0 ? 0xB0 : 0xB6)};
        out.insert(out.end(), head, head + 4);
        // The size counts the four head bytes, so the filler is four shorter. Its high bit is set,
        // so it cannot form another 00 00 01 start code.
        out.insert(out.end(), vsize - 4, static_cast<uint8_t>(0x80 | i));
        // The pad byte is not part of the size written above. Audio gets none, so its size must be
        // even to keep the next chunk on an even offset.
        if (vsize & 1)
            out.push_back(0);
        out.insert(out.end(), {'0', '1', 'w', 'b'});
        PutU32(out, static_cast<uint32_t>(audio));
        out.insert(out.end(), audio, 0x33);
    }
    return out;
}

// Copies every frame of a file, as a repair into a separate file (or a check).
void BM_FrameCopy(benchmark::State& state)
{
    KorvaneCore& engine = Engine();
    const bool check = state.range(0) != 0;
    std::memcpy(engine.fourcc, "XVID", 5);
    size_t movi_start = 0;
    const int frames = 2000;
    const std::vector<uint8_t> movi = TypicalMovi(frames, 6000, 1200, &movi_start);
    // mkstemp writes the final name into the array, so it must be writable.
    char in_path[] = "/tmp/korvane-bench-in-XXXXXX";
    char out_path[] = "/tmp/korvane-bench-out-XXXXXX";
    const int in_fd = mkstemp(in_path);
    const int out_fd = mkstemp(out_path);
    if (in_fd < 0 || out_fd < 0 || write(in_fd, movi.data(), movi.size()) != static_cast<ssize_t>(movi.size())) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    close(in_fd);
    close(out_fd);
    int64_t chunks = 0;
    for (auto _ : state) {
        engine.input_file->Open(in_path, "rb");
        engine.output_file = engine.spare_file;
        if (!check)
            engine.output_file->Open(out_path, "wb+");
        engine.movi_start = static_cast<uint32_t>(movi_start);
        engine.in_pos = engine.out_pos = movi_start + 4;
        // Without this reset the counts would add up over the iterations, 4000 video frames after
        // the second, and the test behind the loop would fail.
        engine.pass_index.Reset();
        engine.frame_count[0] = engine.frame_count[1] = 0;
        while (engine.in_pos < movi.size()) {
            // Steps over the pad byte of an odd-sized chunk, in both positions so that they stay
            // in step.
            if (engine.in_pos & 1) {
                ++engine.in_pos;
                ++engine.out_pos;
            }
            // A refused chunk ends the pass early; the video frame count then falls short, unless
            // only the last audio chunk was refused.
            if (engine.frame_copy(engine.in_pos, true, false, check) != KorvaneCore::CopyResult::kAccepted)
                break;
            ++chunks;
        }
        engine.CloseFiles(false);
    }
    // Sees the last iteration only, as each one starts from zero.
    if (engine.frame_count[0] != frames)
        state.SkipWithError("frames were lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(movi.size()));
    // Summed over the iterations: a full pass adds 4000, one video and one audio chunk for each of
    // the 2000 frames.
    state.SetItemsProcessed(chunks);
    std::remove(in_path);
    std::remove(out_path);
}
// Argument 0 copies into the output file, 1 only checks and opens none.
BENCHMARK(BM_FrameCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
