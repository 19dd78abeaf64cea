// Requests made, copied, moved and destroyed: the code for all 77 kinds, compiled here once.

#include "orbrand_ipc/request.hpp"

namespace orbrand_ipc {

Request::Request() = default;
Request::Request(const Request&) = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(const Request&) = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

}  // namespace orbrand_ipc
