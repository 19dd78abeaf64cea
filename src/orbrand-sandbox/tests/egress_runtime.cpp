// The tests' runtime: the only test source that includes Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "egress_helpers.hpp"

namespace egress_test {

struct Runtime::State {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::any_io_executor executor{io.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime(int threads) : state_(std::make_unique<State>()) {
  for (int i = 0; i < threads; ++i) state_->threads.emplace_back([this] { state_->io.run(); });
}

Runtime::~Runtime() {
  state_->guard.reset();
  state_->io.stop();
  for (auto& thread : state_->threads) thread.join();
}

const boost::asio::any_io_executor& Runtime::executor() const { return state_->executor; }

}  // namespace egress_test
