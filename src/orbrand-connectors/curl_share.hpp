#pragma once
// The cache that the libcurl handles of one outside service share across threads (connections,
// DNS answers and TLS sessions), so requests reuse connections without waiting for each other.
// Each service keeps one for the whole process. Private to the connectors library.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "base/curl.hpp"

namespace orbrand_connectors {

class CurlShare {
 public:
  CurlShare() {
    base::curl::global_init();
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~CurlShare() {
    // A handle must leave the cache before the cache can go.
    for (CURL* idle : idle_) curl_easy_cleanup(idle);
    if (share_) curl_share_cleanup(share_);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  // None when libcurl could not make it.
  CURLSH* share() const { return share_; }

  // Gives a handle back to the service it came from (or cleans it up when there is none).
  struct GiveBack {
    const CurlShare* owner = nullptr;
    void operator()(CURL* easy) const noexcept {
      if (owner) {
        owner->keep(easy);
      } else {
        curl_easy_cleanup(easy);
      }
    }
  };
  using Easy = std::unique_ptr<CURL, GiveBack>;

  // A handle for one request, every option at its default and this cache attached: one that an
  // earlier request of this service gave back when there is one, so what libcurl makes once per
  // handle (the sockets it wakes itself with, its buffers) is not made again for each request;
  // else a new one. Empty when libcurl could not make one.
  Easy easy() const {
    CURL* handle = nullptr;
    {
      std::lock_guard lock(idle_lock_);
      if (!idle_.empty()) {
        handle = idle_.back();
        idle_.pop_back();
      }
    }
    if (handle) {
      curl_easy_reset(handle);
    } else {
      handle = curl_easy_init();
    }
    if (handle && share_) curl_easy_setopt(handle, CURLOPT_SHARE, share_);
    return Easy(handle, GiveBack{this});
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  // Kept for the next request, as many as requests of the service ran at once, up to a few.
  void keep(CURL* easy) const {
    if (!easy) return;
    {
      std::lock_guard lock(idle_lock_);
      if (idle_.size() < most_idle) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  static constexpr std::size_t most_idle = 8;

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  mutable std::mutex idle_lock_;
  mutable std::vector<CURL*> idle_;
};

}  // namespace orbrand_connectors
