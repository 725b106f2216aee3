#include "RangeWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <csetjmp>
#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A gathered range is handed over at this size, so that the copy starts while
// the scan is still reading.
constexpr uint64_t kPieceSize = 8u << 20;

// The first one goes at a folio's size: the copy, not the scan, takes the
// time, and until it has a piece nothing is copied.
constexpr uint64_t kFirstPieceSize = 2u << 20;

// How far the scan may run ahead of the copy: bounds the wait at the end of a
// pass (and after a stop) and keeps its progress true to the output. A scan
// that ran that far waits until half of it is copied, so that each side wakes
// the other once per several pieces, not once per piece.
constexpr uint64_t kMaxQueued = 32u << 20;

// The kernel copies whole pages fastest: a range whose input and output lie
// alike within their pages goes to copy_file_range. One whose output lies
// elsewhere in its pages (every frame of a result in parts, whose header grew,
// and the frames behind a cut-out stretch) took the kernel's copy 1.5 times
// as long; read into a buffer of 1 MiB and written from there it took no
// longer than an aligned copy (through 256 KiB 1.1 times, written from a
// mapping of the input 128 KiB at a time 1.3 times).
constexpr uint64_t kPage = 4096;

// Pieces start where the page cache's large folios do: cut 28 KiB past such a
// boundary, the same ranges took 1.4 times as long.
constexpr uint64_t kPieceAlignment = 2u << 20;

constexpr size_t kBounceSize = 1u << 20;

// Chunk heads are read from a mapping of this much of the input at a time:
// its pages count as the process's memory while it is mapped.
constexpr uint64_t kSlice = 8u << 20;

bool KernelRefused(int error)
{
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EBADF ||
           error == ETXTBSY || error == EPERM;
}

} // namespace

RangeWriter::~RangeWriter()
{
    Cancel();
}

bool RangeWriter::Start(int input_fd, int output_fd)
{
    Cancel();
    // A descriptor of its own keeps the kernel's read-ahead for the copy apart
    // from the scan's small reads of chunk heads.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", input_fd);
    input_fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    own_input_ = input_fd_ >= 0;
    if (!own_input_)
        input_fd_ = input_fd;
    output_fd_ = output_fd;
    kernel_copy_ = true;
    pending_ = Piece();
    handed_ = false;
    queue_.clear();
    queued_bytes_ = 0;
    closing_ = false;
    drop_ = false;
    failure_ = Failure::kNone;
    error_ = 0;
    // One copy at a time: the file system writes one piece at a time anyway
    // (two threads copying were measured no faster).
    try {
        worker_ = std::thread(&RangeWriter::Run, this);
    } catch (...) {
        if (own_input_)
            ::close(input_fd_);
        input_fd_ = output_fd_ = -1;
        own_input_ = false;
        return false;
    }
    return true;
}

bool RangeWriter::Copy(uint64_t in_pos, uint64_t out_pos, uint64_t n)
{
    if (n == 0)
        return Failed() == Failure::kNone;
    if (pending_.n > 0 && pending_.in_pos + pending_.n == in_pos &&
        pending_.out_pos + pending_.n == out_pos) {
        pending_.n += n;
    } else {
        if (!FlushPending())
            return false;
        pending_.in_pos = in_pos;
        pending_.out_pos = out_pos;
        pending_.n = n;
    }
    if (pending_.n < (handed_ ? kPieceSize : kFirstPieceSize))
        return true;
    // Handed over up to a folio boundary, so that the next piece starts on one.
    const uint64_t end = (pending_.in_pos + pending_.n) / kPieceAlignment * kPieceAlignment;
    if (end <= pending_.in_pos)
        return FlushPending();
    Piece piece = pending_;
    piece.n = end - pending_.in_pos;
    pending_.in_pos += piece.n;
    pending_.out_pos += piece.n;
    pending_.n -= piece.n;
    return Push(std::move(piece));
}

