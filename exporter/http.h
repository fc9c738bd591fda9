// The exporter's HTTP server: one thread, one poll loop over the listening
// socket and every connection, nothing that blocks.  It reads a request's
// head (request line and headers; a request with a body is refused), hands
// the method and path to the handler and writes its answer, keeping the
// connection for the next request (HTTP/1.1 keep-alive) unless asked not
// to.  Its bounds keep one client from holding the others up:
//
//   a request head larger than max_head_bytes gets 431 (414 while still
//   in the request line) and the connection is closed;
//   a head not complete within head_timeout_sec of its first byte (or of
//   the connection) gets 408, however slowly its bytes trickle in;
//   a connection idle for idle_timeout_sec is closed, and so is one whose
//   answer is not taken within that time;
//   at most max_connections are open: a new one then closes the one that
//   has been idle longest, preferring those that never sent a whole
//   request (none that is being answered), so idle connections cannot lock
//   out the scrapers that keep theirs.
#ifndef KOVRIN_EXPORTER_HTTP_H_
#define KOVRIN_EXPORTER_HTTP_H_

#include <cstddef>
#include <functional>
#include <string>

namespace kovrin::exporter {

struct HttpLimits {
  size_t max_head_bytes = 8192;
  double head_timeout_sec = 5.0;
  double idle_timeout_sec = 15.0;
  size_t max_connections = 128;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Called for every request with a whole head: method and path (the query
// is left on it).
using HttpHandler = std::function<HttpResponse(const std::string& method, const std::string& path)>;

class HttpServer {
 public:
  explicit HttpServer(HttpLimits limits = HttpLimits()) : limits_(limits) {}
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

 private:
  HttpLimits limits_;
  int listen_fd_ = -1;
  int port_ = 0;
};

// "200 OK", "404 Not Found", ... for the status codes the server uses.
const char* status_text(int status);

}  // namespace kovrin::exporter

#endif  // KOVRIN_EXPORTER_HTTP_H_
