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
