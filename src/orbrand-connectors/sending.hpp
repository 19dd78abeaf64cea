#pragma once
// What the connectors' HTTP clients do with a request that changes something at a service (a mail
// sent, a comment posted, an event booked): it goes out at most once, and a failure after it went
// out says that whether it took effect is not known, so that the proposal it carries out is marked
// uncertain rather than failed. Private to the connectors library.

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orbrand_connectors::sending {

// Everything but GET and HEAD may change something.
inline bool changes(std::string_view method) { return method != "GET" && method != "HEAD"; }

// libcurl sends a request again, unasked, when a connection it took from its cache ends before any
// answer came: a service that had taken the request and then dropped the connection would act on
// it twice. A request that changes something therefore goes on a new connection, which libcurl
// never tries twice.
inline void at_most_once(CURL* easy) { curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L); }

// After a failed transfer: whether any of the request had been sent.
inline bool went_out(CURL* easy) {
  long sent = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
  return sent > 0;
}

// The failure of a changing request that was sent but never fully answered: "Gmail: Empty reply
// from server, after the request had been sent; whether Gmail carried it out is not known: check
// there before doing it again". `what` says how the exchange ended.
inline base::Error unknown(std::string_view service, std::string_view what) {
  const std::string name(service);
  return base::fail(name + ": " + std::string(what) + "; whether " + name +
                    " carried it out is not known: check there before doing it again")
      .with_outcome_unknown();
}

// The words for a transfer that failed after the request was sent, with the answer's status when
// one had begun.
inline std::string cut_short(long status, std::string_view failure) {
  if (status != 0) return "the answer (HTTP " + std::to_string(status) + ") was cut short: " + std::string(failure);
  return std::string(failure) + ", after the request had been sent";
}

}  // namespace orbrand_connectors::sending
