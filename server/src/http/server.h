// The HTTP/1.1 server: accepts connections, reads requests within limits, hands WebSocket
// upgrades of /realtime/v1/websocket to the realtime module, runs handlers (on the worker
// pool when they block) and writes responses with keep-alive.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "config.h"
#include "http/message.h"

namespace korvana::realtime {
struct RealtimeContext;
}

namespace korvana::http {

struct Handler {
    virtual ~Handler() = default;
    // Whether handle() may block (database, password hashing): then it runs on the workers.
    virtual bool blocking(const Request& req) const = 0;
    // A pool of its own for blocking requests that must not hold up the others (password
    // hashing); nullptr: the shared workers.
    virtual boost::asio::thread_pool* own_pool(const Request&) const { return nullptr; }
    virtual Response handle(const Request& req) = 0;
    // Starts answering without blocking the I/O thread that runs `context`; `reply` takes
    // the response, once, from any thread. False (and nothing started): use handle().
    virtual bool start(const Request&, boost::asio::execution_context& /*context*/,
                       std::function<void(Response)>& /*reply*/) {
        return false;
    }
};

class Server {
public:
    Server(boost::asio::io_context& io, boost::asio::thread_pool& workers, const Config& config,
           Handler& handler, realtime::RealtimeContext* realtime);
    ~Server();

    // Spreads connections over these io_contexts (one thread each), round robin; default:
    // the io_context given to the constructor.
    void set_session_contexts(std::vector<boost::asio::io_context*> contexts);
    // Sets the realtime module that takes WebSocket upgrades (before the io_context runs).
    void set_realtime(realtime::RealtimeContext* realtime);
    // Binds and listens (throws std::runtime_error), then accepts in the background.
    void start();
    uint16_t port() const;
    // Stops accepting; connections finish the request at hand and close.
    void stop_accepting();
    // Requests read but not yet fully answered.
    size_t in_flight() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvana::http
