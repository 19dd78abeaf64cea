#pragma once
// The daemon program's own version, the build's one version constant: told to clients in the
// `hello` reply, compared with an older daemon still running, logged when the socket is ready.

#include <string_view>

namespace orbrandd {

extern const std::string_view VERSION;

}  // namespace orbrandd
