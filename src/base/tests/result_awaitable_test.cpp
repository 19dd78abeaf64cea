// A Result as the value of a coroutine spawned on an Asio executor with a completion handler, as
// the daemon's request handlers are.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<base::Result<int>> halve(int value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (value % 2 != 0) co_return base::fail(std::to_string(value) + " is odd");
  co_return value / 2;
}

asio::awaitable<base::Result<int>> quarter(int value) {
  // TRY's statement expression cannot hold a co_return (g++ 12 stops on it), so a coroutine
  // passes a failure on by hand.
  auto half = co_await halve(value);
  if (!half.ok()) co_return std::move(half).error();
  co_return co_await halve(*half);
}

asio::awaitable<base::Result<int>> throws() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("thrown");
}

struct Outcome {
  std::exception_ptr thrown;
  std::optional<base::Result<int>> result;
};

Outcome spawn(asio::awaitable<base::Result<int>> work) {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr thrown, base::Result<int> result) {
    out.thrown = thrown;
    out.result.emplace(std::move(result));
  });
  io.run();
  return out;
}

TEST(ResultAwaitable, ValuesAndFailuresReachTheCompletionHandler) {
  const Outcome value = spawn(quarter(12));
  ASSERT_TRUE(value.result.has_value());
  EXPECT_FALSE(value.thrown);
  ASSERT_TRUE(value.result->ok());
  EXPECT_EQ(value.result->value(), 3);

  const Outcome failed = spawn(quarter(6));
  ASSERT_TRUE(failed.result.has_value());
  ASSERT_FALSE(failed.result->ok());
  EXPECT_EQ(failed.result->error().to_string(), "3 is odd");

  // Beside an exception the handler gets a default Result, which is a failure, never a value.
  const Outcome thrown = spawn(throws());
  ASSERT_TRUE(thrown.result.has_value());
  EXPECT_TRUE(thrown.thrown);
  ASSERT_FALSE(thrown.result->ok());
  EXPECT_EQ(thrown.result->error().to_string(), "no result");
}

}  // namespace
