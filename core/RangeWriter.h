// Output of a pass that writes a separate file. Almost everything such a pass
// writes is a stretch of the input at another (or the same) position, so the
// bytes need not pass through this process: ranges are copied inside the
// kernel (copy_file_range), on a thread of their own while the scan reads on;
// one the kernel cannot copy whole pages of goes through a buffer there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class RangeWriter
{
public:
    enum class Failure { kNone, kRead, kWrite };

    RangeWriter() = default;
    ~RangeWriter();
    RangeWriter(const RangeWriter&) = delete;
    RangeWriter& operator=(const RangeWriter&) = delete;

    // Borrows both descriptors until Finish or Cancel; reads the input through
    // a descriptor of its own. False when no thread could be started.
    bool Start(int input_fd, int output_fd);
    bool Active() const { return worker_.joinable(); }

    // Queue work; false once a copy has failed (Failed() tells which side).
    bool Copy(uint64_t in_pos, uint64_t out_pos, uint64_t n);
    bool Write(uint64_t out_pos, const uint8_t* data, size_t n);
    // Whether a range copied from in_pos to out_pos would go on the one before
    // it as one range.
    bool Joins(uint64_t in_pos, uint64_t out_pos) const;

    // Waits for everything queued and ends the thread; false when a copy failed.
    bool Finish();
    // Drops what is queued and ends the thread.
    void Cancel();
    // Stretches of the input that could not be read ([start, end)); they
    // were written as zeros. Taken once.
    std::vector<std::pair<uint64_t, uint64_t>> TakeUnreadable();
    Failure Failed();
    // The system's error number of that failure (0: none known).
    int Error();

private:
    struct Piece
    {
        uint64_t in_pos = 0;
        uint64_t out_pos = 0;
        uint64_t n = 0;
        std::vector<uint8_t> bytes; // literal bytes; empty: a range of the input
    };

    struct FreeBuffer
    {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    using BounceBuffer = std::unique_ptr<uint8_t, FreeBuffer>;

    bool Push(Piece piece);
    void DropQueue();
    bool FlushPending();
    void Run();
    Failure CopyRange(uint64_t in_pos, uint64_t out_pos, uint64_t n, BounceBuffer& bounce);
    // The same, passing over the holes of a sparse input: the output is new,
    // so what is not written there reads as zeros, as the hole did.
    Failure CopyKeepingHoles(uint64_t in_pos, uint64_t out_pos, uint64_t n, BounceBuffer& bounce);
    Failure CopyThroughMemory(uint64_t in_pos, uint64_t out_pos, uint64_t n, BounceBuffer& bounce);
    Failure WriteBytes(uint64_t out_pos, const uint8_t* data, size_t n);
    Failure CopyAroundUnreadable(uint64_t in_pos, uint64_t out_pos, uint64_t n, uint8_t* buffer);
    void Stop(bool drop);

    int input_fd_ = -1;
    int output_fd_ = -1;
    bool own_input_ = false;
    bool kernel_copy_ = true; // off once the file systems refused it

    // The range being gathered on the caller's side, not queued yet.
    Piece pending_;
    bool handed_ = false; // a piece went over since the start

    std::mutex mutex_;
    std::condition_variable work_; // the copy thread waits for pieces
    std::condition_variable room_; // the caller waits for room in the queue
    bool worker_waits_ = false;
    bool caller_waits_ = false;
    std::deque<Piece> queue_;
    uint64_t queued_bytes_ = 0;
    bool closing_ = false;
    std::atomic<bool> drop_{false};
    Failure failure_ = Failure::kNone;
    int error_ = 0;
    std::thread worker_;
    std::vector<std::pair<uint64_t, uint64_t>> unreadable_; // under mutex_
};

// Small reads at arbitrary positions of a file (chunk heads): never reads the
// payloads between them. Served from a mapping of the input, a slice at a
// time (a page fault costs a third of a pread here), or from a window read
// with pread where the mapping is not to be had.
class WindowReader
{
public:
    WindowReader() = default;
    ~WindowReader() { Unmap(); }
    WindowReader(const WindowReader&) = delete;
    WindowReader& operator=(const WindowReader&) = delete;

    // length: how long the file was when the pass began; reads behind it go
    // to the file itself. mapped: whether a mapping may serve the reads.
    void Reset(int fd, uint64_t length = 0, bool mapped = false);
    // Copies up to n bytes at pos (n at most the window size); returns the
    // bytes there were, or -1 on a read error.
    long Read(uint64_t pos, uint8_t* out, size_t n);

private:
    static constexpr size_t kWindow = 4096;
    long ReadWindow(uint64_t pos, uint8_t* out, size_t n);
    bool MapSlice(uint64_t pos);
    void Unmap();
    void HintAhead(uint64_t slice_start);

    int fd_ = -1;
    uint64_t start_ = 0;
    size_t length_ = 0;
    uint8_t window_[kWindow];

    uint64_t file_length_ = 0;
    bool mapped_ = false;
    const uint8_t* map_ = nullptr;
    uint64_t map_start_ = 0;
    size_t map_length_ = 0;
    uint64_t hinted_end_ = 0; // slices before this one have had their read-ahead
};
