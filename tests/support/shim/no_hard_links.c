/* Preloaded (LD_PRELOAD) into a test's child process: the file system then seems to have neither
 * no-replace renames nor hard links, like some FUSE mounts (a network share, exFAT through FUSE).
 * renameat2 with any flag fails with EINVAL; link and linkat fail with VELMORA_TEST_LINK_ERRNO
 * (EPERM, the default, EOPNOTSUPP or ENOSYS). Plain renames still work.
 * VELMORA_TEST_SHIM_LOG names a file that gets one line per refused call, so a test can tell that
 * its program really went the other way. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int link_errno(void) {
    const char* name = getenv("VELMORA_TEST_LINK_ERRNO");
    if (name && strcmp(name, "EOPNOTSUPP") == 0) return EOPNOTSUPP;
    if (name && strcmp(name, "ENOSYS") == 0) return ENOSYS;
    return EPERM;
}

static int refuse(const char* call, const char* path, int err) {
    const char* log = getenv("VELMORA_TEST_SHIM_LOG");
    if (log && *log) {
        const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[4200];
            const int n = snprintf(line, sizeof line, "%s %s\n", call, path ? path : "");
            if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
            close(fd);
        }
    }
    errno = err;
    return -1;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
    if (flags != 0) return refuse("renameat2", newpath, EINVAL);
    renameat2_fn real = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int link(const char* oldpath, const char* newpath) {
    (void)oldpath;
    return refuse("link", newpath, link_errno());
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    (void)olddirfd;
    (void)oldpath;
    (void)newdirfd;
    (void)flags;
    return refuse("linkat", newpath, link_errno());
}
