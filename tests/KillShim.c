// Preloaded into the program by the tests: the kernel's behaviour when a fatal
// signal comes during a write, made deterministic. The Nth positioned write of
// one file (pwrite, pwritev) writes only a prefix that ends at a page boundary
// of the file, then the process is killed with SIGKILL.
//   KORVANE_KILL_FILE  the file (matched by device and inode)
//   KORVANE_KILL_AT    the write that is cut short, counted from 1 (0: none)
//   KORVANE_KILL_CUT   "first": up to the first page boundary inside the write,
//                      "last": up to the last one, "none": nothing of it
//   KORVANE_KILL_COUNT a file that receives the number of positioned writes
//                      of the file the run made, when it exits
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define PAGE 4096u

static int g_ready;
static dev_t g_dev;
static ino_t g_ino;
static long g_kill_at;
static long g_writes;
static char g_cut[8];

static void init(void)
{
    if (g_ready)
        return;
    g_ready = -1;
    const char* path = getenv("KORVANE_KILL_FILE");
    const char* at = getenv("KORVANE_KILL_AT");
    const char* cut = getenv("KORVANE_KILL_CUT");
    struct stat st;
    if (path == NULL || stat(path, &st) != 0)
        return;
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    g_kill_at = at != NULL ? strtol(at, NULL, 10) : 0;
    snprintf(g_cut, sizeof g_cut, "%s", cut != NULL ? cut : "last");
    g_ready = 1;
}

static int is_target(int fd)
{
    init();
    struct stat st;
    return g_ready == 1 && fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino;
}

__attribute__((destructor)) static void report_count(void)
{
    const char* out = getenv("KORVANE_KILL_COUNT");
    if (out == NULL || g_ready != 1)
        return;
    FILE* f = fopen(out, "w");
    if (f != NULL) {
        fprintf(f, "%ld\n", g_writes);
        fclose(f);
    }
}

// Bytes of an n-byte write at pos that reach the file before the kill.
static size_t prefix(uint64_t pos, size_t n)
{
    const uint64_t first = (pos / PAGE + 1) * PAGE;
    const uint64_t last = (pos + n) / PAGE * PAGE;
    if (strcmp(g_cut, "none") == 0 || first >= pos + n)
        return 0;
    return (size_t)((strcmp(g_cut, "first") == 0 ? first : last) - pos);
}

// True when this write is the one cut short.
static int counted(int fd, size_t n)
{
    if (n == 0 || !is_target(fd))
        return 0;
    return ++g_writes == g_kill_at;
}

#define REAL(name) static __typeof__(name)* real_##name; if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

ssize_t pwrite(int fd, const void* buf, size_t n, off_t pos)
{
    REAL(pwrite);
    if (!counted(fd, n))
        return real_pwrite(fd, buf, n, pos);
    const size_t keep = prefix((uint64_t)pos, n);
    if (keep > 0)
        real_pwrite(fd, buf, keep, pos);
    raise(SIGKILL);
    return -1;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t pos)
{
    return pwrite(fd, buf, n, pos);
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t pos)
{
    REAL(pwritev);
    REAL(pwrite);
    size_t n = 0;
    for (int i = 0; i < count; ++i)
        n += parts[i].iov_len;
    if (!counted(fd, n))
        return real_pwritev(fd, parts, count, pos);
    size_t keep = prefix((uint64_t)pos, n);
    off_t at = pos;
    for (int i = 0; i < count && keep > 0; ++i) {
        const size_t piece = parts[i].iov_len < keep ? parts[i].iov_len : keep;
        real_pwrite(fd, parts[i].iov_base, piece, at);
        at += (off_t)piece;
        keep -= piece;
    }
    raise(SIGKILL);
    return -1;
}

ssize_t pwritev64(int fd, const struct iovec* parts, int count, off_t pos)
{
    return pwritev(fd, parts, count, pos);
}
