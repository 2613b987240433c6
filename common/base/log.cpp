// The logging facade: one replaceable sink, nothing installed by default.
#include "common/base/log.h"

#include <memory>
#include <mutex>

namespace zelmor::log {

namespace {
std::mutex sink_mutex;
Sink current_sink;
}  // namespace

// A linear scan that returns the first field with that name when names repeat. The pointer stays
// valid only while the event and its fields are unchanged.
const std::string* Event::field(std::string_view name) const {
    for (const auto& f : fields)
        if (f.name == name) return &f.value;
    return nullptr;
}

void set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex);
    current_sink = std::move(sink);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    Sink sink;
    {
        std::lock_guard lock(sink_mutex);
        if (!current_sink) return;
        // The sink is copied under the lock and called outside it, so a sink may itself call emit
        // or set_sink without deadlock.
        sink = current_sink;
    }
    sink(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

struct CapturingSink::State {
    mutable std::mutex mutex;
    std::vector<Event> events;
};

CapturingSink::CapturingSink() : state_(std::make_shared<State>()) {
    // The lambda owns a copy of the shared state, so an event delivered through a sink copy that
    // emit took earlier still lands in live storage.
    set_sink([state = state_](const Event& e) {
        std::lock_guard lock(state->mutex);
        state->events.push_back(e);
    });
}

// Clears whatever sink is installed, even one set after this one.
CapturingSink::~CapturingSink() { set_sink(nullptr); }

std::vector<Event> CapturingSink::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

// Filters a snapshot from events(), so the lock is not held while comparing.
std::vector<Event> CapturingSink::with_message(std::string_view message) const {
    std::vector<Event> out;
    for (auto& e : events())
        if (e.message == message) out.push_back(e);
    return out;
}

}  // namespace zelmor::log
