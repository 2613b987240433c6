// A management-server stand-in for tests: HTTPS on 127.0.0.1 with a certificate made at run time.
//
//   zelmor::test::LocalHttpsServer server;
//   server.route("/update/check", test::Route::reply(200, R"({"update_available":false})"));
//   ... request server.url() + "/update/check?platform=linux&version=2.0.1" ...
//   EXPECT_EQ(server.requests().at(0).api_key, "secret");
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

// Declared here so posix_spawnp below can hand the test program's own environment to openssl,
// including the PATH used to find it.
extern char** environ;

namespace zelmor::test {

// A self-signed certificate for 127.0.0.1, made once per test program with the openssl tool.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;

    // Both statics are made on the first call only, and C++ makes that first call thread-safe;
    // later calls return the same paths. `dir` is declared first, so it outlives `made` and the
    // files stay until the program exits.
    static const TestCertificate& get() {
        static TempDir dir;
        static TestCertificate made = make(dir.path());
        return made;
    }

private:
    static TestCertificate make(const std::filesystem::path& dir) {
        TestCertificate c{dir / "cert.pem", dir / "key.pem"};
        std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.key.string(),
                                         "-out", c.cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                                         "-addext", "subjectAltName=IP:127.0.0.1"};
        std::vector<char*> argv;
        // `a.data()` points into `args`, which lives until make returns, so every pointer in argv
        // stays valid through the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 1 and 2 of openssl go to /dev/null, so its progress output does not mix with
        // the test output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // posix_spawnp returns an error number rather than setting errno; a failed spawn
        // short-circuits before waitpid. A wait error, death by a signal or a nonzero exit all
        // throw the same error.
        if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("openssl could not make a test certificate");
        return c;
    }
};

// Requests to the test servers never go through a proxy named in the environment.
inline void keep_loopback_direct() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

// What one route answers: Route::reply(404, "gone"), Route::reply(200, body).slow_status(1500ms).
struct Route {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Wait before the status line goes out.
    std::chrono::milliseconds delay_before_status{0};
    // Send the status and the first byte of the body, then wait before the rest.
    std::chrono::milliseconds stall_in_body{0};
    // A Location header, for redirect answers.
    std::string location;
    // After `body`, padding without end: until the client hangs up or the server stops.
    bool endless = false;
    // With `endless`: a Content-Length announced for it instead of chunks.
    std::optional<std::size_t> announced_length;

    // The other fields keep their defaults: JSON content type, no delay, no stall, no Location, a
    // finite body.
    static Route reply(int status, std::string body) {
        Route route;
        route.status = status;
        route.body = std::move(body);
        return route;
    }
    // Each builder copies *this and changes one field, so calls chain and the route they start
    // from is left unchanged.
    Route slow_status(std::chrono::milliseconds delay) const {
        Route route = *this;
        route.delay_before_status = delay;
        return route;
    }
    Route stalled_body(std::chrono::milliseconds delay) const {
        Route route = *this;
        route.stall_in_body = delay;
        return route;
    }
    Route without_end(std::optional<std::size_t> announced = std::nullopt) const {
        Route route = *this;
        route.endless = true;
        route.announced_length = announced;
        return route;
    }
    Route redirect_to(std::string target) const {
        Route route = *this;
        route.location = std::move(target);
        return route;
    }
};

// Recorded for every GET the server answers, 404s for paths without a route included.
struct SeenRequest {
    std::string path;
    std::string target;                  // path and query as sent
    std::optional<std::string> api_key;  // the X-EDR-API-Key header, when sent
    httplib::Headers headers;
};

class LocalHttpsServer {
public:
    // The ".*" pattern sends every GET path to answer(). Port 0 is never returned on success, so
    // url() is usable once construction ends; the busy-wait makes sure listening has begun before
    // any test connects.
    LocalHttpsServer()
        : server_(TestCertificate::get().cert.c_str(), TestCertificate::get().key.c_str()) {
        if (!server_.is_valid()) throw std::runtime_error("test HTTPS server could not load its certificate");
        keep_loopback_direct();
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test HTTPS server could not bind 127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stopping_ is set and waiters woken before stop(), so handlers sleeping in pause() or
    // streaming an endless body return, and the join does not wait out their delays.
    ~LocalHttpsServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    // "https://127.0.0.1:PORT"
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // Paths without a route answer 404.
    void route(const std::string& path, Route route) {
        // A repeated path replaces its route; tests may do this while the server runs, because
        // answer() reads routes_ under the same mutex.
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(route);
    }

    // Returns a copy taken under the lock, so the test can read it while handler threads keep
    // appending.
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // The lookup uses request.path, so the query string never affects which route matches. The
    // route is copied out so that no lock is held during the delays that follow.
    void answer(const httplib::Request& request, httplib::Response& response) {
        Route route;
        {
            std::lock_guard lock(mutex_);
            SeenRequest seen{request.path, request.target, std::nullopt, request.headers};
            if (request.has_header("X-EDR-API-Key")) seen.api_key = request.get_header_value("X-EDR-API-Key");
            seen_.push_back(std::move(seen));
            auto found = routes_.find(request.path);
            if (found == routes_.end()) {
                response.status = 404;
                return;
            }
            route = found->second;
        }
        // wait_for releases the mutex while sleeping, so other requests and route() calls go on
        // during the delay.
        pause(route.delay_before_status);
        response.status = route.status;
        if (!route.location.empty()) response.set_header("Location", route.location);
        if (route.endless) {
            send_without_end(route, response);
            return;
        }
        if (route.stall_in_body.count() == 0) {
            response.set_content(route.body, route.content_type.c_str());
            return;
        }
        // The provider's offset is the number of bytes sent so far. For body "{}" the first call
        // sends "{", the second gets offset 1, waits out the stall and sends "}". The body is
        // captured by value so the lambda does not depend on `route`.
        response.set_chunked_content_provider(
            route.content_type,
            [this, body = route.body, stall = route.stall_in_body](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    sink.write(body.data(), 1);
                    return true;
                }
                pause(stall);
                sink.write(body.data() + offset, body.size() - offset);
                sink.done();
                return true;
            });
    }

