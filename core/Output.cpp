// The separate output of a repair. It is written into a hidden temporary file
// beside the final name and renamed over it only when the repair is complete,
// so the final name holds either what stood there before or a whole result,
// whatever stops the program. Nothing but that temporary file is ever removed.
#include "KorvaneCore.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <wx/intl.h>

#include "FileIo.h"
#include "Riff.h"

namespace {

// Temporary names: "." + final name + this + six characters. A repair that
// is running holds a lock on its file; one that a power cut or SIGKILL left
// behind holds none, which is how the next repair knows it is stale.
const char* const kTempMark = ".korvane-part-";
constexpr size_t kTempSuffix = 6;

std::string Bytes(const wxString& path)
{
    const wxScopedCharBuffer b = path.fn_str();
    return b.data() != nullptr ? std::string(b.data()) : std::string();
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start of every temporary name of one output, short enough that the
// whole name fits the folder's limit.
std::string TempPrefix(const std::string& folder, const std::string& name)
{
    long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (name_max <= 0)
        name_max = NAME_MAX;
    const size_t fixed = 1 + std::strlen(kTempMark) + kTempSuffix;
    size_t keep = name.size();
    if (static_cast<long>(keep + fixed) > name_max)
        keep = name_max > static_cast<long>(fixed) ? static_cast<size_t>(name_max) - fixed : 0;
    return "." + name.substr(0, keep) + kTempMark;
}

// Same size, same modification time and the same first bytes: the same file
// seen through another view of the file system (a FUSE or network mount)
// whose device and inode numbers differ.
bool LooksLikeTheSameFile(int input_fd, const struct stat& in, const std::string& other)
{
    struct stat out;
    if (::stat(other.c_str(), &out) != 0 || !S_ISREG(out.st_mode))
        return false;
    if (out.st_size != in.st_size || out.st_mtim.tv_sec != in.st_mtim.tv_sec ||
        out.st_mtim.tv_nsec != in.st_mtim.tv_nsec)
        return false;
    const int fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char a[4096];
    char b[4096];
    const ssize_t na = ::pread(input_fd, a, sizeof a, 0);
    const ssize_t nb = ::pread(fd, b, sizeof b, 0);
    ::close(fd);
    return na == nb && na >= 0 && std::memcmp(a, b, static_cast<size_t>(na)) == 0;
}

} // namespace

wxString KorvaneCore::WithReason(const wxString& message, int error)
{
    if (error == 0)
        return message; // no reason known
    wxString text = message;
    const bool line = text.EndsWith("\n");
    if (line)
        text.RemoveLast();
    text += " (" + wxString(std::strerror(error), wxConvLocal) + ")";
    if (line)
        text += "\n";
    return text;
}

void KorvaneCore::RemoveStaleTemporaries(const wxString& final_path)
{
    const std::string path = Bytes(final_path);
    const std::string folder = FolderOf(path);
    const std::string prefix = TempPrefix(folder, NameOf(path));
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr)
        return;
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + kTempSuffix || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string candidate = folder + "/" + name;
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat by_fd;
        struct stat by_name;
        // A lock held means a repair is writing it; only our own regular files go.
        if (::fstat(fd, &by_fd) == 0 && S_ISREG(by_fd.st_mode) && by_fd.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(candidate.c_str(), &by_name) == 0 &&
            by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino)
            ::unlink(candidate.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

bool KorvaneCore::OpenOutput(const wxString& input_path)
{
    auto refuse = [this](const wxString& message) {
        MemoLogWriter(_("Error: ") + message, true);
        CloseFiles(false);
        return false;
    };
    std::string final_path = Bytes(output_path);
    if (final_path.empty())
        return refuse(WithReason(_("Output file cannot be opened!\n"), ENOENT));

    // The final name must be a regular file or nothing: a device, a FIFO, a
    // folder or a socket is never replaced. A link is followed to its file.
    struct stat st;
    bool exists = false;
    if (::lstat(final_path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char resolved[PATH_MAX];
            if (::stat(final_path.c_str(), &st) != 0 || ::realpath(final_path.c_str(), resolved) == nullptr)
                return refuse(_("Output file is not a regular file!\n"));
            final_path = resolved;
        }
        if (!S_ISREG(st.st_mode))
            return refuse(_("Output file is not a regular file!\n"));
        exists = true;
    } else if (errno != ENOENT) {
        {
            const int error = errno;
            return refuse(WithReason(_("Output file cannot be opened!\n"), error));
        }
    }
    const std::string folder = FolderOf(final_path);
    const std::string name = NameOf(final_path);
    long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (name_max <= 0)
        name_max = NAME_MAX;
    if (name.empty() || static_cast<long>(name.size()) > name_max)
        return refuse(WithReason(_("Output file cannot be opened!\n"), name.empty() ? EISDIR : ENAMETOOLONG));

    // The input under another name: a link, another spelling, another view.
    const int input_fd = fileno(input_file->fp());
    struct stat in;
    if (::fstat(input_fd, &in) != 0)
        {
            const int error = errno;
            return refuse(WithReason(_("Input file read error.\n"), error));
        }
    if (exists && ((st.st_dev == in.st_dev && st.st_ino == in.st_ino) ||
                   LooksLikeTheSameFile(input_fd, in, final_path)))
        return refuse(_("Input and output are the same file!\n"));

    RemoveStaleTemporaries(wxString(final_path.c_str(), *wxConvFileName));

    // O_EXCL: the name is ours alone, and the rename at the end is atomic
    // because the file lies in the final name's own folder.
    if (output_folder_fd_ >= 0)
        ::close(output_folder_fd_);
    output_folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (output_folder_fd_ < 0) {
        const int error = errno;
        return refuse(WithReason(_("Output file cannot be opened!\n"), error));
    }
    const std::string prefix = folder + "/" + TempPrefix(folder, name);
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned seed = static_cast<unsigned>(std::time(nullptr)) ^ (static_cast<unsigned>(::getpid()) << 16) ^
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = prefix;
        for (size_t i = 0; i < kTempSuffix; ++i) {
            seed = seed * 1103515245u + 12345u;
            temp += kLetters[(seed >> 16) % (sizeof kLetters - 1)];
        }
        fd = ::openat(output_folder_fd_, NameOf(temp).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
        if (fd < 0)
            continue;
        // Locked at once; had a stale-file sweep of another repair taken the
        // name in between, it is no longer this file: take another.
        struct stat by_fd;
        struct stat by_name;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &by_fd) != 0 ||
            ::fstatat(output_folder_fd_, NameOf(temp).c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
            by_fd.st_ino != by_name.st_ino ||
            by_fd.st_dev != by_name.st_dev) {
            ::close(fd);
            fd = -1;
            errno = EEXIST;
        }
    }
    if (fd < 0)
        {
            const int error = errno;
            return refuse(WithReason(_("Output file cannot be opened!\n"), error));
        }
    temp_path_ = temp;
    final_path_ = final_path;

    // The output folder is the input's folder seen another way: our new name
    // shows up beside the input.
    struct stat seen;
    const std::string input_bytes = Bytes(input_path);
    if (name == NameOf(input_bytes) &&
        ::stat((FolderOf(input_bytes) + "/" + NameOf(temp)).c_str(), &seen) == 0)
        return refuse(_("Input and output are the same file!\n"));

    if (exists) {
        // The result takes the place of the old file, with its permissions.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only the owner's own files can be handed over; ours then.
        }
        ::fchmod(fd, st.st_mode & 07777);
    }
    FILE* fp = ::fdopen(fd, "w+b");
    if (fp == nullptr) {
        const int error = errno;
        ::close(fd);
        return refuse(WithReason(_("Output file cannot be opened!\n"), error));
    }
    spare_file->Attach(fp, wxString(temp.c_str(), *wxConvFileName));
    return true;
}

