/*
 * Collects fixed-size index entries for one pass in a zeroed memory buffer and moves them to an
 * unnamed temporary file when the buffer fills. Byte positions run through both stores: those
 * below spilled_ lie in the file, and the rest lie in memory_ at that position minus spilled_.
 * Reset starts a pass, RoomFor and Add fill it, and Read, Reader::Entry and WritePart find entries
 * by that split. Spilling therefore never changes an entry's number.
 */
#include "PassIndex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "Riff.h"

namespace {

// The size fields of an idx1 and the offsets of its entries are 32-bit.
constexpr uint64_t kMaxIndexOffset = 0xFFFFFFFFu;

bool WriteAll(int fd, const uint8_t* data, size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, since retrying it could loop forever.
        if (w <= 0)
            return false;
        data += w;
        at += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// An unnamed file in the temporary folder: nothing is left behind, whatever
// ends the process.
int OpenSpillFile()
{
    const char* env = std::getenv("TMPDIR");
    const std::string folder = env != nullptr && *env != '\0' ? env : "/tmp";
#ifdef O_TMPFILE
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    std::string name = folder + "/korvane-index-XXXXXX";
    // mkstemp replaces the X's inside name itself, so the unlink below removes the file actually
    // created; the descriptor stays usable.
    const int named = ::mkstemp(&name[0]);
    if (named >= 0)
        ::unlink(name.c_str());
    return named;
}

} // namespace

PassIndex::PassIndex()
{
    // calloc takes a buffer this large straight from the system, already
    // zero: a page costs nothing until a pass first uses it.
    memory_ = static_cast<uint8_t*>(std::calloc(kMemoryBytes, 1));
}

PassIndex::~PassIndex()
{
    if (spill_fd_ >= 0)
        ::close(spill_fd_);
    std::free(memory_);
}

// After this memory_ is null, which makes Add fail and Reset skip its clearing.
void PassIndex::Release()
{
    std::free(memory_);
    memory_ = nullptr;
}

void PassIndex::Reset(size_t capacity)
{
    // Only the part the last pass filled holds entries: the rest is still zero.
    if (filled_ > 0 && memory_ != nullptr)
        std::memset(memory_, 0, filled_);
    filled_ = 0;
    spilled_ = 0;
    capacity_ = std::min(capacity, kMemoryBytes);
    // If the old file cannot be emptied it is closed, and the next Spill opens a fresh one.
    if (spill_fd_ >= 0 && ::ftruncate(spill_fd_, 0) != 0) {
        ::close(spill_fd_);
        spill_fd_ = -1;
    }
}

// On failure filled_ and spilled_ stay as they were, so the entries remain readable from memory
// and another try writes to the same offset.
bool PassIndex::Spill()
{
    if (filled_ == 0)
        return true;
    if (spill_fd_ < 0)
        spill_fd_ = OpenSpillFile();
    if (spill_fd_ < 0 || !WriteAll(spill_fd_, memory_, filled_, static_cast<off_t>(spilled_)))
        return false;
    spilled_ += filled_;
    // Keeps everything past filled_ zero, which Reset relies on when it clears only the filled
    // part.
    std::memset(memory_, 0, filled_);
    filled_ = 0;
    return true;
}

PassIndex::Room PassIndex::RoomFor(const Place& p)
{
    // A capacity of 0 still works: Spill accepts an empty buffer, and each later call first writes
    // out what was added before it.
    if (filled_ >= capacity_ && !Spill())
        return Room::kIndexFull;
    // The order matters: the values are unsigned, so p.at below movi_start has to be ruled out
    // before the subtraction.
    if (p.reach && (p.at < p.movi_start || p.at - p.movi_start > kMaxIndexOffset ||
                    Bytes() + kEntry > kMaxIndexOffset - 8))
        return Room::kBeyondReach;
    // The index goes right behind the chunk, the padding that ends the file behind it.
    if (p.bounded && p.at + p.bytes + 8 + Bytes() + kEntry + kEndSlack > p.output_limit)
        return Room::kOutputFull;
    return Room::kFits;
}

bool PassIndex::Add(const uint8_t* id, uint32_t flags, uint32_t offset, uint32_t size)
{
    // Only the buffer's real end forces a spill here; the smaller capacity_ is applied in RoomFor.
    if (memory_ == nullptr || (filled_ + kEntry > kMemoryBytes && !Spill()))
        return false;
    uint8_t* e = memory_ + filled_;
    std::memcpy(e + IndexEntryLayout::kChunkId, id, 4);
    put_u32le(e + IndexEntryLayout::kFlags, flags);
    put_u32le(e + IndexEntryLayout::kOffset, offset);
    put_u32le(e + IndexEntryLayout::kChunkSize, size);
    filled_ += kEntry;
    return true;
}

bool PassIndex::Read(uint64_t i, uint8_t* entry) const
{
    const uint64_t at = i * kEntry;
    if (at >= spilled_) {
        if (at + kEntry > Bytes())
            return false;
        // With spilled_ at 4096, the entry at byte 4096 is the first one in memory_.
        std::memcpy(entry, memory_ + (at - spilled_), kEntry);
        return true;
    }
    return ::pread(spill_fd_, entry, kEntry, static_cast<off_t>(at)) == static_cast<ssize_t>(kEntry);
}

// The pointer stays good only until a later call loads another block, or the index spills or is
// reset. Null means past the end or a failed read.
const uint8_t* PassIndex::Reader::Entry(uint64_t i)
{
    constexpr size_t kBlock = 1048576;
    const uint64_t at = i * kEntry;
    if (at >= index_.spilled_)
        return at + kEntry <= index_.Bytes() ? index_.memory_ + (at - index_.spilled_) : nullptr;
    // A new block begins at the entry asked for, so walking forward reads the file once per block,
    // while stepping back before block_at_ reads again.
    if (block_.empty() || at < block_at_ || at + kEntry > block_at_ + block_.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(index_.spilled_ - at, kBlock));
        block_.resize(n);
        block_at_ = at;
        if (::pread(index_.spill_fd_, block_.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
            block_.clear();
            return nullptr;
        }
    }
    return block_.data() + (at - block_at_);
}

bool PassIndex::WritePart(uint64_t n, const std::function<bool(const uint8_t*, size_t)>& put,
                          const std::function<bool()>& stopped, uint8_t* scratch, size_t scratch_bytes) const
{
    n = std::min(n, Bytes());
    const FdSource spill(spill_fd_);
    for (uint64_t done = 0; done < n;) {
        // The entries still in memory follow those written out.
        if (done >= spilled_)
            return put(memory_ + (done - spilled_), static_cast<size_t>(n - done));
        // With full reads, stopped is asked at the start and then once per 64 buffers: a
        // 65536-byte scratch gives every 4 MiB.
        if (done % (64 * scratch_bytes) == 0 && stopped())
            return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(std::min<uint64_t>(n, spilled_) - done, scratch_bytes));
        const long got = spill.ReadAt(done, scratch, want);
        if (got <= 0)
            return false;
        const size_t g = static_cast<size_t>(got);
        if (!put(scratch, g))
            return false;
        done += g;
    }
    return true;
}
