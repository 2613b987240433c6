// Waits on the test's thread for the one outcome of a call that answers through a callback.
//
//   auto info = zelmor::test::await<Result<UpdateInfo>>([&](auto done) { check_update(..., done); });
#pragma once

#include <future>
#include <utility>

namespace zelmor::test {

template <class T, class Start>
T await(Start start) {
    std::promise<T> promise;
    auto future = promise.get_future();
    start([&promise](T outcome) { promise.set_value(std::move(outcome)); });
    return future.get();
}

}  // namespace zelmor::test
