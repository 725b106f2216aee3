// Preloaded into the program by the tests: reads of one file fail with EIO over
// a byte range, as a disk with unreadable sectors fails them.
//   KORVANE_EIO_FILE   the file (matched by device and inode)
//   KORVANE_EIO_START  first unreadable byte
//   KORVANE_EIO_LENGTH number of unreadable bytes
//   KORVANE_EIO_SYNC   set: every flush to the disk (fsync, fdatasync) fails
//                      with EIO, as when the write-back of a file failed
//   KORVANE_EIO_SHRINK set: the range does not fail; the first read that
//                      reaches into it cuts the file short at its start, as
//                      another program cutting the file during the run
// Writes of the files in one folder (a repair's output and its temporary file)
// fail as on a disk that stops taking them:
//   KORVANE_EIO_WRITE_DIR   the folder
//   KORVANE_EIO_WRITE_AT    the write (write, pwrite, pwritev, writev, fwrite,
//                           copy_file_range into it), counted from 1, from
//                           which on every one fails with EIO (0: none)
//   KORVANE_EIO_FLUSH_AT    the same for flushes of their stdio streams (fflush)
//   KORVANE_EIO_WRITE_COUNT a file that receives the number of those writes
//                           and of those flushes the run made, when it exits
//   KORVANE_EIO_RENAME      set: a rename (rename, renameat) onto a name in the folder fails
//   KORVANE_EIO_RENAMED     a file that receives the bytes a file renamed onto
//                           a name in the folder holds on the disk at that moment
// A read that begins before the range returns the bytes up to it; one that
// begins inside it fails. Mappings of the file are refused and kernel copies
// from it are declined, so every byte reaches the program through a read.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int g_ready;
static dev_t g_dev;
static ino_t g_ino;
static uint64_t g_start;
static uint64_t g_end;
static int g_shrink; // 1: cut the file at g_start once reached; 2: done
static char g_path[4096];

static void init(void)
{
    if (g_ready)
        return;
    g_ready = -1;
    const char* path = getenv("KORVANE_EIO_FILE");
    const char* start = getenv("KORVANE_EIO_START");
    const char* length = getenv("KORVANE_EIO_LENGTH");
    struct stat st;
    if (path == NULL || start == NULL || length == NULL || stat(path, &st) != 0)
        return;
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    g_start = strtoull(start, NULL, 10);
    g_end = g_start + strtoull(length, NULL, 10);
    g_shrink = getenv("KORVANE_EIO_SHRINK") != NULL;
    snprintf(g_path, sizeof g_path, "%s", path);
    g_ready = 1;
}

static int is_target(int fd)
{
    init();
    struct stat st;
    return g_ready == 1 && fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino;
}

// How many of n bytes at pos may be read: n, fewer (up to the range), or -1.
static ssize_t allowed(int fd, uint64_t pos, size_t n)
{
    if (n == 0 || !is_target(fd) || pos + n <= g_start || pos >= g_end)
        return (ssize_t)n;
    if (g_shrink) {
        if (g_shrink == 1 && truncate(g_path, (off_t)g_start) == 0)
            g_shrink = 2;
        return (ssize_t)n;
    }
    if (pos < g_start)
        return (ssize_t)(g_start - pos);
    errno = EIO;
    return -1;
}

static int write_fails(int fd);

#define REAL(name) static __typeof__(name)* real_##name; if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

ssize_t pread(int fd, void* buf, size_t n, off_t pos)
{
    REAL(pread);
    const ssize_t ok = allowed(fd, (uint64_t)pos, n);
    return ok < 0 ? -1 : real_pread(fd, buf, (size_t)ok, pos);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t pos)
{
    return pread(fd, buf, n, pos);
}

ssize_t read(int fd, void* buf, size_t n)
{
    REAL(read);
    const off_t pos = is_target(fd) ? lseek(fd, 0, SEEK_CUR) : 0;
    const ssize_t ok = pos < 0 ? (ssize_t)n : allowed(fd, (uint64_t)pos, n);
    return ok < 0 ? -1 : real_read(fd, buf, (size_t)ok);
}

