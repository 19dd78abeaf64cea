#include "orbrandd/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/query.hpp>
#include <spdlog/spdlog.h>
#include <system_error>

#include "orbrandd/logging.hpp"

namespace orbrandd {

boost::asio::execution_context::id detail::PoolService::id;

namespace {

unsigned lanes_for(const Runtime::Options& options) {
  if (options.connection_lanes != 0) return options.connection_lanes;
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

}  // namespace

// One thread runs the lane's context, which tells Asio so: a handler it completes is run by the
// thread that completed it, and no other thread is woken for the work that remains.
Runtime::Lane::Lane(BlockingPool& pool, const char* name)
    : context(1), keep_running(context.get_executor()) {
  boost::asio::use_service<detail::PoolService>(context).pool = &pool;
  thread = std::thread([this, name] {
    if (name != nullptr) ::pthread_setname_np(::pthread_self(), name);
    context.run();
  });
}

Runtime::Runtime(Options options)
    : context_(std::make_unique<Context>()),
      keep_running_(context_->get_executor()),
      pool_(options.blocking),
      most_lanes_(lanes_for(options)) {
  auto& service = boost::asio::use_service<detail::PoolService>(*context_);
  service.pool = &pool_;
  service.lanes = this;
  unsigned count = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  if (count == 0) count = 1;
  threads_.reserve(count);
  lanes_.reserve(most_lanes_);  // so adding a lane that started can never fail
  try {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_->run(); });
  } catch (const std::system_error& failure) {
    // The threads that did start are joined, so the failure reaches the caller as an error.
    keep_running_.reset();
    context_->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    pool_.shut_down();
    throw std::system_error(failure.code(), "no thread could be started for the daemon's runtime");
  }
}

boost::asio::any_io_executor Runtime::connection_executor() {
  std::lock_guard lock(lanes_mutex_);
  if (left_) return {};
  // The turn may fall past the lanes there are, once a lane could not be made: the next lane is
  // tried then, and the lane a connection gets is always one that exists.
  std::size_t n = next_lane_++ % most_lanes_;
  if (n >= lanes_.size()) {
    try {
      lanes_.push_back(std::make_unique<Lane>(pool_));
      n = lanes_.size() - 1;
      lane_refused_ = false;
    } catch (const std::system_error& failure) {
      // No thread for the lane (the user out of processes, say): the connection is served on a
      // lane there is, or on the runtime itself, and a later one tries to make the lane again.
      if (!lane_refused_) log()->warn("no thread for a new connection lane: {}; connections share the threads there are",
                                      failure.code().message());
      lane_refused_ = true;
      if (lanes_.empty()) return {};
      n %= lanes_.size();
    }
  }
  return lanes_[n]->context.get_executor();
}

boost::asio::any_io_executor Runtime::lane_of_its_own(const char* name) {
  std::lock_guard lock(lanes_mutex_);
  if (left_) return {};
  own_lanes_.reserve(own_lanes_.size() + 1);  // so keeping a lane that started cannot fail
  own_lanes_.push_back(std::make_unique<Lane>(pool_, name));
  return own_lanes_.back()->context.get_executor();
}

void detail::log_refused(const std::string& what, const std::string& reason) {
  log()->warn("{}: {}; trying again every {} s while it lasts", what, reason, refused_thread_pause.count());
}

Runtime::~Runtime() { leave(); }

void Runtime::leave() {
  std::vector<std::unique_ptr<Lane>> lanes;
  {
    std::lock_guard lock(lanes_mutex_);
    if (left_) return;
    left_ = true;
    lanes = std::move(lanes_);
    for (auto& lane : own_lanes_) lanes.push_back(std::move(lane));
    own_lanes_.clear();
  }
  keep_running_.reset();
  context_->stop();
  for (auto& lane : lanes) {
    lane->keep_running.reset();
    lane->context.stop();
  }
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  for (auto& lane : lanes) lane->thread.join();
  // Jobs still running finish and post their completions into the stopped contexts; the tasks
  // waiting for them are destroyed with the contexts' other pending work below.
  pool_.shut_down();
  // Shutting a context down destroys, without running them, every queued handler and every
  // suspended task frame: sockets close and the references tasks held are let go. What a
  // destroyed frame posts meanwhile to another context waits there, unrun, so every context is
  // shut down before any is destroyed: the lanes first, then the runtime they came from.
  for (auto& lane : lanes) lane->context.shutdown();
  context_->shutdown();
  lanes.clear();
  context_.reset();
}

boost::asio::any_io_executor detail::connection_executor_for(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<PoolService>(context)) return executor;
  Runtime* runtime = boost::asio::use_service<PoolService>(context).lanes;
  auto lane = runtime != nullptr ? runtime->connection_executor() : boost::asio::any_io_executor();
  return lane ? lane : executor;
}

boost::asio::any_io_executor detail::lane_of_its_own_for(const boost::asio::any_io_executor& executor,
                                                         const char* name) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  Runtime* runtime = boost::asio::has_service<PoolService>(context) ? boost::asio::use_service<PoolService>(context).lanes
                                                                    : nullptr;
  return runtime != nullptr ? runtime->lane_of_its_own(name) : executor;
}

BlockingPool& detail::pool_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return *boost::asio::use_service<PoolService>(context).pool;
}

}  // namespace orbrandd