    void send_without_end(const Route& route, httplib::Response& response) {
        // For a 10-byte body the first call writes all 65546 bytes of block; every later call
        // skips the body and writes the 65536 spaces. `sent` only tells the first call from the
        // rest. The shared pointers let every copy of `more` share one counter and block.
        auto block = std::make_shared<std::string>(route.body + std::string(64 * 1024, ' '));
        auto sent = std::make_shared<std::size_t>(0);
        auto more = [this, block, sent, first = route.body.size()](httplib::DataSink& sink) {
            // Returning false ends the response once the destructor has begun; a false from
            // sink.write, such as after the client hangs up, ends it too.
            if (stopped()) return false;
            // The body first, then blank padding blocks.
            const std::size_t from = *sent == 0 ? 0 : first;
            *sent += block->size() - from;
            return sink.write(block->data() + from, block->size() - from);
        };
        // The announced length goes out as Content-Length, while the provider ignores the offset
        // and length it is given and keeps writing blocks.
        if (route.announced_length) {
            response.set_content_provider(*route.announced_length, route.content_type,
                                          [more](size_t, size_t, httplib::DataSink& sink) { return more(sink); });
        } else {
            response.set_chunked_content_provider(route.content_type,
                                                  [more](size_t, httplib::DataSink& sink) { return more(sink); });
        }
    }

    // stopping_ is written by the destructor on another thread, so it is read under the mutex.
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Sleeps, but no longer than the server lives.
    void pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex_);
        // The predicate ends the wait at once when stopping_ is set and guards against spurious
        // wake-ups; a zero delay returns at once.
        wake_.wait_for(lock, delay, [this] { return stopping_; });
    }

    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    // Guards stopping_, routes_ and seen_ across the listening thread, the handler threads and the
    // test; it is mutable so requests() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Route> routes_;
    std::vector<SeenRequest> seen_;
};

// A listening socket on a free port of 127.0.0.1: (descriptor, port).
inline std::pair<int, int> listen_on_loopback(int backlog, const std::string& who) {
    // The zeroed address leaves port 0, so the kernel picks a free port and getsockname reads it
    // back. On any failure the socket is closed and the error names `who`.
    keep_loopback_direct();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        throw std::runtime_error(who + " could not listen on 127.0.0.1");
    }
    // ntohs turns the port back into host byte order.
    return {listener, ntohs(address.sin_port)};
}

// Plain HTTP on 127.0.0.1 that keeps the raw request head of one request, for what a parsing
// server hides (a header sent with an empty value).
class RawHttpServer {
public:
    RawHttpServer() {
        // A backlog of 1 is enough, since serve_one accepts a single connection.
        std::tie(listener_, port_) = listen_on_loopback(1, "raw test server");
        thread_ = std::thread([this] { serve_one(); });
    }
    ~RawHttpServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request line and headers as received; waits for the request.
    std::string head() {
        // Joining makes head_ complete and visible to the caller: it blocks until one request has
        // been read and answered, or the read gave up. Later calls skip the join and return the
        // same text.
        if (thread_.joinable()) thread_.join();
        return head_;
    }

private:
    // Reads until the blank line that ends the head. The five-second receive limit keeps a client
    // that never finishes from blocking head() and the destructor for good. head_ can also hold
    // body bytes that arrived in the same recv.
    void serve_one() {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        timeval limit{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        while (head_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head_.append(buffer, static_cast<std::size_t>(n));
        }
        // sizeof - 1 leaves out the terminating NUL. MSG_NOSIGNAL keeps a client that already left
        // from raising SIGPIPE, and a failed send is ignored.
        static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::send(connection, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        ::close(connection);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string head_;
};

// A server on 127.0.0.1 that accepts every connection and never sends a byte: each request to it
// waits out its client's time-out.
class SilentServer {
public:
    SilentServer() {
        // The large backlog lets many connections queue while hold_all accepts them one at a time.
        std::tie(listener_, port_) = listen_on_loopback(4096, "silent test server");
        thread_ = std::thread([this] { hold_all(); });
    }
    // Shutting the listener makes accept4 fail and ends hold_all. After the join, held_ is read
    // without the lock because no other thread uses it any more.
    ~SilentServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        // Only here do clients see their connections end.
        for (int connection : held_) ::close(connection);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // "https://127.0.0.1:PORT"
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // Counts connections accepted so far, not requests made over them.
    std::size_t accepted() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Returns once `count` connections have been accepted.
    void wait_for_connections(std::size_t count) const {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [&] { return held_.size() >= count; });
    }

private:
    void hold_all() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                // ECONNABORTED means one client left before it was accepted; the loop keeps
                // serving the others.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // the listener was shut down
            }
            {
                std::lock_guard lock(mutex_);
                held_.push_back(connection);
            }
            // Wakes wait_for_connections after every accept, so its predicate is checked once per
            // new connection.
            more_.notify_all();
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable more_;
    std::vector<int> held_;
};

}  // namespace zelmor::test
