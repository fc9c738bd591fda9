#include "exporter/http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

namespace kovrin::exporter {

namespace {

constexpr int kPollMs = 100;
constexpr const char* kRealm = "kovrin-exporter";
// An answer its client has not taken for this long is stalled: when the
// server is full, its connection is the first to make room.
constexpr double kStalledSec = 0.25;
// Connections the library may hold beyond max_connections: those this
// server has cut and the library has not yet closed, so that a flood of
// them does not turn newcomers away before they could make room.
constexpr unsigned kCutSlack = 16;
// The smallest memory the library works with for a connection.
constexpr size_t kMinConnectionMemory = 2048;
// A connection's send buffer in the kernel (which doubles it), instead of
// the kernel's own growth up to megabytes: answers that a client does not
// read stop within a few pages, which bounds the kernel's memory for them
// too and shows such a client as stalled early.
constexpr int kSendBufferBytes = 128 << 10;

double now_sec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// This server's view of one connection, from the library's callbacks.
struct Conn {
  int fd = -1;
  double opened = 0.0;
  double last_done = 0.0;        // the opening, or the end of the last answer
  double line_at = 0.0;          // the current request line's arrival; 0: none yet
  double answering_since = 0.0;  // an answer queued and not yet sent; 0: none
  int requests = 0;              // answered
  bool cut = false;              // shut down by this server
};

// A request's progress through the handler: its request line came (the
// handler was not called yet), then its whole head.
char kRequestMark;
char kHeadSeen;

}  // namespace

struct HttpServer::State {
  HttpLimits limits;
  WebConfig web;
  PasswordCheck passwords;
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1;  // ours until the daemon takes it
  const HttpHandler* handler = nullptr;
  std::unordered_map<MHD_Connection*, Conn> conns;
  std::string start_log;  // the library's words while it starts
  bool starting = false;

  State(HttpLimits l, WebConfig w) : limits(l), web(std::move(w)), passwords(web.users) {}

  void cut(Conn& c) {
    if (c.cut) return;
    c.cut = true;
    // The library sees the end of the stream and closes the connection in
    // its next round.
    shutdown(c.fd, SHUT_RDWR);
  }

  // A new connection over max_connections makes room (see http.h).
  void make_room(MHD_Connection* newcomer) {
    const double now = now_sec();
    Conn* victim = nullptr;
    int victim_rank = 4;
    double victim_since = 0.0;  // within a rank, the smallest goes first
    size_t open = 0;
    for (auto& [conn, c] : conns) {
      if (c.cut) continue;
      ++open;
      if (conn == newcomer) continue;
      int rank;
      double since;
      if (c.answering_since != 0.0 && now - c.answering_since < kStalledSec) {
        if (c.requests == 0) continue;
        rank = 3;
        since = -c.requests;
      } else if (c.answering_since != 0.0) {
        rank = 0;
        since = c.answering_since;
      } else if (c.requests == 0) {
        rank = 1;
        since = c.opened;
      } else {
        rank = 2;
        since = c.last_done;
      }
      if (rank < victim_rank || (rank == victim_rank && since < victim_since)) {
        victim = &c;
        victim_rank = rank;
        victim_since = since;
      }
    }
    if (open <= limits.max_connections) return;
    cut(victim != nullptr ? *victim : conns[newcomer]);
  }

  // The deadlines of heads (see http.h); the library keeps the idle time.
  void enforce_deadlines() {
    const double now = now_sec();
    for (auto& [conn, c] : conns) {
      if (c.cut || c.answering_since != 0.0) continue;
      if ((c.line_at != 0.0 && now - c.line_at > limits.head_timeout_sec) ||
          now - c.last_done > limits.idle_timeout_sec) {
        cut(c);
      }
    }
  }
};

namespace {

using State = HttpServer::State;

void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  auto* s = static_cast<State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    s->conns.erase(connection);
    return;
  }
  Conn c;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  c.fd = info != nullptr ? info->connect_fd : -1;
  if (c.fd >= 0) setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  c.opened = c.last_done = now_sec();
  s->conns[connection] = c;
  s->make_room(connection);
}

void* on_request_line(void* cls, const char*, MHD_Connection* connection) {
  auto* s = static_cast<State*>(cls);
  const auto it = s->conns.find(connection);
  if (it != s->conns.end()) it->second.line_at = now_sec();
  return &kRequestMark;
}

void on_completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode code) {
  auto* s = static_cast<State*>(cls);
  const auto it = s->conns.find(connection);
  if (it == s->conns.end()) return;
  Conn& c = it->second;
  c.answering_since = 0.0;
  c.line_at = 0.0;
  c.last_done = now_sec();
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) ++c.requests;
}

void on_log(void* cls, const char* format, va_list ap) {
  auto* s = static_cast<State*>(cls);
  if (!s->starting) return;  // a client's faults are the client's, not the log's
  char line[512];
  std::vsnprintf(line, sizeof line, format, ap);
  s->start_log = line;
  while (!s->start_log.empty() && (s->start_log.back() == '\n' || s->start_log.back() == '.')) {
    s->start_log.pop_back();
  }
}

MHD_Result queue(MHD_Connection* connection, const HttpResponse& r, bool close, const char* allow = nullptr,
                 bool ask_password = false) {
  MHD_Response* response =
      MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result rc = ask_password ? MHD_queue_basic_auth_fail_response(connection, kRealm, response)
                                     : MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
  MHD_destroy_response(response);
  return rc;
}

