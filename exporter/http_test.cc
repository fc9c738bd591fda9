#include "exporter/http.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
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

#include "exporter/test_certificate.h"

namespace kovrin::exporter {
namespace {

constexpr const char* kGet = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

// A server on a free loopback port, serving on a thread of its own: /metrics
// is "up 1\n" or, with body_bytes, that many bytes; calls() counts the
// handler's calls.
class Served {
 public:
  explicit Served(HttpLimits limits, WebConfig web = WebConfig(), size_t body_bytes = 0)
      : server_(limits, std::move(web)) {
    std::string error;
    EXPECT_TRUE(server_.listen("127.0.0.1", 0, &error)) << error;
    const std::string body = body_bytes == 0 ? "up 1\n" : std::string(body_bytes, 'x');
    thread_ = std::thread([this, body] {
      server_.serve(
          [this, body](const std::string&, const std::string& path) {
            ++calls_;
            HttpResponse r;
            if (path == "/metrics") {
              r.body = body;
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
  int calls() const { return calls_; }

 private:
  HttpServer server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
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

// Sends what the socket takes now; false once the server has closed.
bool send_some(int fd, const std::string& s) {
  const ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n >= 0 || errno == EAGAIN;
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

// Whether the server closes the connection within `seconds` (what it sent
// before is read and dropped).
bool closed_by_server(int fd, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

// A client that sends requests and never reads its answers.
int non_reader(int port, int requests) {
  const int fd = connect_to(port);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string all;
  for (int i = 0; i < requests; ++i) all += kGet;
  send_some(fd, all);
  return fd;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Http, AnswersPathsAndKeepsTheConnection) {
  Served s(HttpLimits{});
  const int fd = connect_to(s.port());
  send_all(fd, std::string(kGet) + "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string two = read_reply(fd, 2.0, 200);
  EXPECT_EQ(two.find("HTTP/1.1 200 OK\r\n"), 0u) << two;
  EXPECT_NE(two.find("Content-Length: 5\r\n\r\nup 1\n"), std::string::npos) << two;
  EXPECT_NE(two.find("HTTP/1.1 404 Not Found"), std::string::npos) << two;
  send_all(fd, "HEAD /metrics HTTP/1.0\r\n\r\n");
  const std::string head = read_reply(fd);
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("up 1"), std::string::npos) << head;
  close(fd);
}

TEST(Http, ParsesStrictlyAndRefusesWhatIsTooLarge) {
  HttpLimits limits;
  limits.max_head_bytes = 1024;
  Served s(limits);
  const struct {
    std::string request;
    const char* status;  // "": closed without an answer
    const char* header;  // one the answer must carry
  } cases[] = {
      {"GET /" + std::string(4000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414 URI Too Long", ""},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(4000, 'h') + "\r\n\r\n", "431 Request Header Fields Too Large",
       ""},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "405", "\r\nAllow: GET, HEAD\r\n"},
      {"DELETE /metrics HTTP/1.0\r\n\r\n", "405 Method Not Allowed", "\r\nAllow: GET, HEAD\r\n"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "413", "\r\nConnection: close\r\n"},
      {"GET /metrics HTTP/9.9\r\nHost: x\r\n\r\n", "505 HTTP Version Not Supported", ""},
      {"GET /metrics HTTP/1.1\r\n\r\n", "400 Bad Request", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400 Bad Request", ""},
      // A header name with a space before its colon is no Content-Length:
      // read as one, its body would be taken for a second request.
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length : 34\r\n\r\nGET /metrics HTTP/1.1\r\nHost: y\r\n\r\n",
       "400 Bad Request", "\r\nConnection: close\r\n"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 34\r\n\r\n", "400 Bad Request", ""},
      // The library closes on a request line it cannot read.
      {"nonsense\r\n\r\n", "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "200 OK", ""},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(s.port());
    send_all(fd, c.request);
    const std::string reply = read_reply(fd, 1.5);
    const std::string what = c.request.substr(0, 60) + "\n" + reply;
    if (*c.status == '\0') {
      EXPECT_EQ(reply, "") << what;
    } else {
      EXPECT_EQ(reply.find(std::string("HTTP/1.1 ") + c.status), 0u) << what;
      EXPECT_NE(reply.find(c.header), std::string::npos) << what;
      EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u) << what;
    }
    close(fd);
  }
}

TEST(Http, AsksForThePassword) {
  WebConfig web;
  web.users["prometheus"] = "$2y$10$abcdefghijklmnopqrstuuqflPDzB6gcMhKa1rZqKiun2YGL5sa2u";  // "secret"
  Served s(HttpLimits{}, web);
  const struct {
    const char* authorization;  // "user:password" in base 64
    const char* status;
  } cases[] = {
      {"", "401 Unauthorized"},
      {"\r\nAuthorization: Basic cHJvbWV0aGV1czpzZWNyZXQ=", "200 OK"},          // prometheus:secret
      {"\r\nAuthorization: Basic cHJvbWV0aGV1czpTZWNyZXQ=", "401 Unauthorized"},  // prometheus:Secret
      {"\r\nAuthorization: Basic bm9ib2R5OnNlY3JldA==", "401 Unauthorized"},      // nobody:secret
      {"\r\nAuthorization: Bearer cHJvbWV0aGV1czpzZWNyZXQ=", "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(s.port());
    send_all(fd, std::string("GET /metrics HTTP/1.1\r\nHost: x") + c.authorization + "\r\n\r\n");
    const std::string reply = read_reply(fd, 2.0, 150);
    EXPECT_EQ(reply.find(std::string("HTTP/1.1 ") + c.status), 0u) << c.authorization << "\n" << reply;
    if (std::string(c.status) != "200 OK") {
      EXPECT_NE(reply.find("\r\nWWW-Authenticate: Basic realm=\"kovrin-exporter\"\r\n"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("up 1"), std::string::npos) << reply;
    }
    close(fd);
  }
  EXPECT_EQ(s.calls(), 1);
}

// One request over TLS on a fresh connection (the server's certificate
// not checked); the answer, or "handshake: ..." when TLS failed.
std::string tls_request(int port, const std::string& request) {
  const int fd = connect_to(port);
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_transport_set_int(session, fd);
  gnutls_handshake_set_timeout(session, 3000);
  int rc;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  std::string out;
  if (rc < 0) {
    out = std::string("handshake: ") + gnutls_strerror(rc);
  } else {
    gnutls_record_send(session, request.data(), request.size());
    char buf[4096];
    ssize_t n;
    while ((n = gnutls_record_recv(session, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(cred);
  close(fd);
  return out;
}

TEST(Http, ServesTlsWithTheCertificate) {
  WebConfig web;
  web.cert_pem = kCert;
  web.key_pem = kKey;
  Served s(HttpLimits{}, web);
  const std::string reply = tls_request(s.port(), "GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.find("HTTP/1.1 200 OK\r\n"), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nup 1\n"), std::string::npos) << reply;
  // Plain HTTP to it is no request.
  const int fd = connect_to(s.port());
  send_all(fd, "GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(read_reply(fd, 1.0).find("HTTP/1.1 200"), std::string::npos);
  close(fd);
  EXPECT_EQ(s.calls(), 1);
}

TEST(Http, AnswersOneRequestAtATimeToAClientThatDoesNotRead) {
  // 2,000 pipelined requests for 64 KiB each, never read: the server stops
  // once the socket's buffers are full instead of holding 125 MiB of
  // answers, and a connection that takes nothing is closed.
  HttpLimits limits;
  limits.idle_timeout_sec = 1.0;
  Served s(limits, WebConfig(), 64 << 10);
  const int fd = non_reader(s.port(), 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_LT(s.calls(), 200);
  EXPECT_TRUE(closed_by_server(fd, 3.0));
  close(fd);
}

TEST(Http, ClientsThatDoNotReadAreClosedAndMakeRoom) {
  HttpLimits limits;
  limits.idle_timeout_sec = 1.0;
  limits.max_connections = 4;
  Served s(limits, WebConfig(), 64 << 10);
  // A client that keeps sending requests and never reads: new requests
  // give it no more time once its answers stop moving.
  const int steady = non_reader(s.port(), 1);
  std::string batch;
  for (int i = 0; i < 20; ++i) batch += kGet;
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    closed = !send_some(steady, batch) || closed_by_server(steady, 0.1);
  }
  EXPECT_TRUE(closed) << "still open after 4 s of requests";
  close(steady);
  // As many such clients as the server holds: a scraper is answered once
  // their answers have waited a quarter of a second.
  std::vector<int> stuck;
  for (size_t i = 0; i < limits.max_connections; ++i) stuck.push_back(non_reader(s.port(), 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int fd = connect_to(s.port());
  send_all(fd, "GET /other HTTP/1.0\r\n\r\n");
  EXPECT_EQ(read_reply(fd, 1.0).find("HTTP/1.1 404"), 0u);
  close(fd);
  for (int i : stuck) close(i);
}

TEST(Http, SlowAndIdleClientsDoNotHoldOthersUp) {
  HttpLimits limits;
  limits.head_timeout_sec = 0.5;
  limits.idle_timeout_sec = 1.0;
  limits.max_connections = 8;
  Served s(limits);
  // A head that trickles in is cut off: its request line at the idle time,
  // its headers at the head's time.
  const struct {
    const char* first;
    double within;
  } heads[] = {{"", 1.5}, {"GET /metrics HTTP/1.1\r\n", 1.0}};
  for (const auto& h : heads) {
    const int slow = connect_to(s.port());
    send_all(slow, h.first);
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {
      closed = !send_some(slow, "X") || closed_by_server(slow, 0.1);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(closed && took <= h.within + 0.3) << h.first << ": " << took << " s";
    close(slow);
  }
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

TEST(Http, HoldsFewConnectionsFromOneAddress) {
  HttpLimits limits;
  limits.max_per_address = 2;
  Served s(limits);
  const int a = connect_to(s.port());
  const int b = connect_to(s.port());
  const int third = connect_to(s.port());
  EXPECT_TRUE(closed_by_server(third, 1.0));
  send_all(a, kGet);
  EXPECT_EQ(read_reply(a, 1.0, 40).find("HTTP/1.1 200 OK"), 0u);
  close(a);
  close(b);
  close(third);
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