// stdio reads of the file: judged at the stream's logical position, whatever
// its buffer already holds.
size_t fread(void* buf, size_t size, size_t count, FILE* stream)
{
    REAL(fread);
    const int fd = fileno(stream);
    if (size == 0 || count == 0 || !is_target(fd))
        return real_fread(buf, size, count, stream);
    const off_t pos = ftello(stream);
    const ssize_t ok = pos < 0 ? (ssize_t)(size * count) : allowed(fd, (uint64_t)pos, size * count);
    if (ok == (ssize_t)(size * count))
        return real_fread(buf, size, count, stream);
    const size_t got = ok > 0 ? real_fread(buf, 1, (size_t)ok, stream) : 0;
    stream->_flags |= _IO_ERR_SEEN;
    errno = EIO;
    return got / size;
}

size_t __fread_chk(void* buf, size_t buflen, size_t size, size_t count, FILE* stream)
{
    (void)buflen;
    return fread(buf, size, count, stream);
}

size_t fread_unlocked(void* buf, size_t size, size_t count, FILE* stream)
{
    return fread(buf, size, count, stream);
}

int fgetc(FILE* stream)
{
    REAL(fgetc);
    const int fd = fileno(stream);
    if (is_target(fd)) {
        const off_t pos = ftello(stream);
        if (pos >= 0 && allowed(fd, (uint64_t)pos, 1) < 0) {
            stream->_flags |= _IO_ERR_SEEN;
            return EOF;
        }
    }
    return real_fgetc(stream);
}

int getc(FILE* stream)
{
    return fgetc(stream);
}

int _IO_getc(FILE* stream)
{
    return fgetc(stream);
}

ssize_t copy_file_range(int in, loff_t* in_pos, int out, loff_t* out_pos, size_t n, unsigned flags)
{
    REAL(copy_file_range);
    if (is_target(in)) {
        errno = EXDEV;
        return -1;
    }
    if (write_fails(out))
        return -1;
    return real_copy_file_range(in, in_pos, out, out_pos, n, flags);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    REAL(mmap);
    if (is_target(fd)) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    return real_mmap(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(addr, length, prot, flags, fd, offset);
}

static int sync_fails(void)
{
    return getenv("KORVANE_EIO_SYNC") != NULL;
}

int fsync(int fd)
{
    REAL(fsync);
    if (sync_fails()) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    REAL(fdatasync);
    if (sync_fails()) {
        errno = EIO;
        return -1;
    }
    return real_fdatasync(fd);
}

// --- Writes into the output folder ---------------------------------------------

static int g_write_ready;
static char g_write_dir[PATH_MAX];
static long g_write_at;
static long g_writes;
static long g_flush_at;
static long g_flushes;

static void write_init(void)
{
    if (g_write_ready)
        return;
    g_write_ready = -1;
    const char* dir = getenv("KORVANE_EIO_WRITE_DIR");
    const char* at = getenv("KORVANE_EIO_WRITE_AT");
    if (dir == NULL || realpath(dir, g_write_dir) == NULL)
        return;
    const char* flush_at = getenv("KORVANE_EIO_FLUSH_AT");
    g_write_at = at != NULL ? strtol(at, NULL, 10) : 0;
    g_flush_at = flush_at != NULL ? strtol(flush_at, NULL, 10) : 0;
    g_write_ready = 1;
}

// True when the path names an entry of the folder.
static int in_write_dir(const char* path)
{
    write_init();
    const size_t n = strlen(g_write_dir);
    return g_write_ready == 1 && strncmp(path, g_write_dir, n) == 0 && path[n] == '/' &&
           strchr(path + n + 1, '/') == NULL;
}

static int is_output(int fd)
{
    write_init();
    if (g_write_ready != 1)
        return 0;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = fd >= 0 ? readlink(link, path, sizeof path - 1) : -1;
    if (n <= 0)
        return 0;
    path[n] = 0;
    return in_write_dir(path);
}

// Counts a write of the folder's files; true when it is to fail.
static int write_fails(int fd)
{
    if (!is_output(fd))
        return 0;
    ++g_writes;
    if (g_write_at > 0 && g_writes >= g_write_at) {
        errno = EIO;
        return 1;
    }
    return 0;
}

__attribute__((destructor)) static void report_writes(void)
{
    const char* out = getenv("KORVANE_EIO_WRITE_COUNT");
    if (out == NULL || g_write_ready != 1)
        return;
    FILE* f = fopen(out, "w");
    if (f != NULL) {
        fprintf(f, "%ld %ld\n", g_writes, g_flushes);
        fclose(f);
    }
}

ssize_t write(int fd, const void* buf, size_t n)
{
    REAL(write);
    return write_fails(fd) ? -1 : real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t pos)
{
    REAL(pwrite);
    return write_fails(fd) ? -1 : real_pwrite(fd, buf, n, pos);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t pos)
{
    return pwrite(fd, buf, n, pos);
}

ssize_t writev(int fd, const struct iovec* parts, int count)
{
    REAL(writev);
    return write_fails(fd) ? -1 : real_writev(fd, parts, count);
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t pos)
{
    REAL(pwritev);
    return write_fails(fd) ? -1 : real_pwritev(fd, parts, count, pos);
}

ssize_t pwritev64(int fd, const struct iovec* parts, int count, off_t pos)
{
    return pwritev(fd, parts, count, pos);
}

size_t fwrite(const void* buf, size_t size, size_t count, FILE* stream)
{
    REAL(fwrite);
    if (size != 0 && count != 0 && write_fails(fileno(stream))) {
        stream->_flags |= _IO_ERR_SEEN;
        return 0;
    }
    return real_fwrite(buf, size, count, stream);
}

size_t fwrite_unlocked(const void* buf, size_t size, size_t count, FILE* stream)
{
    return fwrite(buf, size, count, stream);
}

int fflush(FILE* stream)
{
    REAL(fflush);
    if (stream != NULL && is_output(fileno(stream)) && ++g_flushes >= g_flush_at && g_flush_at > 0) {
        errno = EIO;
        return EOF;
    }
    return real_fflush(stream);
}

// True when the (absolute) path names an entry of the folder once its own
// folder is resolved.
static int names_output(const char* to)
{
    char folder[PATH_MAX];
    char resolved[PATH_MAX];
    const char* slash = strrchr(to, '/');
    if (slash == NULL || (size_t)(slash - to) >= sizeof folder)
        return 0;
    memcpy(folder, to, (size_t)(slash - to));
    folder[slash - to] = 0;
    if (realpath(slash == to ? "/" : folder, resolved) == NULL)
        return 0;
    const size_t n = strlen(resolved);
    if (n + strlen(slash) >= sizeof resolved)
        return 0;
    memcpy(resolved + n, slash, strlen(slash) + 1);
    return in_write_dir(resolved);
}

// What stands under the final name once the rename is done, should the
// program end right then: the file's bytes on the disk, not in a buffer.
static void keep_renamed(int from_dir, const char* from)
{
    REAL(read);
    REAL(write);
    const char* keep = getenv("KORVANE_EIO_RENAMED");
    if (keep == NULL)
        return;
    const int in = openat(from_dir, from, O_RDONLY | O_CLOEXEC);
    const int out = open(keep, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char buf[65536];
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = real_read(in, buf, sizeof buf)) > 0)
        if (real_write(out, buf, (size_t)n) != n)
            break;
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
}

