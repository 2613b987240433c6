// Shared libraries through the dynamic loader, with error texts that name the library's role.
#include "common/base/shared_library.h"

#include <dlfcn.h>

namespace zelmor {

Result<SharedLibrary> SharedLibrary::open(const char* file, std::string_view role) {
    std::string description = std::string(role) + " " + file;
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return fail(description + " could not be loaded" + (why ? std::string(": ") + why : std::string()));
    }
    return SharedLibrary(handle, std::move(description));
}

void* SharedLibrary::find(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace zelmor
