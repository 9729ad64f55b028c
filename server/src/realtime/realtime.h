// Change notifications at /realtime/v1/websocket.
//
// Hook: the HTTP server hands every WebSocket upgrade request whose path is
// /realtime/v1/websocket (any query string) to accept(), together with the connected socket,
// before any response is written; the request is complete (headers and empty body) and the
// socket has no unread bytes beyond it. The publishable key has NOT been checked: the
// `apikey` query parameter is the realtime module's to check (auth/apikey.h). accept() owns
// the socket from then on and must return without blocking (start async work on the
// socket's executor, which must be a strand: the io_context runs on several threads).
// main() creates one context with make_realtime_context() before the server starts
// accepting connections and destroys it after the io_context has stopped. The context needs
// the resolved publishable key and JWT secret in the Config it is given.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

namespace korvana {
struct Config;
}

namespace korvana::realtime {

struct RealtimeContext;

std::unique_ptr<RealtimeContext> make_realtime_context(boost::asio::io_context& io,
                                                       const Config& config);

// Destroys the context (defined where RealtimeContext is complete).
void destroy_realtime_context(RealtimeContext* ctx);

// WebSockets are counted apart from HTTP connections, against caps of their own (in all,
// per client address, per user).
void accept(RealtimeContext& ctx, boost::asio::ip::tcp::socket socket,
            boost::beast::http::request<boost::beast::http::string_body> req);

}  // namespace korvana::realtime

// Lets std::unique_ptr<RealtimeContext> be destroyed where the type is incomplete.
template <>
struct std::default_delete<korvana::realtime::RealtimeContext> {
    void operator()(korvana::realtime::RealtimeContext* ctx) const {
        korvana::realtime::destroy_realtime_context(ctx);
    }
};