bool RangeWriter::Write(uint64_t out_pos, const uint8_t* data, size_t n)
{
    if (!FlushPending())
        return false;
    if (n == 0)
        return true;
    Piece piece;
    piece.out_pos = out_pos;
    piece.n = n;
    piece.bytes.assign(data, data + n);
    return Push(std::move(piece));
}

bool RangeWriter::FlushPending()
{
    if (pending_.n == 0)
        return Failed() == Failure::kNone;
    Piece piece = pending_;
    pending_ = Piece();
    return Push(std::move(piece));
}

bool RangeWriter::Push(Piece piece)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (queued_bytes_ >= kMaxQueued && failure_ == Failure::kNone) {
        caller_waits_ = true;
        room_.wait(lock, [this] { return queued_bytes_ <= kMaxQueued / 2 || failure_ != Failure::kNone; });
        caller_waits_ = false;
    }
    if (failure_ != Failure::kNone)
        return false;
    queued_bytes_ += piece.n;
    queue_.push_back(std::move(piece));
    handed_ = true;
    if (worker_waits_)
        work_.notify_one();
    return true;
}

bool RangeWriter::Joins(uint64_t in_pos, uint64_t out_pos) const
{
    return pending_.n > 0 && pending_.in_pos + pending_.n == in_pos &&
           pending_.out_pos + pending_.n == out_pos;
}

bool RangeWriter::Finish()
{
    if (!Active())
        return Failed() == Failure::kNone;
    const bool flushed = FlushPending();
    Stop(!flushed);
    return flushed && failure_ == Failure::kNone;
}

void RangeWriter::Cancel()
{
    pending_ = Piece();
    if (Active())
        Stop(true);
}

RangeWriter::Failure RangeWriter::Failed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

int RangeWriter::Error()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void RangeWriter::Stop(bool drop)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        drop_ = drop;
        if (drop)
            DropQueue();
        work_.notify_all();
    }
    worker_.join();
    if (own_input_)
        ::close(input_fd_);
    input_fd_ = output_fd_ = -1;
    own_input_ = false;
}

void RangeWriter::DropQueue()
{
    for (const Piece& piece : queue_)
        queued_bytes_ -= piece.n;
    queue_.clear();
}

void RangeWriter::Run()
{
    BounceBuffer bounce; // for ranges copied through memory
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (queue_.empty() && !closing_ && failure_ == Failure::kNone) {
            worker_waits_ = true;
            work_.wait(lock, [this] { return !queue_.empty() || closing_ || failure_ != Failure::kNone; });
            worker_waits_ = false;
        }
        if (queue_.empty() || drop_ || failure_ != Failure::kNone)
            return;
        Piece piece = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        const Failure result = piece.bytes.empty()
                                   ? CopyKeepingHoles(piece.in_pos, piece.out_pos, piece.n, bounce)
                                   : WriteBytes(piece.out_pos, piece.bytes.data(), piece.bytes.size());
        const int error = errno;
        lock.lock();
        queued_bytes_ -= piece.n;
        if (result != Failure::kNone && failure_ == Failure::kNone) {
            failure_ = result;
            error_ = error;
            DropQueue();
            room_.notify_all();
        } else if (caller_waits_ && queued_bytes_ <= kMaxQueued / 2) {
            room_.notify_one();
        }
    }
}

