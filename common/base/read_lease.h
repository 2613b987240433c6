// Whether anybody has a file open for writing, as the kernel tells it: a read lease is granted
// only while nobody does.
#pragma once

namespace zelmor {

enum class OpenWriters {
    none,     // nobody has the file open for writing
    some,     // somebody does (the lease was refused with EAGAIN)
    unknown,  // no lease here: another file system, or neither the file's owner nor CAP_LEASE
};

// A read lease on the file open as `fd` (a read-only descriptor), taken when the object is made
// and released when it goes, so hold it only for a moment: while it is held, a process opening
// the file for writing waits in open() for its release. Breaking it sends this process no
// signal, whatever the opener does.
class ReadLease {
public:
    explicit ReadLease(int fd);
    ~ReadLease();
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    OpenWriters writers() const { return writers_; }

private:
    int fd_;
    OpenWriters writers_;
};

}  // namespace zelmor
