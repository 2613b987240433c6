// The task runtime: async workers for tasks, a pool for blocking jobs, the wait lane for long waits, and the timer.
#include "ui/runtime.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/base/os_error.h"
#include "common/base/text.h"

namespace zelmor::ui {

namespace {

thread_local int current_role = 0;

void append_unicode_escape(std::string& out, unsigned code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
    out += buffer;
}

std::thread start_std_thread(std::function<void()> run) { return std::thread(std::move(run)); }

}  // namespace

TaskRuntime::TaskRuntime(Sizes sizes, ThreadStart start)
    : start_(start ? std::move(start) : ThreadStart(start_std_thread)),
      workers_(Role::worker, std::max<std::size_t>(sizes.workers, 1), std::max<std::size_t>(sizes.workers, 1)),
      pool_(Role::pool, std::max<std::size_t>(sizes.pool_cap, 1), std::max<std::size_t>(sizes.pool_cap, 1)),
      waits_(Role::wait, std::numeric_limits<std::size_t>::max(), sizes.waits_kept_idle) {}

TaskRuntime::~TaskRuntime() {
    std::multimap<Clock::time_point, std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The timer goes first: what it would fire hands work to the lanes. Its pending timers are
    // dropped outside the lock, as what they hold may answer a command on its way.
    timer_due_.notify_all();
    if (timer_thread_.joinable()) timer_thread_.join();
    {
        std::lock_guard lock(mutex_);
        dropped.swap(timers_);
    }
    dropped.clear();
    // Workers hand jobs to the other lanes until they stop, so those are joined after them.
    for (Lane* lane : {&workers_, &pool_, &waits_}) {
        lane->ready.notify_all();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(lane->threads);
        }
        for (auto& thread : threads) thread.join();
    }
}

TaskRuntime& TaskRuntime::shared() {
    // Never destroyed: tasks may still be finishing while the process exits.
    static TaskRuntime* runtime = new TaskRuntime();
    return *runtime;
}

Result<TaskRuntime::InFlight> TaskRuntime::take_in() {
    {
        std::lock_guard lock(mutex_);
        if (draining_) return fail("the console is closing: no new command is taken");
        ++in_flight_;
    }
    // The count goes down with the last copy of the token, on whichever thread drops it.
    return InFlight(static_cast<void*>(this), [](void* self) {
        auto* runtime = static_cast<TaskRuntime*>(self);
        std::lock_guard lock(runtime->mutex_);
        --runtime->in_flight_;
        runtime->settled();
    });
}

bool TaskRuntime::quiet() const {
    if (in_flight_ != 0 || running_ != 0 || !timers_.empty()) return false;
    for (const Lane* lane : {&workers_, &pool_, &waits_})
        if (!lane->items.empty()) return false;
    return true;
}

// Called under the lock whenever work ends; wakes a drain once nothing is left.
void TaskRuntime::settled() {
    if (draining_ && quiet()) quiet_.notify_all();
}

void TaskRuntime::drain() {
    std::unique_lock lock(mutex_);
    draining_ = true;
    quiet_.wait(lock, [this] { return quiet(); });
}

Result<std::uint64_t> TaskRuntime::spawn(Body body) { return hand_to(workers_, std::move(body)); }
Result<std::uint64_t> TaskRuntime::spawn_blocking(Body body) { return hand_to(pool_, std::move(body)); }
Result<std::uint64_t> TaskRuntime::spawn_waiting(Body body) { return hand_to(waits_, std::move(body)); }

Result<std::uint64_t> TaskRuntime::hand_to(Lane& lane, Body body) {
    std::uint64_t task;
    // A refused body goes after the lock: what it holds may count a command out under it.
    Body refused;
    {
        std::lock_guard lock(mutex_);
        reap(lane);
        task = next_task_++;
        lane.items.emplace_back(task, std::move(body));
        if (lane.idle < lane.items.size() && lane.threads.size() < lane.cap) {
            std::string why;
            // Workers never block, so a job may always wait for a busy one; in the other lanes
            // a job without an idle thread would wait for as long as the jobs before it.
            if (!start_thread(lane, why) && (lane.threads.empty() || lane.role != Role::worker)) {
                refused = std::move(lane.items.back().second);
                lane.items.pop_back();
                settled();
                why = "task " + std::to_string(task) + " could not get a thread: " + why;
                return fail(std::move(why));
            }
        }
    }
    lane.ready.notify_one();
    return task;
}