bool KorvaneCore::CommitOutput()
{
    if (temp_path_.empty())
        return true;
    auto failed = [this](const wxString& message, int error) {
        MemoLogWriter(_("Error: ") + WithReason(message, error), true);
        CloseFiles(true);
        return false;
    };
    if (!spare_file->IsOpened())
        return failed(_("Output file write error.\n"), EBADF);
    if (!spare_file->Flush()) {
        const int error = errno;
        return failed(_("Output file write error.\n"), error);
    }
    // Not waited for on the disk: the input is as it was, so a power cut
    // loses nothing that cannot be repaired again (cp does not wait either,
    // and the wait took as long as the repair). The rename keeps the final
    // name whole against a program that ends early.
    // Replaced since the start by something that is no regular file: leave it.
    // Both names through the folder opened at the start: a folder renamed
    // meanwhile gets the result under the name asked for.
    const std::string name = NameOf(final_path_);
    struct stat st;
    if (::fstatat(output_folder_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISLNK(st.st_mode)) {
        MemoLogWriter(_("Error: ") + _("Output file is not a regular file!\n"), true);
        CloseFiles(true);
        return false;
    }
    if (::renameat(output_folder_fd_, NameOf(temp_path_).c_str(), output_folder_fd_, name.c_str()) != 0) {
        const int error = errno;
        return failed(_("Output file cannot be opened!\n"), error);
    }
    temp_path_.clear();
    ::close(output_folder_fd_);
    output_folder_fd_ = -1;
    return true;
}

void KorvaneCore::DiscardOutput()
{
    if (!temp_path_.empty()) {
        if (output_folder_fd_ >= 0)
            ::unlinkat(output_folder_fd_, NameOf(temp_path_).c_str(), 0);
        temp_path_.clear();
    }
    if (output_folder_fd_ >= 0) {
        ::close(output_folder_fd_);
        output_folder_fd_ = -1;
    }
}

void KorvaneCore::CoverMovedStretch()
{
    cover_in_place_ = false;
    if (!input_file->IsOpened() || output_file != input_file || out_pos >= in_pos)
        return; // nothing has moved: the file is as it was
    FILE* fp = input_file->fp();
    std::fflush(fp);
    const int fd = fileno(fp);
    auto put = [fd](uint64_t at, const void* data, size_t n) {
        return ::pwrite(fd, data, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    };
    // Chunks start at even positions: the pad byte behind the last frame moved,
    // and the one behind the chunk just read, are not part of the stretch.
    uint64_t from = out_pos;
    uint64_t to = in_pos + (in_pos & 1);
    if (from & 1) {
        static const uint8_t zero = 0;
        if (!put(from, &zero, 1))
            return;
        ++from;
    }
    if (to < from + 8)
        return; // too short for a chunk head: a second repair passes over it as damage
    uint8_t head[8];
    std::memcpy(head, "JUNK", 4);
    const uint32_t size = static_cast<uint32_t>(to - from - 8);
    for (int i = 0; i < 4; ++i)
        head[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    if (!put(from, head, sizeof head))
        return;

    // The old index names frames at the places they had: it goes, and where
    // it can, a new one takes its place: the frames moved, then what the old
    // one says of the frames behind the stretch, where they lie.
    DisableOldIndex(fd, to);
    IndexBehindStop(fd, to);
    MemoLogWriter(_("Info: ") + _("The frames moved so far stay, followed by the rest of the file as it was; "
                                  "a second repair completes it.\n"),
                  false);
}

void KorvaneCore::DisableOldIndex(int fd, uint64_t behind)
{
    if (old_index_disabled_)
        return;
    old_index_disabled_ = true;
    // Its chunk stays, as padding, behind the movi list it followed (whatever
    // that list's size: only its end is wanted).
    if (movi_start < 8)
        return;
    const FdSource source(fd);
    ChunkHead movi;
    if (ChunkReader(source, movi_start - 8u, UINT64_MAX, ChunkReader::Pad::kWord, ChunkReader::Sizes::kUnsigned)
            .Next(movi) != ChunkReader::Step::kChunk)
        return;
    const uint64_t idx1 = movi.Padded();
    ChunkHead head;
    ChunkReader(source, idx1, UINT64_MAX).Next(head);
    if (idx1 >= behind && head.id == FourCC("idx1")) {
        if (::pwrite(fd, "JUNK", 4, static_cast<off_t>(idx1)) == 4)
            old_index_at_ = idx1;
        else
            old_index_disabled_ = false;
    }
}

bool KorvaneCore::WriteMovedFrame(int fd, uint64_t pos, const uint8_t* data, size_t n)
{
    // The frame's own chunk ends at in_pos; the next one starts at an even position.
    const uint64_t end = pos + n;
    const uint64_t head_at = end + (end & 1);
    const uint64_t cover_to = in_pos + (in_pos & 1);
    uint8_t tail[9] = {0, 'J', 'U', 'N', 'K'};
    size_t tail_bytes = 0;
    if (pos < in_pos && cover_to >= head_at + 8) {
        DisableOldIndex(fd, cover_to);
        const uint32_t size = static_cast<uint32_t>(cover_to - head_at - 8);
        for (int i = 0; i < 4; ++i)
            tail[5 + i] = static_cast<uint8_t>(size >> (8 * i));
        tail_bytes = 9;
    }
    const uint8_t* tail_start = (end & 1) ? tail : tail + 1;
    if (tail_bytes > 0 && !(end & 1))
        tail_bytes = 8;
    // One call: the head is never missing behind a frame that is there.
    struct iovec parts[2] = {{const_cast<uint8_t*>(data), n}, {const_cast<uint8_t*>(tail_start), tail_bytes}};
    size_t left = n + tail_bytes;
    uint64_t at = pos;
    int first = 0;
    while (left > 0) {
        const ssize_t w = ::pwritev(fd, parts + first, tail_bytes > 0 ? 2 - first : 1, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        size_t done = static_cast<size_t>(w);
        left -= done;
        at += done;
        while (first < 2 && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return true;
}

namespace {

// A kill cuts a write short only where a page ends: eight bytes that start
// here reach the file whole or not at all.
constexpr uint64_t kPage = 4096;
bool InOnePage(uint64_t at)
{
    return at % kPage <= kPage - 8;
}

void JunkHead(uint8_t* head, uint64_t at, uint64_t to)
{
    std::memcpy(head, "JUNK", 4);
    const uint32_t size = static_cast<uint32_t>(to - at - 8);
    for (int i = 0; i < 4; ++i)
        head[4 + i] = static_cast<uint8_t>(size >> (8 * i));
}

bool PwritevFully(int fd, struct iovec* parts, int count, uint64_t at)
{
    int first = 0;
    while (first < count) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        const ssize_t w = ::pwritev(fd, parts + first, count - first, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        size_t done = static_cast<size_t>(w);
        at += done;
        while (first < count && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (first < count) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return true;
}

} // namespace

uint64_t KorvaneCore::PlaceMoved(uint64_t out_at, uint64_t in_at, uint64_t bytes, bool placeholder, bool* safe)
{
    *safe = false;
    const bool made = in_at == UINT64_MAX;
    // What the chunk and the JUNK behind it may take: the bytes before its
    // old place, or before the next chunk for one made in memory.
    const uint64_t limit = made ? in_pos : in_at;
    if (out_at >= limit || (out_at & 1) != 0)
        return out_at;
    const uint64_t even = bytes + (bytes & 1);
    // Where its head or the JUNK head behind it would cross a page end, it
    // moves on behind eight bytes of padding, a few bytes more at most.
    for (uint64_t at = out_at; at <= out_at + 24 && (at == out_at || InOnePage(out_at));
         at += at == out_at ? 8 : 2) {
        const uint64_t end = at + even;
        if (InOnePage(at) && ((made && end == limit) || (InOnePage(end) && end + 8 <= limit))) {
            *safe = true;
            return at;
        }
    }
    if (made)
        return limit; // no room for it: left out
    if (!placeholder && limit - out_at >= 8) {
        *safe = true;
        return in_at; // it stays; the stretch before it becomes padding
    }
    return out_at;
}

bool KorvaneCore::CoverStretch(uint64_t from, uint64_t to, bool pad_before)
{
    const int fd = fileno(input_file->fp());
    static const uint8_t zero = 0;
    uint8_t head[8];
    JunkHead(head, from, to);
    const bool covered = cover_at_ == from && cover_to_ == to;
    if ((pad_before && !PwriteFully(fd, from - 1, &zero, 1)) || (!covered && !PwriteFully(fd, from, head, 8))) {
        const int error = errno;
        MemoLogWriter(_("Error: ") + WithReason(_("Output file write error.\n"), error), true);
        CloseFiles(true);
        return false;
    }
    cover_at_ = UINT64_MAX;
    return true;
}

bool KorvaneCore::MoveChunk(const PassOutput::Frame& f, uint64_t from)
{
    const int fd = fileno(input_file->fp());
    const bool made = f.in_at == UINT64_MAX;
    const uint64_t limit = made ? in_pos : f.in_at;
    const uint64_t at = f.out_at;
    const uint64_t end = at + f.bytes;
    const uint64_t tail_at = end + (end & 1);
    const uint64_t cover_to = in_pos; // behind the chunk's old place
    auto failed = [&]() {
        const int error = errno;
        MemoLogWriter(_("Error: ") + WithReason(_("Output file write error.\n"), error), true);
        // A stop leaves the file as the moves so far made it: the chunk is
        // still at its old place, under no padding.
        out_pos = from;
        if (!made)
            in_pos = f.in_at;
        cover_at_ = UINT64_MAX;
        CloseFiles(true);
        return false;
    };
    uint8_t head[8];
    std::memcpy(head, f.held, 8);
    static const uint8_t zero = 0;

    // Up to its old place the file holds nothing the result keeps: a JUNK
    // head over that stretch, unless the one there already covers it.
    uint8_t cover[8];
    JunkHead(cover, from, limit);
    if (f.pad_before && !PwriteFully(fd, from - 1, &zero, 1))
        return failed();
    if (!(cover_at_ == from && cover_to_ == limit) && !PwriteFully(fd, from, cover, 8))
        return failed();
    cover_at_ = from;
    cover_to_ = limit;
    // Behind padding: a JUNK head of its own first, under the cover.
    if (at > from) {
        uint8_t filler[8];
        JunkHead(filler, at, limit);
        if (!PwriteFully(fd, at, filler, 8))
            return failed();
    }

    // Its bytes and the JUNK head behind it, all under the cover.
    uint8_t tail[9] = {0};
    const bool with_tail = tail_at < cover_to;
    JunkHead(tail + 1, tail_at, with_tail ? cover_to : tail_at + 8);
    struct iovec trailer = {(end & 1) ? tail : tail + 1, with_tail ? ((end & 1) ? 9u : 8u) : ((end & 1) ? 1u : 0u)};
    if (!PassOutput::IsLarge(f) || made) {
        struct iovec parts[2] = {{f.held + 8, f.bytes - 8}, trailer};
        if (!PwritevFully(fd, parts, 2, at + 8))
            return failed();
    } else {
        // Larger than the work buffer: piece by piece from its old place,
        // which the copy does not reach.
        for (uint64_t done = 8; done < f.bytes;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(f.bytes - done, kBlockSize));
            const long got = FdSource(fd).ReadAt(f.in_at + done, frame_buffer, piece);
            if (got < 0) {
                ReportFailure(Failure::kInputRead);
                cover_at_ = UINT64_MAX;
                out_pos = from;
                in_pos = f.in_at;
                CloseFiles(true);
                return false;
            }
            if (static_cast<size_t>(got) < piece) // the input ends inside the chunk
                std::memset(frame_buffer + got, 0, piece - static_cast<size_t>(got));
            if (!PwriteFully(fd, at + done, frame_buffer, piece))
                return failed();
            done += piece;
        }
        if (trailer.iov_len > 0 && !PwritevFully(fd, &trailer, 1, end))
            return failed();
    }
    // The padding before it shrinks to its eight bytes.
    if (at > from) {
        uint8_t size[4] = {static_cast<uint8_t>(at - from - 8), 0, 0, 0};
        if (!PwriteFully(fd, from + 4, size, 4))
            return failed();
    }
    // Its head, last: before it the chunk stands at its old place, after it
    // here, and never in both.
    DisableOldIndex(fd, cover_to);
    if (!PwriteFully(fd, at, head, 8))
        return failed();
    cover_at_ = with_tail ? tail_at : UINT64_MAX;
    cover_to_ = cover_to;
    return true;
}

void KorvaneCore::CoverTail(int fd, uint64_t from)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || (from & 1) || static_cast<uint64_t>(st.st_size) < from + 8 ||
        static_cast<uint64_t>(st.st_size) - from - 8 > 0xFFFFFFFFu)
        return;
    const uint32_t size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) - from - 8);
    uint8_t head[8] = {'J', 'U', 'N', 'K'};
    for (int i = 0; i < 4; ++i)
        head[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    if (::pwrite(fd, head, sizeof head, static_cast<off_t>(from)) != static_cast<ssize_t>(sizeof head)) {
        // Reported by the writes that follow, which fail the same way.
    }
}

namespace {
uint32_t U32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
bool ReadAll(int fd, uint8_t* out, size_t n, uint64_t at)
{
    return ::pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}
bool WriteAll(int fd, const uint8_t* data, size_t n, uint64_t at)
{
    return ::pwrite(fd, data, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}
} // namespace

void KorvaneCore::IndexBehindStop(int fd, uint64_t behind)
{
    // Only where the old index was found and turned into padding, and the new
    // entries are all in memory.
    if (old_index_at_ == 0 || pass_index.SpilledBytes() > 0)
        return;
    uint8_t word[8];
    const uint64_t at = old_index_at_;
    struct stat st;
    if (at < behind || ::fstat(fd, &st) != 0 || !ReadAll(fd, word, 8, at) || std::memcmp(word, "JUNK", 4) != 0)
        return;
    const uint64_t old_bytes = U32(word + 4) & ~15u;
    const uint64_t file_end = static_cast<uint64_t>(st.st_size);
    if (at + 8 + old_bytes > file_end)
        return;
    std::vector<uint8_t> old_index(static_cast<size_t>(old_bytes));
    if (old_bytes > 0 && !ReadAll(fd, old_index.data(), old_index.size(), at + 8))
        return;

    // The old entries of frames behind the stretch, each checked against the
    // chunk head it names. Offsets count from the movi list or, with some
    // writers, from the file's start.
    std::vector<uint8_t> kept;
    int base_kind = -1; // 0: from the file's start, 1: from the movi list
    for (size_t i = 0; i + 16 <= old_index.size(); i += 16) {
        uint8_t* e = old_index.data() + i;
        const uint64_t off = U32(e + 8);
        if (base_kind < 0) {
            uint8_t id[4];
            if (ReadAll(fd, id, 4, movi_start + off) && std::memcmp(id, e, 4) == 0)
                base_kind = 1;
            else if (ReadAll(fd, id, 4, off) && std::memcmp(id, e, 4) == 0)
                base_kind = 0;
            else
                return;
        }
        const uint64_t pos = base_kind == 1 ? movi_start + off : off;
        if (pos < behind)
            continue;
        uint8_t head[8];
        if (!ReadAll(fd, head, 8, pos) || std::memcmp(head, e, 4) != 0 || U32(head + 4) != U32(e + 12))
            return; // not an index to go by
        PutU32(e + 8, static_cast<uint32_t>(pos - movi_start));
        kept.insert(kept.end(), e, e + 16);
    }
    const uint64_t ours = pass_index.MemoryBytes();
    const uint64_t bytes = ours + kept.size();
    // In the old index's place; longer, only where nothing follows it.
    const bool last = at + 8 + old_bytes == file_end;
    if (bytes > old_bytes && !last)
        return;
    if (bytes > 0xFFFFFFF0u || at + 8 + bytes > 0xFFFFFFFFu)
        return;
    // Entries first, the head last: up to then the chunk is padding.
    if ((ours > 0 && !WriteAll(fd, pass_index.Memory(), static_cast<size_t>(ours), at + 8)) ||
        (!kept.empty() && !WriteAll(fd, kept.data(), kept.size(), at + 8 + ours)))
        return;
    if (bytes < old_bytes) {
        uint8_t junk[8] = {'J', 'U', 'N', 'K'};
        PutU32(junk + 4, static_cast<uint32_t>(old_bytes - bytes - 8));
        if (!WriteAll(fd, junk, 8, at + 8 + bytes))
            return;
    } else if (bytes > old_bytes) {
        // The RIFF chunk grows with its last chunk.
        uint8_t riff[4];
        if (!ReadAll(fd, riff, 4, 4))
            return;
        const uint64_t riff_end = static_cast<uint64_t>(U32(riff)) + 8;
        if (riff_end == file_end || riff_end == file_end - (file_end & 1)) {
            PutU32(riff, static_cast<uint32_t>(at + 8 + bytes - 8));
            if (!WriteAll(fd, riff, 4, 4))
                return;
        }
    }
    std::memcpy(word, "idx1", 4);
    PutU32(word + 4, static_cast<uint32_t>(bytes));
    WriteAll(fd, word, 8, at);
}