HttpResponse plain(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

bool right_password(State* s, MHD_Connection* connection) {
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  const bool ok = user != nullptr && password != nullptr && s->passwords(user, password);
  if (password != nullptr) {
    std::memset(password, 0, std::strlen(password));
    MHD_free(password);
  }
  if (user != nullptr) MHD_free(user);
  return ok;
}

// What the handler checks of a head beyond the library's parsing.
struct HeadCheck {
  bool names_ok = true;  // every header name a token (no space before its colon)
  int lengths = 0;       // Content-Length headers
  int hosts = 0;         // Host headers
  bool body = false;     // a Content-Length other than 0, or a Transfer-Encoding
};

bool token_char(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

MHD_Result check_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* h = static_cast<HeadCheck*>(cls);
  if (*key == '\0') h->names_ok = false;
  for (const char* p = key; *p != '\0'; ++p) {
    if (!token_char(*p)) h->names_ok = false;
  }
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    ++h->lengths;
    if (value == nullptr || std::strcmp(value, "0") != 0) h->body = true;
  } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
    h->body = true;
  } else if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
    ++h->hosts;
  }
  return MHD_YES;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char*, size_t* upload_data_size, void** req_cls) {
  auto* s = static_cast<State*>(cls);
  if (*req_cls == &kRequestMark) {
    // The first call, with the whole head.  A request that cannot be
    // served is refused now: an answer queued before the request's end
    // makes the library close the connection rather than read its body.
    // The others are answered in the next call, which the library makes
    // at once for a request without a body, so that the connection is
    // kept for the next request.
    *req_cls = &kHeadSeen;
    const auto it = s->conns.find(connection);
    if (it != s->conns.end()) {
      it->second.answering_since = now_sec();
      it->second.line_at = 0.0;
    }
    HeadCheck head;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &check_header, &head);
    // A HTTP/1.1 request names its host once (the library's own check of
    // Host, MHD_OPTION_STRICT_FOR_CLIENT, sends its 400's head twice in
    // Debian 12's 0.9.75, so it is made here).
    const bool http11 = std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0;
    if (!head.names_ok || head.lengths > 1 || head.hosts > 1 || (http11 && head.hosts == 0)) {
      return queue(connection, plain(400, "400 Bad Request\n"), true);
    }
    const std::string m = method;
    if (m != "GET" && m != "HEAD") return queue(connection, plain(405, "only GET and HEAD\n"), true, "GET, HEAD");
    if (head.body) {
      // Nothing here takes a body.
      return queue(connection, plain(413, std::string(status_text(413)) + "\n"), true);
    }
    return MHD_YES;
  }
  if (*req_cls != &kHeadSeen || *upload_data_size != 0) {
    // An answer is queued already.
    *upload_data_size = 0;
    return MHD_YES;
  }
  *req_cls = nullptr;
  if (!s->passwords.empty() && !right_password(s, connection)) {
    return queue(connection, plain(401, std::string(status_text(401)) + "\n"), false, nullptr, true);
  }
  return queue(connection, (*s->handler)(method, url), false);
}

}  // namespace

const char* status_text(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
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

HttpServer::HttpServer(HttpLimits limits, WebConfig web)
    : state_(std::make_unique<State>(limits, std::move(web))) {}

HttpServer::~HttpServer() {
  if (state_->daemon != nullptr) MHD_stop_daemon(state_->daemon);
  if (state_->listen_fd >= 0) close(state_->listen_fd);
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
  state_->listen_fd = fd;

  // The library's daemon over that socket: run from serve()'s loop, so
  // that every callback runs on one thread.
  State& s = *state_;
  unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (ss.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  if (s.web.tls()) flags |= MHD_USE_TLS;
  const size_t memory = std::max(kMinConnectionMemory, 2 * s.limits.max_head_bytes);
  const unsigned timeout = static_cast<unsigned>(std::max(1.0, s.limits.idle_timeout_sec + 0.5));
  MHD_OptionItem options[] = {
      {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(memory), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(s.limits.max_connections + kCutSlack), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(s.limits.max_per_address), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(timeout), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&on_connection), &s},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&on_completed), &s},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&on_request_line), &s},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&on_log), &s},
      {s.web.tls() ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char*>(s.web.cert_pem.c_str())},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.web.key_pem.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  s.starting = true;
  s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, &s, MHD_OPTION_ARRAY, options,
                              MHD_OPTION_END);
  s.starting = false;
  if (s.daemon == nullptr) {
    *error = "listen " + shown + ": the HTTP server did not start" + (s.start_log.empty() ? "" : ": " + s.start_log);
    close(fd);
    s.listen_fd = -1;
    return false;
  }
  s.listen_fd = -1;  // the daemon's now, closed when it stops
  return true;
}

void HttpServer::serve(const HttpHandler& handler, const std::function<bool()>& should_stop) {
  State& s = *state_;
  if (s.daemon == nullptr) return;
  s.handler = &handler;
  while (!should_stop()) {
    if (MHD_run_wait(s.daemon, kPollMs) != MHD_YES) break;
    s.enforce_deadlines();
  }
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  s.handler = nullptr;
  s.conns.clear();
}

}  // namespace kovrin::exporter
