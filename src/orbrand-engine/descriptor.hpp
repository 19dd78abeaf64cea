#pragma once
// The engine's descriptors, for the programs it starts and reads itself, have the one owner the
// whole tree uses.

#include <fcntl.h>

#include "base/fd.hpp"

namespace orbrand_engine::detail {

using Fd = base::Fd;
using base::Pipe;
using base::system_error;

// Both ends close-on-exec: a child gets an end only where it is put on one of its descriptors.
inline base::Result<Pipe> make_pipe() { return base::make_pipe(); }

inline void set_nonblocking(const Fd& fd) { ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK); }

}  // namespace orbrand_engine::detail
