// The one network thread: it drives every HTTPS transfer of the process at once, so waiting for a
// server costs no thread of its own, and verified transfers share one loaded set of trusted roots.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "common/base/result.h"

namespace zelmor::https {

struct Transfer;

class Network {
public:
    // Starts a thread running the function; throws std::system_error when the system refuses one.
    using ThreadStart = std::function<std::thread(std::function<void()>)>;

    struct Options {
        // Transfers driven at once (each holds a connection); later ones wait for a free place,
        // their time-outs running. 0: a quarter of the process's descriptor limit, at most 256.
        std::size_t max_in_flight = 0;
        ThreadStart start;
    };

    Network();
    explicit Network(Options options);
    // Stops the thread; transfers not yet done end with a failure.
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // The process's network, started on first use and kept until the process ends.
    static Network& shared();

    // Starts the thread if it is not running; the error says why it cannot run.
    Status ready();
    // Takes a transfer: its completion is called exactly once, on the network thread, or before
    // this returns when the network cannot take it.
    void submit(std::unique_ptr<Transfer> transfer);

    // Whether the caller is a network thread (whose completions must not wait for transfers).
    static bool on_network_thread();

    std::size_t max_in_flight() const;
    // Transfers handed over and not yet done: being driven, and waiting for a place.
    std::size_t in_flight() const;
    std::size_t waiting() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zelmor::https
