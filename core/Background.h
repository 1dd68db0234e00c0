// Background: work that must not stall the main thread.
//
// runInBackground(work, onMain) runs work on a thread of its own, then
// onMain with what work returned on the main thread (see MainThread.h).
// Both may be move-only, so a Reply can ride along in onMain as it is; the
// worker never touches what onMain holds. Work that can be stopped takes the
// stop token it is handed. Work's own exceptions are its business: wrap the
// call in resultOf to carry one to the main thread as a Result.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/MainThread.h"

namespace quorvel::core {

// What work gave: its value, or the exception it threw.
template <typename T>
using Result = std::variant<T, std::exception_ptr>;

template <typename Work>
auto resultOf(Work&& work) -> Result<std::invoke_result_t<Work&>> {
  try {
    return work();
  } catch (...) {
    return std::current_exception();
  }
}

// Throws std::system_error when no thread can be started; neither work nor
// onMain has run then, and both are gone.
template <typename Work, typename OnMain>
void runInBackground(Work work, OnMain onMain) {
  // postToMain wants a copyable function: the move-only parts travel in
  // shared boxes. What work holds is let go on the worker before onMain is
  // posted, and what onMain holds only ever on the main thread.
  auto job = std::make_unique<Work>(std::move(work));
  auto box = std::make_shared<OnMain>(std::move(onMain));
  std::thread([job = std::move(job), box = std::move(box)]() mutable {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
      (*job)();
      job.reset();
      postToMain([box = std::move(box)] { (*box)(); });
    } else {
      auto result = std::make_shared<std::invoke_result_t<Work&>>((*job)());
      job.reset();
      postToMain([box = std::move(box), result = std::move(result)] { (*box)(std::move(*result)); });
    }
  }).detach();
}

// The same for work that can be stopped: work(stop).
template <typename Work, typename OnMain>
void runInBackground(std::stop_token stop, Work work, OnMain onMain) {
  runInBackground([stop = std::move(stop), work = std::move(work)]() mutable { return work(stop); },
                  std::move(onMain));
}

}  // namespace quorvel::core
