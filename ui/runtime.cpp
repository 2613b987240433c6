// The task runtime: async workers run tasks, pool threads run the blocking jobs they hand off.
#include "ui/runtime.h"

#include <cstdio>

#include "common/text.h"

namespace zelmor::ui {

namespace {

enum class Role { none, worker, pool };
thread_local Role current_role = Role::none;

void append_unicode_escape(std::string& out, unsigned code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
    out += buffer;
}

}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t pool_cap) : pool_cap_(pool_cap == 0 ? 1 : pool_cap) {
    if (workers == 0) workers = 1;
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

TaskRuntime::~TaskRuntime() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    tasks_.ready.notify_all();
    jobs_.ready.notify_all();
    for (auto& thread : workers_) thread.join();
    // Pool threads may be created by the workers until they stop, so join them last.
    std::vector<std::thread> pool;
    {
        std::lock_guard lock(mutex_);
        pool.swap(pool_);
    }
    for (auto& thread : pool) thread.join();
}

TaskRuntime& TaskRuntime::shared() {
    // Never destroyed: tasks may still be finishing while the process exits.
    static TaskRuntime* runtime = new TaskRuntime();
    return *runtime;
}

std::uint64_t TaskRuntime::spawn(Body body) {
    std::uint64_t task;
    {
        std::lock_guard lock(mutex_);
        task = next_task_++;
        tasks_.items.emplace_back(task, std::move(body));
    }
    tasks_.ready.notify_one();
    return task;
}

std::uint64_t TaskRuntime::spawn_blocking(Body body) {
    std::uint64_t task;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        task = next_task_++;
        jobs_.items.emplace_back(task, std::move(body));
        if (idle_pool_ >= jobs_.items.size()) {
            wake = true;
        } else if (pool_.size() < pool_cap_ && !stopping_) {
            pool_.emplace_back([this] { pool_loop(); });
        } else {
            wake = true;
        }
    }
    if (wake) jobs_.ready.notify_one();
    return task;
}

bool TaskRuntime::on_worker() { return current_role == Role::worker; }
bool TaskRuntime::on_pool() { return current_role == Role::pool; }

std::size_t TaskRuntime::pool_threads() const {
    std::lock_guard lock(mutex_);
    return pool_.size();
}

std::size_t TaskRuntime::idle_pool_threads() const {
    std::lock_guard lock(mutex_);
    return idle_pool_;
}

void TaskRuntime::run_body(std::uint64_t task, const Body& body) {
    // Bodies answer their own failures; anything escaping them must not end the thread.
    try {
        body(task);
    } catch (...) {
    }
}

void TaskRuntime::worker_loop() {
    current_role = Role::worker;
    std::unique_lock lock(mutex_);
    for (;;) {
        tasks_.ready.wait(lock, [this] { return stopping_ || !tasks_.items.empty(); });
        if (tasks_.items.empty()) return;
        auto [task, body] = std::move(tasks_.items.front());
        tasks_.items.pop_front();
        lock.unlock();
        run_body(task, body);
        lock.lock();
    }
}

void TaskRuntime::pool_loop() {
    current_role = Role::pool;
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_pool_;
        jobs_.ready.wait(lock, [this] { return stopping_ || !jobs_.items.empty(); });
        --idle_pool_;
        if (jobs_.items.empty()) return;
        auto [task, body] = std::move(jobs_.items.front());
        jobs_.items.pop_front();
        lock.unlock();
        run_body(task, body);
        lock.lock();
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