Status TaskRuntime::after(Clock::time_point when, std::function<void()> fire) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return fail("the timer could not be set: the runtime is stopping");
        if (!timer_thread_.joinable()) {
            try {
                timer_thread_ = start_([this] { timer_loop(); });
            } catch (const std::system_error& error) {
                return fail("the timer could not get a thread: " + os_error_text(error.code()));
            } catch (const std::exception& error) {
                return fail(std::string("the timer could not get a thread: ") + error.what());
            }
        }
        // Equal times keep their order: a multimap inserts after the equal keys it holds.
        const bool earliest = timers_.empty() || when < timers_.begin()->first;
        timers_.emplace(when, std::move(fire));
        if (!earliest) return {};
    }
    timer_due_.notify_one();
    return {};
}

void TaskRuntime::timer_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (timers_.empty()) {
            timer_due_.wait(lock);
            continue;
        }
        const auto next = timers_.begin();
        if (Clock::now() < next->first) {
            timer_due_.wait_until(lock, next->first);
            continue;
        }
        std::function<void()> fire = std::move(next->second);
        timers_.erase(next);
        ++running_;
        lock.unlock();
        try {
            fire();
        } catch (...) {
        }
        fire = nullptr;  // what it holds is released outside the lock
        lock.lock();
        --running_;
        settled();
    }
}

bool TaskRuntime::start_thread(Lane& lane, std::string& why) {
    if (stopping_) {
        why = "the runtime is stopping";
        return false;
    }
    try {
        lane.threads.push_back(start_([this, &lane] { loop(lane); }));
        return true;
    } catch (const std::system_error& error) {
        why = os_error_text(error.code());
    } catch (const std::exception& error) {
        why = error.what();
    }
    return false;
}

void TaskRuntime::reap(Lane& lane) {
    for (const auto id : lane.finished) {
        for (auto it = lane.threads.begin(); it != lane.threads.end(); ++it) {
            if (it->get_id() != id) continue;
            it->join();
            lane.threads.erase(it);
            break;
        }
    }
    lane.finished.clear();
}

bool TaskRuntime::on_worker() { return current_role == static_cast<int>(Role::worker); }
bool TaskRuntime::on_pool() { return current_role == static_cast<int>(Role::pool); }
bool TaskRuntime::on_wait_lane() { return current_role == static_cast<int>(Role::wait); }

std::size_t TaskRuntime::pool_threads() const {
    std::lock_guard lock(mutex_);
    return pool_.threads.size();
}

std::size_t TaskRuntime::idle_pool_threads() const {
    std::lock_guard lock(mutex_);
    return pool_.idle;
}

std::size_t TaskRuntime::wait_threads() const {
    std::lock_guard lock(mutex_);
    return waits_.threads.size() - waits_.finished.size();
}

void TaskRuntime::run_body(std::uint64_t task, const Body& body) {
    // Bodies answer their own failures; anything escaping them must not end the thread.
    try {
        body(task);
    } catch (...) {
    }
}

void TaskRuntime::loop(Lane& lane) {
    current_role = static_cast<int>(lane.role);
    std::unique_lock lock(mutex_);
    for (;;) {
        ++lane.idle;
        lane.ready.wait(lock, [&] { return stopping_ || !lane.items.empty(); });
        --lane.idle;
        if (lane.items.empty()) return;
        auto [task, body] = std::move(lane.items.front());
        lane.items.pop_front();
        ++running_;
        lock.unlock();
        run_body(task, body);
        body = nullptr;  // what the body holds is released before the thread idles
        lock.lock();
        --running_;
        settled();
        if (lane.idle >= lane.kept_idle && !stopping_) {
            // Enough threads idle already: this one leaves. It joins those that left before it
            // and is joined by the next to leave or the next hand-off, so at most one lingers.
            reap(lane);
            lane.finished.push_back(std::this_thread::get_id());
            return;
        }
    }
}

Reply run_guarded(std::uint64_t task, const Job& job) {
    try {
        return job();
    } catch (...) {
        return fail(panic_text(task, std::current_exception()));
    }
}

std::string panic_text(std::uint64_t task, std::exception_ptr failure) {
    std::string head = "task " + std::to_string(task) + " panicked";
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return head + " with message " + quote_message(error.what());
    } catch (const std::string& message) {
        return head + " with message " + quote_message(message);
    } catch (const char* message) {
        if (message) return head + " with message " + quote_message(message);
    } catch (...) {
    }
    return head;
}

std::string quote_message(std::string_view message) {
    std::string text = utf8_lossy(message);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_unicode_escape(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters (U+0080 to U+009F) are escaped as well.
            append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace zelmor::ui
