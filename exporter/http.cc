#include "exporter/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace kovrin::exporter {

namespace {

constexpr size_t kReadChunk = 16384;
constexpr int kAcceptsPerRound = 64;
constexpr int kPollMs = 100;

double now_sec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Connection {
  int fd = -1;
  std::string in;
  std::string out;
  size_t out_at = 0;
  bool close_after = false;  // close once out is written
  bool reading = true;       // false once a refusal is on its way
  double deadline = 0.0;     // monotonic: the head's or the idle time's end
  double last_active = 0.0;
  bool head_started = false;
  int requests = 0;          // answered on this connection
};

bool iequals_prefix(const std::string& line, const char* name) {
  const size_t n = std::strlen(name);
  if (line.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

void queue_response(Connection& c, const HttpResponse& r, bool head_only, bool close) {
  std::string out = "HTTP/1.1 ";
  out += status_text(r.status);
  out += "\r\nContent-Type: " + r.content_type;
  out += "\r\nContent-Length: " + std::to_string(r.body.size());
  out += close ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n";
  if (!head_only) out += r.body;
  c.out += out;
  if (close) {
    c.close_after = true;
    c.reading = false;
  }
}

void refuse(Connection& c, int status) {
  HttpResponse r;
  r.status = status;
  r.body = std::string(status_text(status)) + "\n";
  queue_response(c, r, false, true);
  c.in.clear();
}

// Takes every whole request head off c.in and queues its answer.
void handle_input(Connection& c, const HttpLimits& limits, const HttpHandler& handler, double now) {
  while (c.reading && !c.in.empty()) {
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > limits.max_head_bytes) {
        refuse(c, c.in.find("\r\n") == std::string::npos ? 414 : 431);
      }
      return;
    }
    if (end + 4 > limits.max_head_bytes) {
      const size_t line_end = c.in.find("\r\n");
      refuse(c, line_end + 2 > limits.max_head_bytes ? 414 : 431);
      return;
    }
    const std::string head = c.in.substr(0, end + 2);
    c.in.erase(0, end + 4);
    const size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1 || line.compare(sp2 + 1, 5, "HTTP/") != 0) {
      refuse(c, 400);
      return;
    }
    const std::string method = line.substr(0, sp1);
    const std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    bool close = version == "HTTP/1.0";
    bool body = false;
    size_t at = line_end + 2;
    while (at < head.size()) {
      const size_t next = head.find("\r\n", at);
      const std::string h = head.substr(at, next - at);
      at = next + 2;
      if (iequals_prefix(h, "connection:")) {
        std::string v = trim(h.substr(11));
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (v == "close") close = true;
        if (v == "keep-alive") close = false;
      } else if (iequals_prefix(h, "transfer-encoding:") ||
                 (iequals_prefix(h, "content-length:") && trim(h.substr(15)) != "0")) {
        body = true;
      }
    }
    if (body) {
      // Nothing here takes a body: the rest of the stream cannot be read
      // as requests.
      refuse(c, 413);
      return;
    }
    if (method != "GET" && method != "HEAD") {
      HttpResponse r;
      r.status = 405;
      r.body = "only GET and HEAD\n";
      queue_response(c, r, false, close);
    } else {
      queue_response(c, handler(method, path), method == "HEAD", close);
    }
    ++c.requests;
    c.head_started = !c.in.empty();
    c.deadline = now + (c.head_started ? limits.head_timeout_sec : limits.idle_timeout_sec);
  }
}

}  // namespace

const char* status_text(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 408: return "408 Request Timeout";
    case 413: return "413 Content Too Large";
    case 414: return "414 URI Too Long";
    case 431: return "431 Request Header Fields Too Large";
    case 503: return "503 Service Unavailable";
    default: return "500 Internal Server Error";
  }
}

HttpServer::~HttpServer() {
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool HttpServer::listen(const std::string& host, int port, std::string* error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  const std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                            std::to_string(port);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    *error = "listen " + shown + ": not an IPv4 or IPv6 address";
    return false;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "listen " + shown + ": socket: " + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 256) != 0) {
    *error = "listen " + shown + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  listen_fd_ = fd;
  return true;
}

void HttpServer::serve(const HttpHandler& handler, const std::function<bool()>& should_stop) {
  std::vector<std::unique_ptr<Connection>> conns;
  std::vector<pollfd> fds;
  const auto drop = [&](size_t i) {
    close(conns[i]->fd);
    conns[i] = std::move(conns.back());
    conns.pop_back();
  };
  while (!should_stop()) {
    fds.clear();
    fds.push_back(pollfd{listen_fd_, POLLIN, 0});
    for (const auto& c : conns) {
      short events = 0;
      if (c->reading) events |= POLLIN;
      if (c->out_at < c->out.size()) events |= POLLOUT;
      fds.push_back(pollfd{c->fd, events, 0});
    }
    const int ready = poll(fds.data(), fds.size(), kPollMs);
    if (ready < 0 && errno != EINTR) break;
    double now = now_sec();
    // The connections first, by their place in fds; dropping one moves the
    // last into its place, so the walk goes backwards.
    for (size_t i = conns.size(); i-- > 0;) {
      Connection& c = *conns[i];
      const short rev = fds[i + 1].revents;
      bool gone = false;
      if (rev & (POLLIN | POLLHUP | POLLERR)) {
        char buf[kReadChunk];
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0 && c.reading) {
          if (!c.head_started && c.in.empty()) {
            c.head_started = true;
            c.deadline = now + limits_.head_timeout_sec;
          }
          c.in.append(buf, static_cast<size_t>(n));
          c.last_active = now;
          handle_input(c, limits_, handler, now);
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          gone = true;
        }
      }
      if (!gone && c.out_at < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
        if (n > 0) {
          c.out_at += static_cast<size_t>(n);
          c.last_active = now;
          if (c.out_at == c.out.size()) {
            c.out.clear();
            c.out_at = 0;
            if (c.close_after) gone = true;
          }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          gone = true;
        }
      }
      if (!gone && now >= c.deadline) {
        if (c.reading && c.head_started && c.out.empty()) {
          // A head that did not come whole in time: said, then closed.
          refuse(c, 408);
          c.deadline = now + limits_.idle_timeout_sec;
          send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        gone = true;
      }
      if (gone) drop(i);
    }
    if (fds[0].revents & POLLIN) {
      for (int k = 0; k < kAcceptsPerRound; ++k) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (conns.size() >= limits_.max_connections) {
          // Full: a connection makes room, never one that is being
          // answered.  First the one idle longest of those that never sent
          // a whole request (a flood of idle connections evicts its own),
          // then the one idle longest of the rest; with none, the newcomer
          // is turned away.
          size_t oldest = conns.size();
          const auto before = [&](const Connection& a, const Connection& b) {
            if ((a.requests == 0) != (b.requests == 0)) return a.requests == 0;
            return a.last_active < b.last_active;
          };
          for (size_t i = 0; i < conns.size(); ++i) {
            if (conns[i]->out.empty() && (oldest == conns.size() || before(*conns[i], *conns[oldest]))) oldest = i;
          }
          if (oldest == conns.size()) {
            close(fd);
            continue;
          }
          drop(oldest);
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->deadline = now + limits_.head_timeout_sec;
        c->last_active = now;
        conns.push_back(std::move(c));
      }
    }
  }
  for (const auto& c : conns) close(c->fd);
}

}  // namespace kovrin::exporter