// True when the rename puts a file under a name in the folder, and it is to fail.
static int rename_fails(int from_dir, const char* from, int to_dir, const char* to)
{
    char path[PATH_MAX];
    ssize_t n = 0;
    if (to[0] != '/') {
        // Relative to the folder open as to_dir, or to the working folder.
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", to_dir);
        if (to_dir == AT_FDCWD)
            n = getcwd(path, sizeof path) != NULL ? (ssize_t)strlen(path) : -1;
        else
            n = readlink(link, path, sizeof path - 1);
        if (n <= 0 || (size_t)n + strlen(to) + 2 >= sizeof path)
            return 0;
        path[n++] = '/';
    }
    if ((size_t)n + strlen(to) >= sizeof path)
        return 0;
    memcpy(path + n, to, strlen(to) + 1);
    if (!names_output(path))
        return 0;
    if (getenv("KORVANE_EIO_RENAME") != NULL) {
        errno = EIO;
        return 1;
    }
    keep_renamed(from_dir, from);
    return 0;
}

int rename(const char* from, const char* to)
{
    REAL(rename);
    return rename_fails(AT_FDCWD, from, AT_FDCWD, to) ? -1 : real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    REAL(renameat);
    return rename_fails(from_dir, from, to_dir, to) ? -1 : real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)
{
    REAL(renameat2);
    return rename_fails(from_dir, from, to_dir, to) ? -1 : real_renameat2(from_dir, from, to_dir, to, flags);
}
