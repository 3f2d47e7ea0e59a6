#pragma once
// One message on the renderer's channel, with at most one descriptor beside it: the sending
// and receiving halves that the agent and the renderer share. Both retry after EINTR and never
// raise SIGPIPE.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

// The bytes sent, or -1 with errno set.
inline ssize_t SendPdfRenderMessage(int socket, const void* data, size_t size, int fd = -1) {
  iovec io{const_cast<void*>(data), size};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  ssize_t sent;
  do sent = sendmsg(socket, &header, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent;
}

// The bytes received (0 when the other end has closed), or -1 with errno set; fd gets the
// descriptor that came beside them (close-on-exec), -1 when none did.
inline ssize_t ReceivePdfRenderMessage(int socket, void* buffer, size_t size, int& fd, int flags = 0) {
  iovec io{buffer, size};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t got;
  do got = recvmsg(socket, &header, MSG_CMSG_CLOEXEC | flags);
  while (got < 0 && errno == EINTR);
  fd = -1;
  if (got >= 0)
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return got;
}
