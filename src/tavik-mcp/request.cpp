// Routing one request (its head first, then its body), and the wire form of the answer.

#include "tavik_mcp/request.hpp"

#include <string>

#include "base/json_census.hpp"
#include "base/json_nlohmann.hpp"
#include "tavik_mcp/handle.hpp"

namespace tavik_mcp {
namespace {

using Json = nlohmann::ordered_json;

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view bearer = "Bearer ";

// The scheme word only as written, one space; anything else is the empty token.
std::string_view bearer_token(const Request& request) {
  auto value = request.header("authorization");
  if (!value || value->size() < bearer.size() || value->substr(0, bearer.size()) != bearer) return {};
  return value->substr(bearer.size());
}

// A JSON-RPC error that answers the whole body rather than one of its messages.
std::string error_reply(int code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = nullptr;
  reply["error"] = std::move(error);
  return base::json::from_raw(std::move(reply)).dump();
}

// Bytes the trees made of a body may take beyond the body itself: per value, its node in the
// reader's tree, its place in the free-form value and in the copy of the arguments handed to the
// host; per byte of text, the strings copied into those.
constexpr std::size_t bytes_per_value = 256;
constexpr std::size_t copies_of_text = 3;

// Why a body is refused before any tree is made of it, by what its text holds; nothing when it
// is within every bound. A batch is looked at first, so an oversized one is named as such.
std::optional<std::string> over_bounds(const base::json::Census& census) {
  if (census.elements && *census.elements > max_batch) {
    return "a batch holds at most " + std::to_string(max_batch) + " messages; this one holds " +
           std::to_string(*census.elements);
  }
  if (census.values > max_values) {
    return "a request holds at most " + std::to_string(max_values) + " JSON values; this one holds " +
           std::to_string(census.values);
  }
  if (census.depth > max_depth) {
    return "a request nests JSON at most " + std::to_string(max_depth) + " deep; this one nests " +
           std::to_string(census.depth) + " deep";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_equal_ignoring_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string Response::wire() const {
  std::string out;
  out.reserve(96 + body.size());
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += body.empty() ? "text/plain" : "application/json";
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

Admission admit(Handler& host, const Request& request) {
  const std::string_view target = request.target;
  if (target.substr(0, target.find('?')) != "/mcp") return {Response{"404 Not Found", {}}, {}};
  if (request.method != "POST") return {Response{"405 Method Not Allowed", {}}, {}};
  auto identity = host.authorize(bearer_token(request));
  if (!identity) return {Response{"401 Unauthorized", {}}, {}};
  return {std::nullopt, std::move(*identity)};
}

Budget::Share::~Share() {
  if (budget_) budget_->give_back(*this);
}

base::Result<void> Budget::Share::grow(std::size_t bytes) { return budget_->add(*this, bytes, 0); }

Budget::Accounts::iterator Budget::open(const Lock&, std::string_view identity) {
  auto account = accounts_.find(identity);
  if (account == accounts_.end()) account = accounts_.emplace(std::string(identity), Account{}).first;
  ++account->second.shares;
  return account;
}

void Budget::close(const Lock&, Accounts::iterator account) {
  if (--account->second.shares == 0) accounts_.erase(account);
}

base::Result<void> Budget::add(Share& share, std::size_t whole, std::size_t part) {
  std::lock_guard lock(mutex_);
  Account& account = share.account_->second;
  const std::size_t limit = share.small_ ? bounds_.bytes : bounds_.bytes - bounds_.bytes / 8;
  const bool whole_fits = whole == 0 || held_ + whole <= limit;
  const std::size_t part_before = account.part;
  if (const auto refused = parts_.take(account.part, part)) {
    const std::string needs = std::to_string(part_before) + " are held and this one needs " + std::to_string(part) + " more";
    if (*refused == base::Shares::Refusal::pool) {
      return base::fail("the requests in flight for one identity may hold " + std::to_string(bounds_.floor_per_identity) +
                        " bytes together, and more only while all identities hold less than " +
                        std::to_string(bounds_.shared_by_identities) + " beyond theirs (" +
                        std::to_string(parts_.pooled()) + " now); " + needs);
    }
    return base::fail("the requests in flight for one identity may hold " + std::to_string(bounds_.bytes_per_identity) +
                      " bytes together; " + needs);
  }
  if (!whole_fits) {
    parts_.give_back(account.part, part);
    const std::string which = share.small_ ? "the requests in flight may hold "
                                           : "the requests in flight of more than " + std::to_string(small) +
                                                 " bytes may hold ";
    const std::string kept = share.small_ ? "" : " (the rest is kept for smaller ones)";
    return base::fail(which + std::to_string(limit) + " bytes together" + kept + "; " + std::to_string(held_) +
                      " are held and this one needs " + std::to_string(whole) + " more");
  }
  held_ += whole;
  share.whole_ += whole;
  share.part_ += part;
  return {};
}

void Budget::give_back(Share& share) noexcept {
  const Lock lock(mutex_);
  held_ -= share.whole_;
  parts_.give_back(share.account_->second.part, share.part_);
  if (share.request_) --share.account_->second.requests;
  close(lock, share.account_);
}

base::Result<Budget::Share> Budget::enter(std::string_view identity, std::size_t length) {
  Accounts::iterator account;
  {
    const Lock lock(mutex_);
    account = open(lock, identity);
    if (account->second.requests >= bounds_.requests_per_identity) {
      close(lock, account);
      return base::fail("at most " + std::to_string(bounds_.requests_per_identity) +
                        " requests for one identity may be in flight at once");
    }
    ++account->second.requests;
  }
  Share share(this, account, length <= small, true);
  TRY(add(share, 0, length));
  return share;
}

base::Result<Budget::Share> Budget::take(std::string_view identity, std::size_t length, std::size_t bytes) {
  Accounts::iterator account;
  {
    const Lock lock(mutex_);
    account = open(lock, identity);
  }
  Share share(this, account, length <= small, false);
  TRY(add(share, bytes, bytes));
  return share;
}

Response Budget::refusal(const base::Error& why) {
  return {"503 Service Unavailable", error_reply(-32000, why.to_string() + "; try again later")};
}

std::size_t Budget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

Response answer(Handler& host, std::string_view identity, std::string_view body, Budget& budget) {
  // The text is counted by the reader that then builds its tree, so both see the same value.
  auto counted = base::json::census(body);
  if (!counted.ok()) return {"400 Bad Request", error_reply(-32700, counted.error().to_string())};
  if (auto refused = over_bounds(*counted)) return {"400 Bad Request", error_reply(-32600, std::move(*refused))};
  const std::size_t tree_bytes = counted->values * bytes_per_value + body.size() * copies_of_text;
  const auto share = budget.take(identity, body.size(), tree_bytes);
  if (!share.ok()) return Budget::refusal(share.error());

  auto parsed = base::json::Value::parse(body);
  if (!parsed.ok()) return {"400 Bad Request", error_reply(-32700, parsed.error().to_string())};

  base::json::Value message = std::move(parsed).value();
  if (message.is_array()) {
    // Each answer is written out as soon as it is made, so a batch never holds all its answers
    // as trees at once. Elements are handled one after another, in order, as the batch promises;
    // an element that is itself an array is not a message and gets no answer.
    std::string answers = "[";
    for (auto& element : base::json::raw(message)) {
      if (auto reply = handle(host, identity, base::json::from_raw(std::move(element)))) {
        if (answers.size() > 1) answers += ',';
        reply->dump_to(answers, base::json::MemberOrder::as_held);
      }
    }
    if (answers.size() == 1) return {"202 Accepted", {}};
    answers += ']';
    return {"200 OK", std::move(answers)};
  }
  if (auto reply = handle(host, identity, message)) return {"200 OK", reply->dump()};
  return {"202 Accepted", {}};
}

Response unavailable(std::string why) { return {"503 Service Unavailable", error_reply(-32000, std::move(why))}; }

}  // namespace tavik_mcp
