#pragma once
// The port hand-off between orbrand-confine and the daemon: messages of one byte on a
// SOCK_SEQPACKET socket pair, each carrying listening sockets as SCM_RIGHTS. The sandbox's end
// closing ends the hand-off. Header-only and free of the library, so orbrand-confine stays small.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

namespace orbrand_sandbox::hand_off {

// Under the kernel's limit of descriptors in one message (253).
inline constexpr std::size_t most_per_message = 200;

// Sends the descriptors in as many messages as they need: 0, or the errno of the failure.
inline int send(int over, std::span<const int> fds) {
  for (std::size_t first = 0; first < fds.size(); first += most_per_message) {
    const std::size_t count = std::min(most_per_message, fds.size() - first);
    char byte = 'p';
    iovec data{&byte, 1};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(header), fds.data() + first, sizeof(int) * count);
    while (::sendmsg(over, &message, MSG_NOSIGNAL) < 0) {
      if (errno != EINTR) return errno;
    }
  }
  return 0;
}

struct Received {
  ssize_t got = 0;        // recvmsg's result: 0 at the end, -1 with errno set
  std::vector<int> fds;   // now the caller's, close-on-exec
  bool cut_short = false; // descriptors were lost for lack of room
};

// Takes one message without waiting.
inline Received receive(int from) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * most_per_message)];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  Received received;
  received.got = ::recvmsg(from, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (received.got < 0) return received;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      received.fds.push_back(fd);
    }
  }
  received.cut_short = (message.msg_flags & MSG_CTRUNC) != 0;
  return received;
}

}  // namespace orbrand_sandbox::hand_off
