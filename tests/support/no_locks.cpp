// Loaded into a runner (LD_PRELOAD) to stand for a file system that keeps no locks: every flock
// fails with ENOLCK, as on a network share mounted without them.
#include <cerrno>

extern "C" int flock(int, int) {
    errno = ENOLCK;
    return -1;
}
