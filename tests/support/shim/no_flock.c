/* Preloaded (LD_PRELOAD) into a test's child process: the file system then seems to have no flock
 * at all, like an NFS mount without a lock manager. Every flock call fails with ENOLCK. */
#include <errno.h>
#include <sys/file.h>

int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    errno = ENOLCK;
    return -1;
}
