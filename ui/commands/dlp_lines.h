// The compact, key-sorted form of the events file's lines, written without building a JSON value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelmor::ui {

// Blocks of a megabyte or more come straight from the system and ask for huge pages where it
// offers them: faulting in a large events file page by page costs more than rewriting it.
void* allocate_large_block(std::size_t bytes);
void release_large_block(void* block, std::size_t bytes);

template <class T>
struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <class U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_large_block(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) { release_large_block(block, n * sizeof(T)); }
    template <class U>
    bool operator==(const LargeBlockAllocator<U>&) const { return true; }
};

// The whole text of an events file, as read and as rewritten.
using EventsText = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

struct CanonicalLine {
    // False when the fast writer does not take the text (not JSON, nesting deeper than
    // kJsonNestingLimit, or a form it leaves to the full parser: escaped keys, numbers beyond 64
    // bits); `out` is then as before.
    bool written = false;
    // The top-level member "id" when the value is an object and that member is a string: its
    // compact JSON form, quotes included (last repeat wins).
    bool has_id = false;
    std::string id_json;
};

// Appends `text` (one trimmed line, valid UTF-8) to `out` exactly as compact(parse_untyped(text))
// would write it: compact, every object's keys ascending by bytes, the last of repeated keys kept,
// strings and numbers as the JSON writer prints them.
void write_canonical_line(std::string_view text, EventsText& out, CanonicalLine& result);

}  // namespace zelmor::ui
