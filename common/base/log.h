// Logging facade for structured diagnostic events; the program installs no sink.
#pragma once

#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmor::log {

enum class Level { debug, info, warn, error };

struct Field {
    std::string name;
    std::string value;  // display text: numbers written in decimal, paths as text
};

struct Event {
    Level level;
    std::string target;   // "patches", "common::rules_sync", ...
    std::string message;
    std::vector<Field> fields;

    // The value of a named field, or nullptr.
    const std::string* field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;

// Replaces the sink (tests install a capturing one); an empty sink drops events.
void set_sink(Sink sink);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::error, target, message, fields);
}

// A sink that keeps every event while it lives; for tests.
class CapturingSink {
public:
    CapturingSink();
    ~CapturingSink();
    CapturingSink(const CapturingSink&) = delete;
    CapturingSink& operator=(const CapturingSink&) = delete;

    std::vector<Event> events() const;
    // Events whose message equals the given text.
    std::vector<Event> with_message(std::string_view message) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelmor::log