RangeWriter::Failure RangeWriter::CopyKeepingHoles(uint64_t in_pos, uint64_t out_pos, uint64_t n,
                                                   BounceBuffer& bounce)
{
    // Short ranges (most frames) are copied without asking. The probe moves
    // the offset of the descriptor, which must therefore be this writer's own.
    constexpr uint64_t kHoleProbe = 1u << 20;
    struct stat in_st;
    const uint64_t in_size = own_input_ && n >= kHoleProbe && ::fstat(input_fd_, &in_st) == 0
                                 ? static_cast<uint64_t>(in_st.st_size)
                                 : 0;
    // Only inside the input: a range past its end is a read failure, told below.
    while (n >= kHoleProbe && in_pos < in_size) {
        off_t data = ::lseek(input_fd_, static_cast<off_t>(in_pos), SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            data = static_cast<off_t>(in_size); // a hole up to the end of the file
        if (data < 0)
            break; // not known here: copied whole
        data = std::min<off_t>(data, static_cast<off_t>(in_size));
        const uint64_t hole = std::min<uint64_t>(n, static_cast<uint64_t>(data) - std::min<uint64_t>(in_pos, data));
        if (hole > 0) {
            in_pos += hole;
            out_pos += hole;
            n -= hole;
            if (n == 0) {
                // The output ends in the hole: it is made as long as the copy.
                struct stat st;
                if (::fstat(output_fd_, &st) != 0)
                    return Failure::kWrite;
                if (static_cast<uint64_t>(st.st_size) < out_pos && ::ftruncate(output_fd_, static_cast<off_t>(out_pos)) != 0)
                    return Failure::kWrite;
            }
            continue;
        }
        const off_t end = ::lseek(input_fd_, static_cast<off_t>(in_pos), SEEK_HOLE);
        if (end <= static_cast<off_t>(in_pos))
            break;
        const uint64_t dense = std::min<uint64_t>(n, static_cast<uint64_t>(end) - in_pos);
        const Failure result = CopyRange(in_pos, out_pos, dense, bounce);
        if (result != Failure::kNone || drop_)
            return result;
        in_pos += dense;
        out_pos += dense;
        n -= dense;
    }
    return n > 0 ? CopyRange(in_pos, out_pos, n, bounce) : Failure::kNone;
}

RangeWriter::Failure RangeWriter::CopyRange(uint64_t in_pos, uint64_t out_pos, uint64_t n,
                                            BounceBuffer& bounce)
{
    const bool aligned = (in_pos - out_pos) % kPage == 0;
    while (n > 0 && kernel_copy_ && aligned) {
        if (drop_)
            return Failure::kNone; // cancelled: nothing of it is wanted any more
        loff_t in = static_cast<loff_t>(in_pos);
        loff_t out = static_cast<loff_t>(out_pos);
        const size_t want = static_cast<size_t>(std::min(n, kPieceSize));
        const ssize_t r = ::copy_file_range(input_fd_, &in, output_fd_, &out, want, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && KernelRefused(errno)) {
            kernel_copy_ = false;
            break;
        }
        if (r <= 0) {
            // An error (or a file that shrank): the copy through memory tells
            // which side failed.
            break;
        }
        in_pos += static_cast<uint64_t>(r);
        out_pos += static_cast<uint64_t>(r);
        n -= static_cast<uint64_t>(r);
    }
    return CopyThroughMemory(in_pos, out_pos, n, bounce);
}

RangeWriter::Failure RangeWriter::CopyThroughMemory(uint64_t in_pos, uint64_t out_pos, uint64_t n,
                                                    BounceBuffer& bounce)
{
    if (bounce == nullptr) {
        bounce.reset(static_cast<uint8_t*>(std::aligned_alloc(kPage, kBounceSize)));
        if (bounce == nullptr)
            return Failure::kWrite;
    }
    while (n > 0) {
        if (drop_)
            return Failure::kNone;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, kBounceSize));
        const ssize_t r = ::pread(input_fd_, bounce.get(), want, static_cast<off_t>(in_pos));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            // Unreadable sectors are damage: sector by sector, what reads is
            // copied and what does not becomes zeros, and the stretch is noted.
            const Failure around = CopyAroundUnreadable(in_pos, out_pos, want, bounce.get());
            if (around != Failure::kNone)
                return around;
            in_pos += want;
            out_pos += want;
            n -= want;
            continue;
        }
        if (r == 0)
            return Failure::kRead; // an input shorter than the scan saw it
        const Failure written = WriteBytes(out_pos, bounce.get(), static_cast<size_t>(r));
        if (written != Failure::kNone)
            return written;
        in_pos += static_cast<uint64_t>(r);
        out_pos += static_cast<uint64_t>(r);
        n -= static_cast<uint64_t>(r);
    }
    return Failure::kNone;
}

