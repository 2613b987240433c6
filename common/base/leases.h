// Whether anybody else has a file open, as the kernel tells it through leases: a read lease is
// granted only while nobody has the file open for writing, a write lease only while nobody else
// has it open at all.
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

    // As it stands now: a lease granted reads `some` from the moment somebody starts opening the
    // file for writing, who then waits for its release and writes after it.
    OpenWriters writers() const;

private:
    int fd_;
    OpenWriters writers_;
};

// A write lease on the file open as `fd` (a descriptor open for writing), granted only while no
// other descriptor of the file is open anywhere; released when the object goes. While it is held
// nobody can open the file without waiting for its release, so look at `wanted()` often and let
// it go as soon as somebody waits. Breaking it sends this process no signal.
class WriteLease {
public:
    explicit WriteLease(int fd);
    ~WriteLease();
    WriteLease(const WriteLease&) = delete;
    WriteLease& operator=(const WriteLease&) = delete;

    bool held() const { return held_; }
    // Somebody waits in open() for the file.
    bool wanted() const;

private:
    int fd_;
    bool held_;
};

}  // namespace zelmor
