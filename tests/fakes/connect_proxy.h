// ConnectProxy is an HTTP CONNECT proxy on 127.0.0.1 for tests: it answers
// every CONNECT request with 200 and tunnels the connection to one fixed
// target of the test, whatever authority was asked for, recording each
// requested authority and the Proxy-Authorization it came with. Requests
// other than CONNECT get 405; when credentials are required, a CONNECT
// without them gets 407.
//
// Thread-safe: one thread per client connection; the accessors may be called
// from any thread. Destruction closes every tunnel and joins the threads.

#ifndef TARNWICK_TESTS_FAKES_CONNECT_PROXY_H_
#define TARNWICK_TESTS_FAKES_CONNECT_PROXY_H_

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "error/error.h"
#include "tests/fakes/listener.h"

namespace tarnwick::fakes {

class ConnectProxy {
 public:
  // Starts a proxy that tunnels to 127.0.0.1:`target_port`.
  static Result<std::unique_ptr<ConnectProxy>> Start(int target_port);

  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  ~ConnectProxy();

  int port() const { return listener_->port(); }

  // Tunnels for `authority` ("host:port") go to 127.0.0.1:`port` instead.
  void Route(std::string authority, int port);

  // "http://127.0.0.1:<port>", the value for HTTPS_PROXY.
  std::string url() const;

  // The authorities ("host:port") of the CONNECT requests so far, in order.
  std::vector<std::string> authorities() const;

  // From now on, answers 407 to a CONNECT whose Proxy-Authorization value
  // is not exactly `value` ("Basic ..."); "" accepts any again.
  void RequireAuthorization(std::string value);

  // Ends every open tunnel at once, as a proxy restart does; later CONNECT
  // requests are served as before.
  void DropTunnels();

  // The Proxy-Authorization values of the CONNECT requests so far, in the
  // order of authorities(); "" for a request without one.
  std::vector<std::string> authorizations() const;

 private:
  explicit ConnectProxy(int target_port);
  void ServeConnection(Listener& listener, int fd);

  const int target_port_;
  mutable std::mutex mu_;
  std::vector<std::string> authorities_;     // Guarded by mu_.
  std::vector<std::string> authorizations_;  // Guarded by mu_.
  std::string required_authorization_;       // Guarded by mu_.
  std::map<std::string, int> routes_;        // Guarded by mu_.
  std::set<int> upstreams_;  // Of the open tunnels; guarded by mu_.
  std::unique_ptr<Listener> listener_;
};

}  // namespace tarnwick::fakes

#endif  // TARNWICK_TESTS_FAKES_CONNECT_PROXY_H_