RangeWriter::Failure RangeWriter::CopyAroundUnreadable(uint64_t in_pos, uint64_t out_pos, uint64_t n,
                                                       uint8_t* buffer)
{
    constexpr size_t kSector = 512;
    for (uint64_t done = 0; done < n;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, kSector));
        ssize_t r;
        do {
            r = ::pread(input_fd_, buffer, want, static_cast<off_t>(in_pos + done));
        } while (r < 0 && errno == EINTR);
        if (r == 0)
            return Failure::kRead;
        size_t good = r > 0 ? static_cast<size_t>(r) : 0;
        if (good < want && r < 0) {
            std::memset(buffer, 0, want);
            std::lock_guard<std::mutex> lock(mutex_);
            const uint64_t at = in_pos + done;
            if (!unreadable_.empty() && unreadable_.back().second == at)
                unreadable_.back().second = at + want;
            else
                unreadable_.push_back({at, at + want});
            good = want;
        }
        const Failure written = WriteBytes(out_pos + done, buffer, good);
        if (written != Failure::kNone)
            return written;
        done += good;
    }
    return Failure::kNone;
}

std::vector<std::pair<uint64_t, uint64_t>> RangeWriter::TakeUnreadable()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.swap(unreadable_);
    return ranges;
}

RangeWriter::Failure RangeWriter::WriteBytes(uint64_t out_pos, const uint8_t* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::pwrite(output_fd_, data, n, static_cast<off_t>(out_pos));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return Failure::kWrite;
        data += w;
        out_pos += static_cast<uint64_t>(w);
        n -= static_cast<size_t>(w);
    }
    return Failure::kNone;
}

namespace {

// A page of a mapping that cannot be read (an I/O error, a file cut short by
// someone else meanwhile) raises SIGBUS: a read of the head reader turns that
// into a read through the file, any other one ends the process as before.
thread_local sigjmp_buf* t_bus_guard = nullptr;
struct sigaction g_previous_bus;

void OnBus(int sig, siginfo_t* info, void* context)
{
    if (t_bus_guard != nullptr) {
        sigjmp_buf* guard = t_bus_guard;
        t_bus_guard = nullptr;
        siglongjmp(*guard, 1);
    }
    if ((g_previous_bus.sa_flags & SA_SIGINFO) != 0 && g_previous_bus.sa_sigaction != nullptr) {
        g_previous_bus.sa_sigaction(sig, info, context);
        return;
    }
    if ((g_previous_bus.sa_flags & SA_SIGINFO) == 0 && g_previous_bus.sa_handler != SIG_DFL &&
        g_previous_bus.sa_handler != SIG_IGN) {
        g_previous_bus.sa_handler(sig);
        return;
    }
    // The faulting access runs again and now ends the process; a sent signal is sent again.
    std::signal(SIGBUS, SIG_DFL);
    if (info == nullptr || info->si_code <= 0)
        std::raise(SIGBUS);
}

bool GuardMappedReads()
{
    static const bool installed = [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = OnBus;
        // Not blocked while handled: the jump out of the handler leaves the mask alone.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &g_previous_bus) == 0;
    }();
    return installed;
}

// Whether the whole range is in the page cache; false when that is unknown.
bool InPageCache(int fd, uint64_t pos, uint64_t n)
{
#if defined(__linux__)
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif
    struct
    {
        uint64_t off;
        uint64_t len;
    } range{pos, n};
    struct
    {
        uint64_t nr_cache;
        uint64_t nr_dirty;
        uint64_t nr_writeback;
        uint64_t nr_evicted;
        uint64_t nr_recently_evicted;
    } stat{};
    if (n == 0 || ::syscall(__NR_cachestat, fd, &range, &stat, 0) != 0)
        return false;
    return stat.nr_cache >= (pos + n - 1) / kPage - pos / kPage + 1;
#else
    (void)fd;
    (void)pos;
    (void)n;
    return false;
#endif
}

} // namespace

