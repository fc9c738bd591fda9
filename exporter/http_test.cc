#include "exporter/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kovrin::exporter {
namespace {

// A server on a free loopback port, serving on a thread of its own.
class Served {
 public:
  explicit Served(HttpLimits limits) : server_(limits) {
    std::string error;
    EXPECT_TRUE(server_.listen("127.0.0.1", 0, &error)) << error;
    thread_ = std::thread([this] {
      server_.serve(
          [](const std::string&, const std::string& path) {
            HttpResponse r;
            if (path == "/metrics") {
              r.body = "up 1\n";
            } else {
              r.status = 404;
              r.body = "no\n";
            }
            return r;
          },
          [this] { return stop_.load(); });
    });
  }
  ~Served() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return server_.port(); }

 private:
  HttpServer server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void send_all(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close while a refused head is still coming
    at += static_cast<size_t>(n);
  }
}

// What the server sends until it closes, or until `want` bytes came or
// `seconds` passed.
std::string read_reply(int fd, double seconds = 3.0, size_t want = SIZE_MAX) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool closed_by_server(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  return recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0;
}

TEST(Http, AnswersPathsAndKeepsTheConnection) {
  Served s(HttpLimits{});
  const int fd = connect_to(s.port());
  send_all(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string two = read_reply(fd, 2.0, 2 * 60);
  EXPECT_EQ(two.find("HTTP/1.1 200 OK\r\n"), 0u) << two;
  EXPECT_NE(two.find("Content-Length: 5\r\nConnection: keep-alive\r\n\r\nup 1\n"), std::string::npos) << two;
  EXPECT_NE(two.find("HTTP/1.1 404 Not Found"), std::string::npos) << two;
  send_all(fd, "HEAD /metrics HTTP/1.0\r\n\r\n");
  const std::string head = read_reply(fd);
  EXPECT_NE(head.find("Content-Length: 5\r\nConnection: close\r\n\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("up 1"), std::string::npos) << head;
  close(fd);
}

TEST(Http, RefusesWhatIsTooLargeOrWrong) {
  HttpLimits limits;
  limits.max_head_bytes = 1024;
  Served s(limits);
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET /" + std::string(4000, 'a') + " HTTP/1.1\r\n\r\n", "414 URI Too Long"},
      {"GET / HTTP/1.1\r\n" + std::string(4000, 'h') + "\r\n\r\n", "431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nX: " + std::string(1020, 'h') + "\r\n\r\n", "431"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "413"},
      {"DELETE /metrics HTTP/1.0\r\n\r\n", "405"},
      {"nonsense\r\n\r\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(s.port());
    send_all(fd, c.request);
    const std::string reply = read_reply(fd);
    EXPECT_EQ(reply.find(std::string("HTTP/1.1 ") + c.status), 0u) << c.request.substr(0, 40) << "\n" << reply;
    close(fd);
  }
}

TEST(Http, SlowAndIdleClientsDoNotHoldOthersUp) {
  HttpLimits limits;
  limits.head_timeout_sec = 0.5;
  limits.idle_timeout_sec = 0.5;
  limits.max_connections = 8;
  Served s(limits);
  // A head that trickles in is cut off at its deadline.
  const int slow = connect_to(s.port());
  send_all(slow, "GET /metrics HTTP/1.1\r\n");
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_all(slow, "X");
  }
  EXPECT_EQ(read_reply(slow, 1.0).find("HTTP/1.1 408"), 0u);
  close(slow);
  // Idle connections, more than the server holds: the longest idle make
  // room, and a scrape beside them is answered.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connect_to(s.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int fd = connect_to(s.port());
  send_all(fd, "GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(read_reply(fd, 1.0).find("HTTP/1.1 200 OK"), 0u);
  close(fd);
  // And they are closed when their idle time is over.
  EXPECT_TRUE(closed_by_server(idle.back(), 2.0));
  for (int i : idle) close(i);
}

TEST(Http, PortInUseIsSaid) {
  HttpServer a;
  std::string error;
  ASSERT_TRUE(a.listen("127.0.0.1", 0, &error)) << error;
  HttpServer b;
  EXPECT_FALSE(b.listen("127.0.0.1", a.port(), &error));
  EXPECT_EQ(error, "listen 127.0.0.1:" + std::to_string(a.port()) + ": Address already in use");
  EXPECT_FALSE(b.listen("localhost", 80, &error));
  EXPECT_EQ(error, "listen localhost:80: not an IPv4 or IPv6 address");
}

}  // namespace
}  // namespace kovrin::exporter
