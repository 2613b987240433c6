// A stand-in for an agent service appending events to a JSON Lines file, in one of the ways real
// writers do it:
//
//   zelmor-test-jsonl-writer MODE FILE PREFIX COUNT PAUSE_US [RUN]
//
//   reopen  opens the file, appends one line in one write, closes it; for every line
//   split   opens the file, writes the first half of the line, pauses, writes the rest, closes it
//   locked  keeps one O_APPEND descriptor open and, for every line, takes flock(LOCK_EX), reopens
//           the file when the path names another file now, writes the line in two halves with a
//           pause between, and unlocks (the agent file contract)
//   locked-per-line  the same with a descriptor opened for every line and closed after it
//
// Lines are {"id":"PREFIX-N","channel":"usb","pad":"x..."}; every twentieth line is followed by a
// pause of PAUSE_US microseconds in every mode. With RUN, after every RUN lines (but the last) the
// writer also waits, holding no lock, until the file it wrote to has been replaced: however slowly
// the machine runs it, it holds the lock for at most RUN lines between two replacements.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "jsonl_writer: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            die("write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

int open_append(const char* path) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) die("open");
    return fd;
}

void lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) die("flock");
    }
}

bool names_file(const char* path, int fd) {
    struct stat by_path {}, by_fd {};
    if (::stat(path, &by_path) != 0) return false;
    if (::fstat(fd, &by_fd) != 0) die("fstat");
    return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

FileId id_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) die("fstat");
    return {st.st_dev, st.st_ino};
}

// Until the path names another file than `written` (or none, for a moment, while it is replaced).
void wait_for_replacement(const char* path, FileId written) {
    for (;;) {
        struct stat st {};
        if (::stat(path, &st) == 0 && (st.st_dev != written.dev || st.st_ino != written.ino)) return;
        ::usleep(1000);
    }
}

void write_in_halves(int fd, std::string_view line, unsigned pause_us) {
    const std::size_t half = line.size() / 2;
    write_all(fd, line.substr(0, half));
    ::usleep(pause_us);
    write_all(fd, line.substr(half));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s reopen|split|locked|locked-per-line FILE PREFIX COUNT PAUSE_US [RUN]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const char* path = argv[2];
    const std::string prefix = argv[3];
    const int count = std::atoi(argv[4]);
    const auto pause_us = static_cast<unsigned>(std::atoi(argv[5]));
    const int run = argc == 7 ? std::atoi(argv[6]) : 0;
    if (mode != "reopen" && mode != "split" && mode != "locked" && mode != "locked-per-line") {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }

    const bool per_line = mode != "locked";
    int held = per_line ? -1 : open_append(path);
    FileId written;
    for (int i = 0; i < count; ++i) {
        const std::string line = "{\"id\":\"" + prefix + "-" + std::to_string(i) + "\",\"channel\":\"usb\",\"pad\":\"" +
                                 std::string(static_cast<std::size_t>(i % 50), 'x') + "\"}\n";
        if (mode == "reopen") {
            int fd = open_append(path);
            write_all(fd, line);
            written = id_of(fd);
            ::close(fd);
        } else if (mode == "split") {
            int fd = open_append(path);
            write_in_halves(fd, line, pause_us);
            written = id_of(fd);
            ::close(fd);
        } else {
            if (held < 0) held = open_append(path);
            lock(held, LOCK_EX);
            while (!names_file(path, held)) {
                ::close(held);
                held = open_append(path);
                lock(held, LOCK_EX);
            }
            write_in_halves(held, line, pause_us);
            written = id_of(held);
            lock(held, LOCK_UN);
            if (per_line) {
                ::close(held);
                held = -1;
            }
        }
        if (i % 20 == 19) ::usleep(pause_us);
        if (run > 0 && i % run == run - 1 && i + 1 < count) wait_for_replacement(path, written);
    }
    if (held >= 0) ::close(held);
    return 0;
}
