// connect_imap's failures: refused port, unresolvable name, a server text with its own port, and
// the 15 s connect time-out against a listener whose backlog is full.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "imap_service/connect.h"

namespace qo {
namespace {

AccountConfig account(std::string server, uint16_t port) {
  AccountConfig c;
  c.server = std::move(server);
  c.port = port;
  c.user = "user";
  c.pass = "secret-pass";
  return c;
}

int loopback_socket(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(ConnectImap, ResolutionAndRefusal) {
  uint16_t closed_port;
  close(loopback_socket(closed_port));  // nothing listens there now
  struct Case {
    AccountConfig config;
    std::string expected_prefix;
  } cases[] = {
      {account("127.0.0.1", closed_port),
       "Failed to connect to 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
      {account("no-such-host.invalid", 143),
       "Failed to resolve address no-such-host.invalid:143: "},
      // A server text that carries its own port does not resolve.
      {account("127.0.0.1:993", 143), "Failed to resolve address 127.0.0.1:993:143: "},
  };
  for (const auto& c : cases) {
    auto r = connect_imap(c.config);
    ASSERT_FALSE(r.ok()) << c.config.server;
    EXPECT_TRUE(starts_with(r.error(), c.expected_prefix)) << r.error();
    EXPECT_EQ(r.error().find("secret-pass"), std::string::npos);
  }
}

TEST(ConnectImap, TimesOutAgainstAFullBacklog) {
  uint16_t port;
  int listener = loopback_socket(port);
  ASSERT_EQ(listen(listener, 0), 0);
  // Fill the accept queue; further connection attempts then get no answer at all.
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  auto r = connect_imap(account("127.0.0.1", port));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Failed to connect to 127.0.0.1:" + std::to_string(port) + ": connection timed out");
  for (int fd : fillers) close(fd);
  close(listener);
}

}  // namespace
}  // namespace qo
