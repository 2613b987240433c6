// The network thread: one libcurl multi handle drives every transfer, waiting on all their sockets
// at once. Completions run on this thread, so they only hand their work on.
#include "common/base/network.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/base/https_transfer.h"
#include "common/base/os_error.h"

namespace zelmor::https {

namespace {

using Clock = std::chrono::steady_clock;

// Set only by loop(), so it is true only on the thread that runs it.
thread_local bool network_thread = false;

constexpr std::size_t kMostInFlight = 256;
// Waits on transfers are cut into pieces of at most this, so a wake-up that went astray costs little.
constexpr long kLongestWaitMs = 1000;
// One hour, used only when nothing is waiting or driven.
constexpr long kIdleWaitMs = 3'600'000;

std::thread start_std_thread(std::function<void()> run) { return std::thread(std::move(run)); }

// Each transfer holds a socket: a quarter of the descriptors leaves the rest of the program room.
std::size_t in_flight_from_descriptor_limit() {
    rlimit limit{};
    // With no readable limit, or no limit at all, the fixed cap applies.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostInFlight;
    // A quarter of the soft limit, kept between 1 and 256: 1024 gives 256, 100 gives 25, and 3
    // gives 0, which is raised to 1.
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 1, kMostInFlight);
}

// Completions belong to the commands, which answer their own failures; a throw must not end the
// thread that every other transfer needs.
void complete(std::unique_ptr<Transfer> transfer, Outcome outcome) {
    // The callback is moved out and the transfer destroyed first, so the completion runs after the
    // transfer itself is gone.
    Done done = std::move(transfer->done);
    transfer.reset();
    try {
        if (done) done(std::move(outcome));
    } catch (...) {
    }
}

std::string timed_out_waiting() {
    return std::string(curl().easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
           ": the time-out ran out before a connection could be opened";
}

}  // namespace

// The mutex guards the fields from `multi` to `queued`, which callers and the network thread
// share. `waiting` and `driven` are touched only by the network thread.
struct Network::State {
    Options options;
    std::size_t max_in_flight;

    mutable std::mutex mutex;
    CURLM* multi = nullptr;
    std::thread thread;
    bool running = false;
    bool stopping = false;
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::size_t active = 0;   // handed over and not yet completed
    std::size_t queued = 0;   // of those, waiting for a place

    // The network thread's own.
    std::deque<std::unique_ptr<Transfer>> waiting;
    // Keyed by easy handle, so libcurl's completion messages find their transfer.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> driven;

    void loop();
    void take_incoming(bool& stop);
    void admit();
    void expire_waiting(Clock::time_point now);
    void collect_finished();
    long wait_ms(Clock::time_point now);
    void end_all();
    void completed(std::size_t count, bool were_waiting);
};

Network::Network() : Network(Options{}) {}

Network::Network(Options options) : state_(std::make_unique<State>()) {
    // A max_in_flight of 0 means the limit is derived from the descriptor limit.
    state_->max_in_flight = options.max_in_flight ? options.max_in_flight : in_flight_from_descriptor_limit();
    if (!options.start) options.start = start_std_thread;
    state_->options = std::move(options);
}

Network::~Network() {
    // Stopping is set and the thread taken under the lock. The wake-up and join happen outside it,
    // and the multi handle is freed only after the thread has ended.
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        thread = std::move(state_->thread);
    }
    // Makes a pending multi_poll return, so loop() sees `stopping` without waiting out its
    // time-out.
    if (state_->multi) curl().multi_wakeup(state_->multi);
    if (thread.joinable()) thread.join();
    if (state_->multi) curl().multi_cleanup(state_->multi);
}

Network& Network::shared() {
    // Never destroyed: completions may still be running while the process exits.
    static Network* network = new Network();
    return *network;
}

bool Network::on_network_thread() { return network_thread; }

std::size_t Network::max_in_flight() const { return state_->max_in_flight; }

