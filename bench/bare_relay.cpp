// bare_relay: the least a UDP relay does, as a yardstick for the dispatcher's UDP → udp path.
//
//   bare_relay LISTEN_PORT UPSTREAM_PORT
//
// Listens on 127.0.0.1:LISTEN_PORT and relays every datagram to 127.0.0.1:UPSTREAM_PORT the way
// the dispatcher's UDP path does at the socket level: datagrams are taken from the listening
// socket up to 32 at a time (recvmmsg), each is sent upstream on a connected socket of its own,
// taken from a pool of idle ones (opened and registered with epoll only when the pool is
// empty), and the replies go back to their clients in batches (sendmmsg), one per round of
// the event loop. It reads nothing of the message, checks no reply and has no time limit: a
// datagram the upstream never answers keeps its socket. One thread, no allocation per datagram.
// Runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kBatch = 32;
constexpr std::size_t kMaxDatagram = 4096;
constexpr std::uint32_t kListenerTag = 0xffffffffU;

volatile std::sig_atomic_t stop = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bare_relay: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int parse_port(const char* s) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || v < 1 || v > 65535) {
    std::fprintf(stderr, "bare_relay: not a port: %s\n", s);
    std::exit(2);
  }
  return static_cast<int>(v);
}

// One datagram in flight: its upstream socket and the client to answer.
struct Slot {
  int fd = -1;
  sockaddr_in client{};
};

struct Batch {
  std::array<std::array<unsigned char, kMaxDatagram>, kBatch> bufs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> peers{};
  std::array<mmsghdr, kBatch> msgs{};
  int count = 0;

  Batch() {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &peers[i];
    }
  }
  void reset_for_receive() {
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_len = kMaxDatagram;
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_relay LISTEN_PORT UPSTREAM_PORT\n");
    return 2;
  }
  const sockaddr_in listen_at = loopback(parse_port(argv[1]));
  const sockaddr_in upstream = loopback(parse_port(argv[2]));

  struct sigaction sa{};
  sa.sa_handler = [](int) { stop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail("epoll_create1");
  const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  if (bind(listener, reinterpret_cast<const sockaddr*>(&listen_at), sizeof listen_at) != 0) {
    fail("bind");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kListenerTag;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) != 0) fail("epoll_ctl");

  std::vector<Slot> slots;  // indexed by the tag of the upstream socket's epoll registration
  std::vector<std::uint32_t> free_slots;
  slots.reserve(4096);
  free_slots.reserve(4096);

  Batch in;
  Batch out;
  std::array<epoll_event, 256> events{};

  auto flush = [&] {
    int sent = 0;
    while (sent < out.count) {
      const int n = sendmmsg(listener, out.msgs.data() + sent, out.count - sent, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // a client that cannot be reached loses its reply, as a relay would
      }
      sent += n;
    }
    out.count = 0;
  };

  while (!stop) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("epoll_wait");
    }
    for (int e = 0; e < n; ++e) {
      const std::uint32_t tag = events[e].data.u32;
      if (tag == kListenerTag) {
        for (;;) {
          in.reset_for_receive();
          const int got = recvmmsg(listener, in.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          for (int i = 0; i < got; ++i) {
            std::uint32_t s;
            if (!free_slots.empty()) {
              s = free_slots.back();
              free_slots.pop_back();
            } else {
              const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
              if (fd < 0) fail("socket");
              if (connect(fd, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
                fail("connect");
              }
              s = static_cast<std::uint32_t>(slots.size());
              slots.push_back({fd, {}});
              epoll_event uev{};
              uev.events = EPOLLIN;
              uev.data.u32 = s;
              if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &uev) != 0) fail("epoll_ctl");
            }
            slots[s].client = in.peers[i];
            if (send(slots[s].fd, in.bufs[i].data(), in.msgs[i].msg_len, 0) < 0) {
              free_slots.push_back(s);
            }
          }
          if (got < kBatch) break;
        }
        continue;
      }
      Slot& slot = slots[tag];
      if (out.count == kBatch) flush();
      const int i = out.count;
      const ssize_t len = recv(slot.fd, out.bufs[i].data(), kMaxDatagram, MSG_DONTWAIT);
      if (len < 0) continue;
      ++out.count;
      out.iov[i].iov_len = static_cast<std::size_t>(len);
      out.peers[i] = slot.client;
      out.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      free_slots.push_back(tag);
    }
    if (out.count > 0) flush();
  }
  return 0;
}
