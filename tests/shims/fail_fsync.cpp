// Preloaded into a tool, makes every fsync fail as a dying disk would, to
// show that a file is never renamed into place without reaching the disk.
#include <cerrno>

extern "C" int fsync(int) {
    errno = EIO;
    return -1;
}

extern "C" int fdatasync(int) {
    errno = EIO;
    return -1;
}