void WindowReader::Reset(int fd, uint64_t length, bool mapped)
{
    Unmap();
    fd_ = fd;
    start_ = 0;
    length_ = 0;
    file_length_ = length;
    mapped_ = mapped && fd >= 0 && GuardMappedReads();
    hinted_end_ = 0;
}

void WindowReader::Unmap()
{
    if (map_ != nullptr)
        ::munmap(const_cast<uint8_t*>(map_), map_length_);
    map_ = nullptr;
    map_start_ = 0;
    map_length_ = 0;
}

bool WindowReader::MapSlice(uint64_t pos)
{
    Unmap();
    const uint64_t base = pos / kSlice * kSlice;
    // A little of the next slice too, so that every read starting in this one fits.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kSlice + kWindow, file_length_ - base));
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(base));
    if (map == MAP_FAILED) {
        mapped_ = false;
        return false;
    }
    map_ = static_cast<const uint8_t*>(map);
    map_start_ = base;
    map_length_ = length;
#ifdef MADV_HUGEPAGE
    // Pages of the slice that are not in the page cache are then read 4 MiB
    // at a time into folios of 2 MiB, which a fault maps whole: evicted, a
    // check reads the disk as fast as cat; cached so, it takes one fault per
    // 2 MiB. Where that is refused, the slices are asked for with readahead.
    if (::madvise(map, length, MADV_HUGEPAGE) == 0)
        return true;
#endif
    HintAhead(base);
    return true;
}

void WindowReader::HintAhead(uint64_t slice_start)
{
    // Read from the disk, the scattered heads would each wait for a small
    // read: this slice and the next are asked for whole, unless the page cache
    // holds them already (asking then costs more than the scan).
    for (uint64_t s = std::max(slice_start, hinted_end_); s < slice_start + 2 * kSlice && s < file_length_;
         s += kSlice) {
        const uint64_t n = std::min<uint64_t>(kSlice, file_length_ - s);
        if (!InPageCache(fd_, s, n))
            ::readahead(fd_, static_cast<off64_t>(s), static_cast<size_t>(n));
        hinted_end_ = s + kSlice;
    }
}

long WindowReader::Read(uint64_t pos, uint8_t* out, size_t n)
{
    n = std::min(n, kWindow);
    if (!mapped_ || pos < map_start_ || pos + n > file_length_)
        return ReadWindow(pos, out, n);
    if (map_ == nullptr || pos + n > map_start_ + map_length_) {
        if (!MapSlice(pos))
            return ReadWindow(pos, out, n);
    }
    sigjmp_buf guard;
    if (sigsetjmp(guard, 0) != 0) {
        // That page cannot be read from the mapping: the file has it say why.
        Unmap();
        mapped_ = false;
        return ReadWindow(pos, out, n);
    }
    t_bus_guard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(out, map_ + (pos - map_start_), n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_bus_guard = nullptr;
    return static_cast<long>(n);
}

long WindowReader::ReadWindow(uint64_t pos, uint8_t* out, size_t n)
{
    if (pos < start_ || pos + n > start_ + length_) {
        ssize_t r;
        do {
            r = ::pread(fd_, window_, kWindow, static_cast<off_t>(pos));
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            length_ = 0;
            return -1;
        }
        start_ = pos;
        length_ = static_cast<size_t>(r);
    }
    const size_t have = std::min<uint64_t>(n, start_ + length_ - pos);
    std::memcpy(out, window_ + (pos - start_), have);
    return static_cast<long>(have);
}
