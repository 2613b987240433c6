// Read leases taken for a moment, with the break notice kept from ever reaching the process.
#include "common/base/read_lease.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

namespace zelmor {

namespace {

OpenWriters take(int fd) {
    // A lease break signals the lease holder, by default with SIGIO, which ends a process that does
    // not handle it. The notice goes to SIGURG, which is ignored unless handled, until the owner is
    // cleared right after the lease is granted: then no signal is sent at all.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return OpenWriters::unknown;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? OpenWriters::some : OpenWriters::unknown;
    static_cast<void>(::fcntl(fd, F_SETOWN, 0));
    return OpenWriters::none;
}

}  // namespace

ReadLease::ReadLease(int fd) : fd_(fd), writers_(take(fd)) {}

ReadLease::~ReadLease() {
    if (writers_ == OpenWriters::none) static_cast<void>(::fcntl(fd_, F_SETLEASE, F_UNLCK));
}

}  // namespace zelmor
