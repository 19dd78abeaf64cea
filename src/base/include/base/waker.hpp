#pragma once
// How something that waits for a value (a coroutine, a thread) asks to be told that one is
// there, without the source knowing how it waits. Waiting on an Asio executor is in
// base/asio_ready.hpp, so that the sources' headers stay free of Asio.

namespace base {

// Called once, when what was waited for is there; may run on the sender's thread, so it only
// hands the news on (an executor post, a notify).
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

}  // namespace base
