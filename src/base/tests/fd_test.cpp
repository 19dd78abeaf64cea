// The descriptor owner closes what it holds exactly once, whichever way it goes.

#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(Fd, ClosesOnceOnEveryPath) {
  auto pipe = base::make_pipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error().to_string();
  const int read_end = pipe->read.get();
  const int write_end = pipe->write.get();
  EXPECT_TRUE(is_open(read_end));
  EXPECT_EQ(::fcntl(read_end, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  base::Fd moved(std::move(pipe->read));
  EXPECT_FALSE(pipe->read);
  EXPECT_EQ(moved.get(), read_end);

  base::Fd taken;
  taken = std::move(moved);
  EXPECT_FALSE(moved.valid());
  EXPECT_TRUE(is_open(read_end));
  taken.reset();
  EXPECT_FALSE(is_open(read_end));

  const int released = pipe->write.release();
  EXPECT_EQ(released, write_end);
  pipe = base::make_pipe();  // the old owner is gone; the released end must stay open
  EXPECT_TRUE(is_open(released));
  ::close(released);

  {
    base::Fd scoped(::dup(pipe->read.get()));
    ASSERT_TRUE(scoped);
    const int copy = scoped.get();
    scoped = base::Fd(::dup(pipe->write.get()));  // assigning closes the old one
    EXPECT_FALSE(is_open(copy) && copy != scoped.get());
  }
  EXPECT_FALSE(base::Fd(-7).valid());
}

}  // namespace
