// A shared library loaded at its first use: what only some commands need costs nothing at start.
#pragma once

#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelmor {

class SharedLibrary {
public:
    // Loads `file` (a name the dynamic loader searches for, such as "libcurl.so.4") for the rest of
    // the process; `role` names it in error texts: "the HTTPS client library libcurl.so.4 could not
    // be loaded: ...".
    static Result<SharedLibrary> open(const char* file, std::string_view role);

    // Points `target` at the library's function `name`, or says which one is missing.
    template <typename Function>
    Status bind(const char* name, Function& target) const {
        void* symbol = find(name);
        if (symbol == nullptr) return fail(description_ + " lacks " + name);
        target = reinterpret_cast<Function>(symbol);
        return {};
    }

    // "the HTTPS client library libcurl.so.4"
    const std::string& description() const { return description_; }

private:
    SharedLibrary(void* handle, std::string description) : handle_(handle), description_(std::move(description)) {}
    void* find(const char* name) const;

    void* handle_;  // never closed: functions and objects of the library may be in use until exit
    std::string description_;
};

}  // namespace zelmor
