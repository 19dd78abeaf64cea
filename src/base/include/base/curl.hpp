#pragma once
// What every libcurl client of the programs shares: the library's one-time set-up, owners of an
// easy handle and a header list, and the write callback that collects a body. Header-only, for
// targets that link libcurl themselves.

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace base::curl {

// Before the first handle, once per process.
inline void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// CURLOPT_WRITEFUNCTION appending to the std::string given as CURLOPT_WRITEDATA.
inline std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// CURLOPT_OPENSOCKETFUNCTION for connections that must not be inherited by the children a
// program starts later.
inline curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Whether libcurl would send the header value intact: no byte below 32 other than tab, and no 127.
inline bool header_value_safe(std::string_view value) {
  for (const unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

struct EasyClose {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

}  // namespace base::curl
