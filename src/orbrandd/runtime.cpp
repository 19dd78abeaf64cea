#include "orbrandd/runtime.hpp"

#include <boost/asio/query.hpp>

namespace orbrandd {

boost::asio::execution_context::id detail::PoolService::id;

Runtime::Runtime(Options options)
    : context_(std::make_unique<boost::asio::io_context>()),
      keep_running_(context_->get_executor()),
      pool_(options.blocking) {
  boost::asio::use_service<detail::PoolService>(*context_).pool = &pool_;
  unsigned count = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  if (count == 0) count = 1;
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_->run(); });
}

Runtime::~Runtime() { leave(); }

void Runtime::leave() {
  if (left_) return;
  left_ = true;
  keep_running_.reset();
  context_->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Jobs still running finish and post their completions into the stopped context; the tasks
  // waiting for them are destroyed with the context's other pending work below.
  pool_.shut_down();
  // Destroying the context destroys, without running them, every queued handler and every
  // suspended task frame: sockets close and the references tasks held are let go.
  context_.reset();
}

BlockingPool& detail::pool_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return *boost::asio::use_service<PoolService>(context).pool;
}

}  // namespace orbrandd
