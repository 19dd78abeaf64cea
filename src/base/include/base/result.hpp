#pragma once
// A value or a failure. Failures carry a plain-language message and the causes beneath it,
// outermost first, and print as "opening orbrand.db: disk full".

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The outermost message, without causes.
  const std::string& message() const noexcept { return message_; }
  // The messages beneath it, outermost first.
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // Wraps this failure in a new outer message; the old one becomes the first cause.
  Error context(std::string outer) && {
    Error e(std::move(outer));
    if (log_text_) e.log_text_ = e.message_ + ": " + *log_text_;
    e.outcome_unknown_ = outcome_unknown_;
    e.causes_.reserve(causes_.size() + 1);
    e.causes_.push_back(std::move(message_));
    for (auto& c : causes_) e.causes_.push_back(std::move(c));
    return e;
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The whole chain joined by ": ".
  std::string to_string() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  // A failure whose message quotes outside input (a refused line that may hold a token) keeps a
  // second rendering for logs, with the same words and every quoted text replaced by its size.
  Error with_log_text(std::string text) && {
    log_text_ = std::move(text);
    return std::move(*this);
  }
  // The rendering for logs: the whole chain, as to_string(), unless a log text was given.
  std::string to_log_string() const {
    return log_text_ ? *log_text_ : to_string();
  }

  // A request that changes something outside may have taken effect even though it failed: it went
  // out and no answer told how it ended. The mark travels with the failure through every context.
  Error with_outcome_unknown() && {
    outcome_unknown_ = true;
    return std::move(*this);
  }
  bool outcome_unknown() const noexcept { return outcome_unknown_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<std::string> log_text_;  // covers the message and its causes
  bool outcome_unknown_ = false;
};

inline Error fail(std::string message) { return Error(std::move(message)); }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  // Holds the failure "no result": what a completion handler is given beside an exception
  // (Asio's co_spawn makes one), never a value that could pass for a real one.
  Result() : data_(std::in_place_index<1>, Error("no result")) {}
  Result(const T& v) : data_(std::in_place_index<0>, v) {}
  Result(T&& v) : data_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : data_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : data_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::get<1>(std::move(data_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Adds an outer message to a failure; a value passes through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : error_(std::move(e)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(error_).context(std::move(outer));
  }

 private:
  Error error_;
  bool failed_ = false;
};

namespace detail {
template <class R>
auto take_value(R&& r) {
  if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>) {
    return;
  } else {
    return std::move(r).value();
  }
}
}  // namespace detail

}  // namespace base

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise
// yields the value. `auto bot = TRY(store.bot(id));`
// Never inside a braced initializer (`Bot{.id = TRY(a), .name = TRY(b)}`, an array, an
// initializer list): g++ does not destroy the members already built there when TRY returns, so
// they leak. Take each value into a local first, or gather the failures as the store's
// sql::RowReader does.
#define TRY(...)                                                     \
  ({                                                                 \
    auto _try_result = (__VA_ARGS__);                                \
    if (!_try_result.ok()) return std::move(_try_result).error();    \
    ::base::detail::take_value(std::move(_try_result));              \
  })

// Like TRY, but adds an outer message to the failure.
#define TRY_CONTEXT(context_text, ...)                                                    \
  ({                                                                                      \
    auto _try_result = (__VA_ARGS__);                                                     \
    if (!_try_result.ok()) return std::move(_try_result).error().context(context_text);   \
    ::base::detail::take_value(std::move(_try_result));                                   \
  })

