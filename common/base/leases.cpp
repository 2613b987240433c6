// Leases taken for a moment, with the break notice kept from ever reaching the process.
#include "common/base/leases.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

namespace zelmor {

namespace {

// 0, or the error of F_SETLEASE. A lease break signals the lease holder, by default with SIGIO,
// which ends a process that does not handle it. The notice goes to SIGURG, which is ignored
// unless handled, until the owner is cleared right after the lease is granted: then no signal is
// sent at all.
int take(int fd, int type) {
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return errno;
    if (::fcntl(fd, F_SETLEASE, type) != 0) return errno;
    static_cast<void>(::fcntl(fd, F_SETOWN, 0));
    return 0;
}

OpenWriters writers_after(int error) {
    if (error == 0) return OpenWriters::none;
    return error == EAGAIN ? OpenWriters::some : OpenWriters::unknown;
}

}  // namespace

ReadLease::ReadLease(int fd) : fd_(fd), writers_(writers_after(take(fd, F_RDLCK))) {}

// While a break is pending, F_GETLEASE tells the type the lease is to become.
OpenWriters ReadLease::writers() const {
    if (writers_ == OpenWriters::none && ::fcntl(fd_, F_GETLEASE) != F_RDLCK) return OpenWriters::some;
    return writers_;
}

ReadLease::~ReadLease() {
    if (writers_ == OpenWriters::none) static_cast<void>(::fcntl(fd_, F_SETLEASE, F_UNLCK));
}

WriteLease::WriteLease(int fd) : fd_(fd), held_(take(fd, F_WRLCK) == 0) {}

WriteLease::~WriteLease() {
    if (held_) static_cast<void>(::fcntl(fd_, F_SETLEASE, F_UNLCK));
}

bool WriteLease::wanted() const { return held_ && ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }

}  // namespace zelmor
