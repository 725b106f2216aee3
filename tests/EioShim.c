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
// A read that begins before the range returns the bytes up to it; one that
// begins inside it fails. Mappings of the file are refused and kernel copies
// from it are declined, so every byte reaches the program through a read.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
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
