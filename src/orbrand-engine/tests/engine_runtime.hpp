#pragma once
// An I/O context run by a few threads, as the daemon's runtime is, for the engine's tasks in
// tests; stopped and joined with the object. Heavy (Asio).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace engine_test {

class Runtime {
 public:
  explicit Runtime(int threads = 2) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      boost::asio::make_work_guard(context_)};
  std::vector<std::thread> threads_;
};

}  // namespace engine_test