std::size_t Network::in_flight() const {
    std::lock_guard lock(state_->mutex);
    // Of the transfers handed over and not completed, those no longer counted as queued, that is,
    // those driven or being admitted.
    return state_->active - state_->queued;
}

std::size_t Network::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queued;
}

Status Network::ready() {
    std::lock_guard lock(state_->mutex);
    // Once running, further calls succeed at once. After stopping has begun, no thread is ever
    // started again.
    if (state_->running) return {};
    if (state_->stopping) return fail("the network is stopping");
    const LoadedCurl& loaded = loaded_curl();
    if (!loaded.ready) return fail(loaded.error);
    // The multi handle is made once and kept when starting the thread fails, so a later call
    // reuses it.
    if (!state_->multi) {
        state_->multi = curl().multi_init();
        if (!state_->multi) return fail("failed to initialise the network");
        // No request shares a connection with another, not even one multiplexed over it.
        curl().multi_setopt(state_->multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    }
    try {
        // The lambda holds a raw State pointer. This works because the destructor joins the thread
        // before state_ is freed.
        state_->thread = state_->options.start([state = state_.get()] { state->loop(); });
    } catch (const std::system_error& error) {
        return fail("no thread for the network: " + os_error_text(error.code()));
    } catch (const std::exception& error) {
        return fail(std::string("no thread for the network: ") + error.what());
    }
    // Set only after the thread has started, so a failed start leaves the network able to try
    // again.
    state_->running = true;
    return {};
}

void Network::submit(std::unique_ptr<Transfer> transfer) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running && !state_->stopping) {
            state_->incoming.push_back(std::move(transfer));
            ++state_->active;
            ++state_->queued;
        }
    }
    // A transfer that was handed over has been moved from and is now null, so the thread only
    // needs waking. Otherwise it is still held here and fails at once on the caller's thread.
    if (!transfer) {
        curl().multi_wakeup(state_->multi);
        return;
    }
    complete(std::move(transfer), std::unexpected(Failure{Failure::Stage::build, "the network is not running"}));
}

void Network::State::completed(std::size_t count, bool were_waiting) {
    std::lock_guard lock(mutex);
    // `were_waiting` is true for transfers still counted in `queued`; those already taken out of
    // the waiting line pass false.
    active -= count;
    if (were_waiting) queued -= count;
}

void Network::State::take_incoming(bool& stop) {
    std::vector<std::unique_ptr<Transfer>> taken;
    {
        std::lock_guard lock(mutex);
        // Swapping takes the whole batch at once. The stop flag is read under the same lock, and
        // the batch still joins `waiting` before the caller checks it, so end_all also ends
        // transfers that arrived just before stopping.
        taken.swap(incoming);
        stop = stopping;
    }
    for (auto& transfer : taken) waiting.push_back(std::move(transfer));
}

// Waiting transfers get places in the order they came; one whose time ran out meanwhile is not sent.
void Network::State::admit() {
    while (driven.size() < max_in_flight && !waiting.empty()) {
        std::unique_ptr<Transfer> transfer = std::move(waiting.front());
        waiting.pop_front();
        {
            std::lock_guard lock(mutex);
            // `queued` drops as the transfer leaves the line, so every later completion in this
            // loop passes false.
            --queued;
        }
        // Rounded up, so 0.3 ms left becomes 1 ms and only a deadline already passed gives 0 or
        // less.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->deadline - Clock::now());
        if (left.count() <= 0) {
            completed(1, false);
            Outcome outcome = ended_outcome(*transfer, timed_out_waiting());
            complete(std::move(transfer), std::move(outcome));
            continue;
        }
        if (auto opened = open_transfer(*transfer, left); !opened) {
            completed(1, false);
            complete(std::move(transfer), std::unexpected(std::move(opened.error())));
            continue;
        }
        CURL* handle = transfer->handle;
        // When the handle is refused, the transfer never reaches `driven` and is completed here
        // instead.
        if (CURLMcode rc = curl().multi_add_handle(multi, handle); rc != CURLM_OK) {
            completed(1, false);
            const std::string why = std::string("the network could not take the request: ") + curl().multi_strerror(rc);
            complete(std::move(transfer), std::unexpected(Failure{Failure::Stage::build, why}));
            continue;
        }
        driven.emplace(handle, std::move(transfer));
    }
}

