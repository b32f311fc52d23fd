#pragma once
// The server's record of one accepted connection, and HTTP/1.x serving on
// it. For the HTTP layer's .cpp files.

#include <functional>
#include <memory>
#include <string>

#include "platform/context/context.hpp"
#include "platform/context/task.hpp"
#include "platform/http/server.hpp"
#include "platform/net/conn.hpp"

namespace platform::http::detail {

// One accepted connection from accept to close, as the tracker sees it.
// phase and shutdownRequested belong to the connection's strand; the
// ConnHandle calls may come from any thread and post there.
class ConnEntry final : public ConnHandle, public std::enable_shared_from_this<ConnEntry> {
 public:
  enum class Phase {
    kNew,    // handshake or protocol sniffing
    kIdle,   // HTTP/1: between requests, nothing of the next one read
    kBusy,   // HTTP/1: reading or serving a request
    kHttp2,  // handed to the HTTP/2 side, which tracks itself
  };

  explicit ConnEntry(std::shared_ptr<Conn> conn);
  ~ConnEntry() override;

  // A new or idle connection closes at once; a busy one after its response.
  void BeginShutdown() override;
  // Closes the connection and ends its context.
  void ForceClose() override;
  // Keep-alives were turned off: an idle HTTP/1 connection closes now.
  void CloseIfIdle();

  const std::shared_ptr<Conn>& conn() const { return conn_; }
  // Ends when the connection is done or force-closed; requests derive theirs from it.
  const Context& ctx() const { return ctx_; }
  // Ends ctx(); called once the connection is done.
  void Finish() { cancel_(); }

  Phase phase = Phase::kNew;
  bool shutdownRequested = false;  // take no further request

 private:
  void post(std::function<void(ConnEntry&)> fn);
  std::shared_ptr<Conn> conn_;
  Context ctx_;
  CancelFunc cancel_;
};

// Serves HTTP/1.x requests on the entry's connection until it closes.
// preread holds bytes already read from it. A request that upgrades to h2c
// hands the connection to ServeHttp2 and returns when that ends. options and
// tracker belong to the server, which outlives the call through tracker.
Task<void> ServeHttp1(std::shared_ptr<ConnEntry> entry, const ServerOptions& options,
                      std::shared_ptr<ConnTracker> tracker, std::string preread);

}  // namespace platform::http::detail
