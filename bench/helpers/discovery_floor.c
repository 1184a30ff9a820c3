/* The least a computer on the discovery port can cost: in a host's network namespace, it sends
   one datagram of SIZE bytes to each destination once a second and receives everything that
   comes to the port, dropping it unread. The discovery benchmark runs as many of these as it
   runs engines on the same bridge, so that what the rig itself costs (the simulated bridge
   floods each broadcast in the sender's own system call) stands beside what the engine adds.
   After each wake-up it drains the socket; with COALESCE_MS above 0 it then waits that long
   before it sleeps on the socket again, so that datagrams arriving in the meantime are read in
   one wake-up. Ends on SIGTERM or SIGINT.
   Usage: discovery_floor NETNS PORT SIZE COALESCE_MS DESTINATION... */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxDestinations = 8, kBatch = 64, kBufferSize = 9000 };

static volatile sig_atomic_t stopping = 0;
static void on_signal(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  if (argc < 6 || argc - 5 > kMaxDestinations) return 2;
  char path[256];
  snprintf(path, sizeof path, "/var/run/netns/%s", argv[1]);
  int ns = open(path, O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return 1;
  close(ns);
  int port = atoi(argv[2]);
  size_t size = (size_t)atol(argv[3]);
  int coalesce_ms = atoi(argv[4]);
  if (port < 1 || port > 65535 || size < 1 || size > kBufferSize || coalesce_ms < 0) return 2;

  struct sockaddr_in destinations[kMaxDestinations];
  int destination_count = argc - 5;
  for (int i = 0; i < destination_count; ++i) {
    memset(&destinations[i], 0, sizeof destinations[i]);
    destinations[i].sin_family = AF_INET;
    destinations[i].sin_port = htons((unsigned short)port);
    if (inet_pton(AF_INET, argv[5 + i], &destinations[i].sin_addr) != 1) return 2;
  }

  struct sigaction action = {.sa_handler = on_signal};
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  int on = 1;
  int listen_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int send_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || send_fd < 0) return 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(send_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  int receive_buffer = 1 << 20;
  setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  struct sockaddr_in any = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  if (bind(listen_fd, (struct sockaddr*)&any, sizeof any) != 0) return 1;

  static char payload[kBufferSize];
  memset(payload, 'x', size);
  static char buffers[kBatch][kBufferSize];
  struct iovec vectors[kBatch];
  struct mmsghdr messages[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    vectors[i].iov_base = buffers[i];
    vectors[i].iov_len = kBufferSize;
    memset(&messages[i], 0, sizeof messages[i]);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }

  long long next_send = now_ms();
  while (!stopping) {
    long long now = now_ms();
    if (now >= next_send) {
      for (int i = 0; i < destination_count; ++i) {
        sendto(send_fd, payload, size, 0, (struct sockaddr*)&destinations[i],
               sizeof destinations[i]);
      }
      next_send = now + 1000;
    }
    struct pollfd ready = {.fd = listen_fd, .events = POLLIN};
    if (poll(&ready, 1, (int)(next_send - now)) <= 0) continue;
    int received;
    do {
      received = recvmmsg(listen_fd, messages, kBatch, MSG_DONTWAIT, NULL);
    } while (received == kBatch);
    if (coalesce_ms > 0) {
      long long until = now_ms() + coalesce_ms;
      if (until > next_send) until = next_send;
      long long left = until - now_ms();
      if (left > 0) poll(NULL, 0, (int)left);
    }
  }
  return 0;
}
