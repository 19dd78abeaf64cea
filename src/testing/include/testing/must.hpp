#pragma once
// "This cannot fail here", said one way in every test: MUST(expr) yields the value of a
// base::Result, and a failure ends the test with the expression, the place and the error.

#include <string>

#include "base/result.hpp"

namespace testing_support {

// Throws, so GoogleTest reports the failure and carries on with the next test.
[[noreturn]] void must_failed(const char* expression, const base::Error& error, const char* file,
                              int line);

}  // namespace testing_support

#define MUST(...)                                                                               \
  ({                                                                                            \
    auto _must_result = (__VA_ARGS__);                                                          \
    if (!_must_result.ok())                                                                     \
      ::testing_support::must_failed(#__VA_ARGS__, _must_result.error(), __FILE__, __LINE__);   \
    ::base::detail::take_value(std::move(_must_result));                                        \
  })
