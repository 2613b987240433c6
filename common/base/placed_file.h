// A file put at a name that another user may have prepared: never through what stands there, only as a rename replaces it.
#pragma once

#include <string>

#include "common/base/result.h"

namespace zelmor {

enum class Placement { linked, copied };

// Puts the regular file open as `source` (an O_PATH descriptor will do) at `name` in the folder
// open as `folder`. What stands at that name is never opened: it is replaced only as a rename
// replaces it (a symbolic link there is replaced, not followed). The file gets a second name where
// the file system allows one, and so keeps its owner and mode; else a copy is made, flushed, and
// given the source's owner and group before its mode, without set-user-id and set-group-id when
// that owner or group cannot be given. Either is whole under a temporary name in that folder before
// it takes `name`. The error is the system's description.
Result<Placement> place_file_at(int source, int folder, const std::string& name);

// Removes from the folder what a placement at `name` that was cut off left under its temporary
// names: a second name of `source`, a copy of its bytes, or a copy of this user's that no running
// console holds (one cut off half-way).
void remove_placement_leftovers(int source, int folder, const std::string& name);

// True when the regular files open as `a` and `b` (O_PATH descriptors will do) are one file, or
// hold the same bytes.
bool same_contents(int a, int b);

}  // namespace zelmor
