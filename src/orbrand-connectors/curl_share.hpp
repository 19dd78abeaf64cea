#pragma once
// Connections, DNS answers and TLS sessions shared by every request of one client, so concurrent
// calls reuse connections without waiting for each other. Private to the connectors library.

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "base/curl.hpp"

namespace orbrand_connectors {

struct CurlShare {
  CURLSH* share = nullptr;  // none: each request keeps its own connections
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CurlShare() {
    base::curl::global_init();
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlShare() {
    if (share) curl_share_cleanup(share);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

}  // namespace orbrand_connectors
