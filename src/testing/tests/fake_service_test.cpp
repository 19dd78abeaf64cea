// The fake-service helper: the port is read, the service answers, and it is gone afterwards.

#include "testing/fake_service.hpp"
#include "testing/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(FakeService, StartsAnswersAndIsReaped) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  pid_t pid = -1;
  {
    testing_support::FakeService echo("echo");
    ASSERT_TRUE(echo.ok()) << echo.error();
    pid = echo.pid();
    EXPECT_EQ(echo.url(), "http://127.0.0.1:" + std::to_string(echo.port()));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(echo.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    char buffer[4];
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::recv(fd, buffer, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    ::close(fd);
  }
  // Killed and reaped: the process id names nothing any more (not even a zombie).
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(FakeService, MissingScriptIsReportedInTime) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::FakeService missing("no_such_fake", {}, {}, std::chrono::seconds(5));
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("no_such_fake"), std::string::npos) << missing.error();
}

}  // namespace
