// The exporter's HTTP server: libmicrohttpd in its event-driven mode (epoll)
// run from serve()'s own loop on the caller's thread, over plain HTTP or,
// with a web configuration's certificate, TLS (GnuTLS), and with its users
// basic authentication (401 with WWW-Authenticate otherwise).  GET and HEAD
// only; a request with a body is refused.  The library parses strictly
// (a HTTP/1.1 request without Host, a header name with a space before its
// colon: 400; an unknown HTTP version: 505) and answers one request of a
// connection at a time: it reads what is pipelined behind only into the
// connection's fixed memory, so a client that does not read its answers
// stops the server reading its requests, and the kernel's buffers hold the
// rest.  Its bounds keep one client from holding the others up:
//
//   a connection's memory is 2 * max_head_bytes: a head that does not fit
//   gets 414 while still in its request line, 431 after;
//   a connection with no traffic either way for idle_timeout_sec is closed
//   (the library's timeout): an idle one, and one whose answer the client
//   does not take;
//   the next whole head must come within idle_timeout_sec of the
//   connection's opening or of the last answer's end, and within
//   head_timeout_sec of its request line, however slowly its bytes
//   trickle in: otherwise the connection is closed (the library renews
//   its timeout with every byte and has no deadline of a head's own, so
//   this server cuts such connections itself, without a 408: the library
//   answers only whole heads);
//   at most max_connections are open: a new one then closes one of the
//   others, first the one whose answer has waited longest for its client
//   (a quarter of a second or more), then the oldest that never sent a
//   whole request, then the one idle longest, then, of those being
//   answered, the one answered most often before (a pipelining client that
//   the server is still catching up with); with none of those (every
//   other connection on its first answer) the newcomer is closed;
//   max_per_address (0: no limit) connections from one address.
#ifndef KOVRIN_EXPORTER_HTTP_H_
#define KOVRIN_EXPORTER_HTTP_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "exporter/web_config.h"

namespace kovrin::exporter {

struct HttpLimits {
  size_t max_head_bytes = 8192;
  double head_timeout_sec = 5.0;
  double idle_timeout_sec = 15.0;
  size_t max_connections = 128;
  unsigned max_per_address = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Called for every request with a whole head (and, with users, the right
// password): method and path (the query is left on it).
using HttpHandler = std::function<HttpResponse(const std::string& method, const std::string& path)>;

class HttpServer {
 public:
  explicit HttpServer(HttpLimits limits = HttpLimits(), WebConfig web = WebConfig());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (an IPv4 or IPv6 address, no name) and listens; false
  // with *error ("listen 127.0.0.1:9767: Address already in use").  Port 0
  // takes a free port, which port() then gives.
  bool listen(const std::string& host, int port, std::string* error);
  int port() const { return port_; }

  // Serves until should_stop, asked at least ten times a second, says
  // true; then closes every connection.
  void serve(const HttpHandler& handler, const std::function<bool()>& should_stop);

  struct State;  // the library's daemon and this server's view of its connections

 private:
  std::unique_ptr<State> state_;
  int port_ = 0;
};

// "200 OK", "404 Not Found", ... for the status codes the server uses.
const char* status_text(int status);

}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_HTTP_H_
