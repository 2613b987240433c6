// The build's time stamp, defined in a source that the build folder generates once.
#pragma once

namespace zelmor::ui {

extern const char kBuildTimestamp[];

}  // namespace zelmor::ui
