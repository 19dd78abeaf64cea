#pragma once
// One HTTP request as the server read it, and the answer it gets.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/shares.hpp"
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

// What the requests in flight may hold, so that one identity (whom a bearer token was issued for:
// for the gateway, one bot's agent) can neither take the server's memory nor shut the others out.
// Three bounds:
// - the whole budget counts memory as it is taken: a body's bytes as they arrive, then the trees
//   its messages become while the host handles them; a head that announces a large body and sends
//   nothing holds none of it. Requests of more than `small` bytes leave the last eighth of it to
//   smaller ones, so a crowd of large requests never shuts out the small ones agents mostly send;
// - each identity's part counts its bodies by the length their heads announce, taken when the
//   head is let in, and their trees, so an identity that stalls its requests stalls only its own.
//   Each identity may fill its part up to a floor whatever the others hold, and beyond it only
//   from room that all identities share (base::Shares): many identities that fill their parts
//   hold at most their floors and that room, and the rest of the whole answers the others;
// - each identity has at most so many requests in flight, whatever their size: a request costs
//   the server memory beyond its body (its connection, its head) and, once read, a host thread.
// A request that cannot have its share is refused with "503 Service Unavailable" and the
// JSON-RPC error -32000, and may be sent again. Safe to use from any thread.
class Budget {
  struct Account {
    std::size_t part = 0;      // bytes taken in this identity's part
    std::size_t requests = 0;  // requests in flight
    std::size_t shares = 0;    // shares that name this account; it goes with the last
  };
  using Accounts = std::map<std::string, Account, std::less<>>;

 public:
  // A request whose body is at most this long is a small one.
  static constexpr std::size_t small = 64 * 1024;

  struct Bounds {
    std::size_t bytes;                  // all requests together
    std::size_t floor_per_identity;     // the requests of one identity together, whatever the others hold
    std::size_t shared_by_identities;   // all identities' requests together beyond their floors
    std::size_t bytes_per_identity;     // the requests of one identity together
    std::size_t requests_per_identity;  // requests of one identity in flight at once
  };

  // Bytes held in the whole budget and in one identity's part, given back when the share goes.
  class Share {
   public:
    Share(Share&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), account_(other.account_), small_(other.small_),
          request_(other.request_), whole_(other.whole_), part_(other.part_) {}
    Share& operator=(Share&&) = delete;
    ~Share();

    // Counts `bytes` more in the whole budget (a body's bytes, as they arrive); nothing is taken
    // when that would pass it.
    base::Result<void> grow(std::size_t bytes);

   private:
    friend class Budget;
    Share(Budget* budget, Accounts::iterator account, bool small, bool request)
        : budget_(budget), account_(account), small_(small), request_(request) {}
    Budget* budget_;
    Accounts::iterator account_;
    bool small_;    // the request's body is at most `small` bytes
    bool request_;  // this share is the request's place among its identity's requests
    std::size_t whole_ = 0;
    std::size_t part_ = 0;
  };

  explicit Budget(Bounds bounds)
      : bounds_(bounds),
        parts_({bounds.floor_per_identity, bounds.shared_by_identities, bounds.bytes_per_identity, SIZE_MAX}) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // A request of `identity` whose head announces a body of `length` bytes: its place among the
  // identity's requests, with the length taken in the identity's part. Its body's bytes are then
  // counted in the whole budget with `grow` as they arrive.
  base::Result<Share> enter(std::string_view identity, std::size_t length);
  // `bytes` in both the identity's part and the whole budget, for a request whose body is
  // `length` bytes long (the trees made of it).
  base::Result<Share> take(std::string_view identity, std::size_t length, std::size_t bytes);
  // The answer to a request that could not have its share.
  static Response refusal(const base::Error& why);

  // What the whole budget holds.
  std::size_t held() const;

 private:
  using Lock = std::lock_guard<std::mutex>;
  Accounts::iterator open(const Lock& held, std::string_view identity);
  void close(const Lock& held, Accounts::iterator account);
  base::Result<void> add(Share& share, std::size_t whole, std::size_t part);
  void give_back(Share& share) noexcept;

  const Bounds bounds_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  base::Shares parts_;  // the identities' parts
  Accounts accounts_;
};

// The answer to the body of a request that was let in for `identity`. The trees made of the body
// take their share of `budget` first.
Response answer(Handler& host, std::string_view identity, std::string_view body, Budget& budget);

// The answer to a request the server could not take on now (no thread for it), saying why.
Response unavailable(std::string why);

}  // namespace tavik_mcp
