// threads: running one body on several OS threads for the length of one
// call, the only way the library uses threads.
//
// Thread safety: each call owns the threads it starts and joins every one
// of them before it returns; what the body shares is the caller's to
// arrange.
#pragma once

#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "util/error.h"

namespace korvane {

// Starts body(t) on threads t = 1 .. count − 1 and runs body(0) on the
// calling thread; joins every started thread before returning. If a thread
// cannot be started, the started ones are joined and the error returned
// (body(0) is then not run). Precondition: `threads` has room for count − 1
// handles, so that starting one never reallocates.
template <class Body>
Status runOnThreads(std::size_t count, std::vector<std::thread>& threads, Body&& body) noexcept {
  threads.clear();
  Status started = ok();
  for (std::size_t t = 1; t < count; ++t) {
    try {
      threads.emplace_back(body, t);  // room was reserved: cannot reallocate
    } catch (const std::system_error&) {
      // EAGAIN in practice; whatever the code, the thread did not start.
      started = std::unexpected(Error::SystemResources);
      break;
    } catch (const std::bad_alloc&) {
      started = std::unexpected(Error::OutOfMemory);
      break;
    } catch (...) {
      started = std::unexpected(Error::Unexpected);
      break;
    }
  }
  if (started) body(0);
  for (std::thread& th : threads) th.join();
  threads.clear();
  return started;
}

}  // namespace korvane
