#pragma once
// Starting a thread as a failure to handle rather than an exception: the system refuses one when
// the user is out of processes (another program's fork bomb, say), and then the request or run
// that needed it fails with the reason while the daemon serves on.

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.hpp"

namespace base {

template <class F>
Result<std::thread> start_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return fail("no thread could be started: " + e.code().message());
  }
}

}  // namespace base
