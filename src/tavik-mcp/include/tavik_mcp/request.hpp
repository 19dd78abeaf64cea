#pragma once
// One HTTP request as the server read it, and the answer it gets.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavik_mcp/handler.hpp"

namespace tavik_mcp {

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  // In the order received; names keep their case, both sides are trimmed of white space. The
  // server keeps only the first of each header it looks at, so a long head costs no memory.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // read only once the head was let in

  // The first header whose name equals `name`, ASCII letters compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  std::string status;  // "200 OK"
  std::string body;    // empty, or one JSON value

  // The whole answer as sent: status line, the three headers, the body.
  std::string wire() const;
};

// What the head alone decides: an answer to send at once (404, 405, 401), or the identity the
// bearer token belongs to, whose body is then read.
struct Admission {
  std::optional<Response> refusal;
  std::string identity;
};
Admission admit(Handler& host, const Request& request);

// The most messages one batch may hold. A larger one is answered as a whole with the JSON-RPC
// error -32600 (invalid request) and none of its messages is handled, so one request cannot make
// the host list its tools or run calls thousands of times and hold all their answers.
inline constexpr std::size_t max_batch = 64;

// The most values (containers, their members and elements, and scalars) one body may hold, and
// how deep its containers may nest. Each value costs a few hundred bytes once the body is a tree
// and copies of it reach the host, so a body of millions of tiny values would cost gigabytes; a
// tool's arguments come from a model's output, which is far smaller than this count, and long
// text (a document, a picture's Base64) is one value. A body past either bound is answered like
// an oversized batch, before any tree is made of it.
inline constexpr std::size_t max_values = 100'000;
inline constexpr std::size_t max_depth = 128;

// What the requests in flight may hold together, in bytes: each body from the moment its head is
// let in, and then the trees its messages become while the host handles them. A share is taken
// before the memory it stands for and given back when the share goes; a request that cannot get
// one is refused with "503 Service Unavailable" and the JSON-RPC error -32000. Safe to use from
// any thread.
class Budget {
 public:
  // A share of at most this many bytes is given whatever the others hold, so that a crowd of
  // large requests never shuts out the small ones agents mostly send.
  static constexpr std::size_t always = 64 * 1024;

  class Share {
   public:
    Share(Share&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Share& operator=(Share&&) = delete;
    ~Share();

   private:
    friend class Budget;
    Share(Budget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Budget* budget_;
    std::size_t bytes_;
  };

  explicit Budget(std::size_t bytes) : bytes_(bytes) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // A share of `bytes`; none when the shares out and this one would pass the budget.
  std::optional<Share> take(std::size_t bytes);
  // The answer to a request that needed `bytes` and got no share.
  Response refusal(std::size_t bytes) const;
  std::size_t held() const noexcept { return held_.load(); }

 private:
  const std::size_t bytes_;
  std::atomic<std::size_t> held_{0};
};

// The answer to the body of a request that was let in. The trees made of the body take their
// share of `budget` first.
Response answer(Handler& host, std::string_view identity, std::string_view body, Budget& budget);

// The answer to a request the server could not take on now (no thread for it), saying why.
Response unavailable(std::string why);

}  // namespace tavik_mcp
