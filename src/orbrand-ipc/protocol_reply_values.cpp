// Replies made, copied, moved and destroyed: the code for all 43 kinds, compiled here once.

#include "orbrand_ipc/response.hpp"

namespace orbrand_ipc {

Response::Response() = default;
Response::Response(const Response&) = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(const Response&) = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

}  // namespace orbrand_ipc