// These transfers are still counted as queued, hence completed(1, true).
void Network::State::expire_waiting(Clock::time_point now) {
    for (auto it = waiting.begin(); it != waiting.end();) {
        if ((*it)->deadline > now) {
            ++it;
            continue;
        }
        std::unique_ptr<Transfer> transfer = std::move(*it);
        it = waiting.erase(it);
        completed(1, true);
        Outcome outcome = ended_outcome(*transfer, timed_out_waiting());
        complete(std::move(transfer), std::move(outcome));
    }
}

void Network::State::collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl().multi_info_read(multi, &left)) {
        // Only finished transfers are handled; libcurl defines no other message kind to act on
        // here.
        if (message->msg != CURLMSG_DONE) continue;
        CURL* handle = message->easy_handle;
        const CURLcode code = message->data.result;
        // The handle leaves the multi handle before its transfer is destroyed in complete().
        curl().multi_remove_handle(multi, handle);
        auto found = driven.find(handle);
        // A handle not in `driven` is removed and otherwise skipped.
        if (found == driven.end()) continue;
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        driven.erase(found);
        completed(1, false);
        Outcome outcome = transfer_outcome(*transfer, code);
        complete(std::move(transfer), std::move(outcome));
    }
}

long Network::State::wait_ms(Clock::time_point now) {
    // Nothing to drive: only a hand-over, which wakes the thread, ends the wait.
    if (driven.empty() && waiting.empty()) return kIdleWaitMs;
    long wait = kLongestWaitMs;
    // -1 means libcurl has no time-out of its own pending.
    long curl_wait = -1;
    if (curl().multi_timeout(multi, &curl_wait) == CURLM_OK && curl_wait >= 0) wait = std::min(wait, curl_wait);
    for (const auto& transfer : waiting) {
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(transfer->deadline - now).count();
        // The wait ends at the earliest waiting deadline. A curl time-out of 200 ms and a deadline
        // 50.4 ms away give ceil 51, so the wait is 51 ms, never more than 1000.
        wait = std::min<long>(wait, std::max<long>(until, 0));
    }
    return wait;
}

void Network::State::end_all() {
    // Each handle is taken out of the multi handle before its transfer completes with "the network
    // stopped".
    for (auto& [handle, transfer] : driven) {
        curl().multi_remove_handle(multi, handle);
        completed(1, false);
        Outcome outcome = ended_outcome(*transfer, "the network stopped");
        complete(std::move(transfer), std::move(outcome));
    }
    driven.clear();
    // Transfers still waiting never reached libcurl and are ended as queued.
    while (!waiting.empty()) {
        std::unique_ptr<Transfer> transfer = std::move(waiting.front());
        waiting.pop_front();
        completed(1, true);
        Outcome outcome = ended_outcome(*transfer, "the network stopped");
        complete(std::move(transfer), std::move(outcome));
    }
}

void Network::State::loop() {
    network_thread = true;
    // Each turn takes new transfers, ends expired waiting ones, admits by arrival order, drives
    // libcurl, then collects finished transfers. Expiry comes before admit so that a stale
    // transfer is not opened.
    for (;;) {
        bool stop = false;
        take_incoming(stop);
        if (stop) break;
        expire_waiting(Clock::now());
        admit();
        int running_handles = 0;
        curl().multi_perform(multi, &running_handles);
        collect_finished();
        // Completions may have freed places, or handed over new transfers.
        if (driven.size() < max_in_flight && !waiting.empty()) continue;
        // Returns on socket activity, on a time-out, or on multi_wakeup from submit or the
        // destructor.
        curl().multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms(Clock::now())), nullptr);
    }
    // Runs on the network thread, so every completion still comes from here.
    end_all();
}

}  // namespace zelmor::https
