#pragma once
// What the connectors' REST clients share: one exchange on a service's shared libcurl caches, the
// check that a token may stand in a header, the JSON of a 2xx answer, the status and message of
// an error answer, and the words of a pasted text. Private to the connectors library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/characters.hpp"
#include "base/json_nlohmann.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"

namespace orbrand_connectors {
class CurlShare;
}

namespace orbrand_connectors::rest_parts {

// One request as a REST client sends it.
struct Exchange {
  std::string_view method;  // "GET", "POST", …
  std::string url;
  std::vector<std::string> headers;  // whole header lines
  std::optional<std::string> body;   // sent as it is, with the headers (no 100 Continue)
  std::string_view user_agent;
  bool follow_redirects = false;  // up to 10, over http and https only
  long time_limit_seconds = 30;
};

struct Answered {
  long status = 0;
  std::string body;
};

// Sends the request on the service's shared caches; a request that may change something goes
// out at most once. The error is libcurl's own text (or that the client could not be made), marked
// as of unknown outcome when such a request had been sent; the caller names its service with
// `named`.
base::Result<Answered> exchange(const CurlShare& shared, const Exchange& request);

// The exchange's failure with the service's name: "{service}: {text}", or for a change that may
// have happened the text that says so.
base::Error named(const base::Error& failure, std::string_view service);

// The JSON of a 2xx body: null when the body is blank; a body that does not parse gives the
// error "{service}: {the parser's text}", which after a request that `changes` something says
// that whether it was carried out is not known.
base::Result<base::json::Value> json_body(const std::string& body, std::string_view service, bool changes = false);

// The code, a space and its standard reason phrase ("404 Not Found"); "<unknown status code>"
// stands in for the phrase of a code that has none.
std::string status_text(long status);

// A header value with a line break or another control character would let the text write
// headers of its own.
inline bool fits_a_header(std::string_view text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The message of an error answer: the body's string `message` when it is a JSON object with one,
// else the first `limit` characters of the body as it came (invalid UTF-8 repaired).
inline std::string answer_message(const std::string& body, std::size_t limit) {
  if (auto parsed = base::json::Value::parse(body)) {
    const auto& json = base::json::raw(parsed.value());
    if (json.is_object()) {
      const auto found = json.find("message");
      if (found != json.end() && found->is_string()) return found->template get<std::string>();
    }
  }
  return base::utf8::repair(base::first_characters(body, limit));
}

// The pieces of a text between the characters for which `splits` holds, empty ones left out.
// An undecodable byte stays inside its piece.
template <class Splits>
std::vector<std::string_view> words(std::string_view text, Splits splits) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = pos;
    const auto c = base::utf8::decode(text, next);
    if (c && splits(*c)) {
      if (pos > start) out.push_back(text.substr(start, pos - start));
      start = next;
    }
    pos = next;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace orbrand_connectors::rest_parts
