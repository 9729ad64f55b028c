// The WebSocket side of /realtime/v1/websocket: the upgrade and its checks, one session per
// connection with a bounded send queue, and the context that main() creates. The only file
// of the realtime module that uses Beast.
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>

#include "auth/apikey.h"
#include "auth/client_address.h"
#include "auth/jwt.h"
#include "config.h"
#include "db/pg.h"
#include "realtime/channels.h"
#include "realtime/hub.h"
#include "realtime/realtime.h"

namespace korvana::realtime {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Largest frame a client may send (joins and token updates are small).
constexpr size_t max_incoming_bytes = 1u << 20;
// What may wait for a connection that does not read: a few updates of a large row.
constexpr size_t max_queued_bytes = 64u << 20;
constexpr size_t max_queued_frames = 4096;
// How long a close waits for a write that the peer does not take.
constexpr auto close_grace = std::chrono::seconds(5);

// Open WebSockets, in all and per client address. They have caps of their own, apart from
// the HTTP server's: sockets that stay open for hours must not take the places of requests.
class SocketCounts : public std::enable_shared_from_this<SocketCounts> {
public:
    SocketCounts(size_t max, size_t per_address) : max_(max), per_address_(per_address) {}

    // A place for one more socket from `address`, given back when the result is let go; null
    // when a cap is reached (`why` says which).
    std::shared_ptr<void> take(const std::string& address, std::string& why) {
        std::lock_guard lock(mutex_);
        if (open_ >= max_) {
            why = "Too many realtime connections";
            return nullptr;
        }
        auto it = by_address_.find(address);
        if (it != by_address_.end() && it->second >= per_address_) {
            why = "Too many realtime connections from this address";
            return nullptr;
        }
        ++open_;
        ++by_address_[address];
        return std::make_shared<Place>(shared_from_this(), address);
    }

private:
    struct Place {
        std::shared_ptr<SocketCounts> counts;
        std::string address;
        Place(std::shared_ptr<SocketCounts> c, std::string a) : counts(std::move(c)), address(std::move(a)) {}
        ~Place() {
            std::lock_guard lock(counts->mutex_);
            --counts->open_;
            auto it = counts->by_address_.find(address);
            if (it != counts->by_address_.end() && --it->second == 0) counts->by_address_.erase(it);
        }
    };

    size_t max_, per_address_;
    std::mutex mutex_;
    size_t open_ = 0;
    std::map<std::string, size_t> by_address_;
};

struct RealtimeContext {
    Credentials credentials;
    std::chrono::seconds idle_timeout;
    std::chrono::seconds join_timeout;
    // Shared with the connections, as they may outlive the context.
    std::shared_ptr<SocketCounts> sockets;
    std::shared_ptr<ChannelQuota> quota;
    Hub hub;
    RealtimeContext(const Config& config)
        : credentials{config.publishable_key, config.jwt_secret},
          idle_timeout(config.websocket_idle_timeout_seconds),
          join_timeout(config.websocket_join_timeout_seconds),
          sockets(std::make_shared<SocketCounts>(static_cast<size_t>(config.max_websockets),
                                                 static_cast<size_t>(config.max_websockets_per_address))),
          quota(std::make_shared<ChannelQuota>(static_cast<size_t>(config.realtime_channels_per_user),
                                               static_cast<size_t>(config.realtime_channels_per_address),
                                               static_cast<size_t>(config.max_websockets_per_user))),
          hub(db::request_conninfo(config), static_cast<size_t>(config.realtime_queue_size)) {}
};

std::unique_ptr<RealtimeContext> make_realtime_context(net::io_context&, const Config& config) {
    return std::make_unique<RealtimeContext>(config);
}

void destroy_realtime_context(RealtimeContext* ctx) {
    delete ctx;
}

namespace {

std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            auto hex = std::string(s.substr(i + 1, 2));
            char* end = nullptr;
            long v = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i] == '+' ? ' ' : s[i];
    }
    return out;
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    auto query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

void refuse(tcp::socket socket, const http::request<http::string_body>& req, http::status status,
            std::string_view message) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::content_type, "application/json");
    res->body() = nlohmann::json{{"message", message}}.dump();
    res->keep_alive(false);
    res->prepare_payload();
    auto sock = std::make_shared<tcp::socket>(std::move(socket));
    http::async_write(*sock, *res, [sock, res](beast::error_code, std::size_t) {
        beast::error_code ec;
        sock->shutdown(tcp::socket::shutdown_both, ec);
    });
}

class Session : public Subscriber, public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, RealtimeContext& ctx, std::string address, std::shared_ptr<void> hold)
        : hold_(std::move(hold)),
          ws_(std::move(socket)),
          timer_(ws_.get_executor()),
          idle_timer_(ws_.get_executor()),
          ctx_(ctx),
          quota_(ctx.quota),
          channels_(ctx.credentials, ctx.hub.ids(), quota_.get(), std::move(address)) {}

    void start(http::request<http::string_body> req) {
        beast::get_lowest_layer(ws_).expires_never();
        // Changes are small frames that must leave at once, not wait for the previous ACK.
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
        // A silent peer is pinged after half the idle time and dropped after all of it; the
        // library's heartbeats (every 25 s) keep a live one well inside.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(10);
        timeouts.idle_timeout = ctx_.idle_timeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(max_incoming_bytes);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->ctx_.hub.add(self->weak_from_this());
            self->watch_channels();
            self->read();
        });
    }

    void overflowed(const std::set<std::pair<std::string, std::string>>& tables) override {
        net::post(ws_.get_executor(), [self = shared_from_this(), tables] {
            auto out = self->channels_.end_listening(
                tables, "Some changes were not delivered: the server had too many waiting. Read the rows again.");
            for (auto& f : out.frames) self->enqueue(Outgoing{{std::make_shared<const std::string>(std::move(f))}});
        });
    }

    std::vector<Target> targets(const Change& change, int64_t now) const override {
        return channels_.targets(change, now);
    }

    void send(Outgoing frame) override {
        net::post(ws_.get_executor(), [self = shared_from_this(), f = std::move(frame)]() mutable {
            self->enqueue(std::move(f));
        });
    }

private:
    // A socket that holds no channel for join_timeout is closed: it only costs a slot.
    void watch_channels() {
        idle_timer_.expires_after(ctx_.join_timeout);
        idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closing_) return;
            if (self->channels_.size() == 0)
                return self->close({websocket::close_code::normal, "no channel joined"});
            self->watch_channels();
        });
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        // Closed by the peer, broken, or too big (Beast has sent close code 1009 then): the
        // session ends with its last handler.
        if (ec) {
            idle_timer_.cancel();
            return;
        }
        if (!ws_.got_text())
            return close({websocket::close_code::unknown_data, "binary frames are not supported"});
        auto text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        ChannelSet::Outcome outcome;
        try {
            outcome = channels_.handle(text, jwt::now_unix());
        } catch (const std::exception& e) {  // a message this server did not foresee
            std::fprintf(stderr, "realtime: closing a connection after a bad message: %s\n",
                         e.what());
            return close({websocket::close_code::internal_error, "could not handle the message"});
        }
        for (auto& f : outcome.frames)
            enqueue(Outgoing{{std::make_shared<const std::string>(std::move(f))}});
        if (outcome.close) return close({websocket::close_code::protocol_error, *outcome.close});
        read();
    }

    void enqueue(Outgoing frame) {
        if (closing_) return;
        if (!queue_.empty() && (queued_bytes_ + frame.size() > max_queued_bytes ||
                                queue_.size() >= max_queued_frames)) {
            std::fprintf(stderr,
                         "realtime: disconnecting a subscriber that does not read "
                         "(%zu messages, %zu bytes waiting)\n",
                         queue_.size(), queued_bytes_);
            return close({websocket::close_code::try_again_later,
                          "too slow: messages were not read in time"});
        }
        queued_bytes_ += frame.size();
        queue_.push_back(std::move(frame));
        if (!writing_) write();
    }

    void write() {
        writing_ = true;
        std::vector<net::const_buffer> buffers;
        for (const auto& part : queue_.front().parts)
            buffers.emplace_back(part->data(), part->size());
        ws_.text(true);
        ws_.async_write(buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_write(ec);
        });
    }

    void on_write(beast::error_code ec) {
        writing_ = false;
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
        if (ec) return;
        if (pending_close_) return send_close();
        if (!queue_.empty()) write();
    }

    // Drops what waits, lets a write in progress finish (for a while), then closes.
    void close(websocket::close_reason reason) {
        if (closing_) return;
        closing_ = true;
        if (reason.reason.size() > 120) reason.reason.resize(120);
        while (queue_.size() > (writing_ ? 1 : 0)) {
            queued_bytes_ -= queue_.back().size();
            queue_.pop_back();
        }
        pending_close_ = std::move(reason);
        if (!writing_) return send_close();
        timer_.expires_after(close_grace);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && self->pending_close_) beast::get_lowest_layer(self->ws_).close();
        });
    }

    void send_close() {
        auto reason = std::move(*pending_close_);
        pending_close_.reset();
        timer_.cancel();
        idle_timer_.cancel();
        ws_.async_close(reason, [self = shared_from_this()](beast::error_code) {});
    }

    std::shared_ptr<void> hold_;  // this connection's place in the counts of open sockets
    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer timer_;
    net::steady_timer idle_timer_;
    RealtimeContext& ctx_;
    std::shared_ptr<ChannelQuota> quota_;  // outlives channels_, which gives places back to it
    ChannelSet channels_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> queue_;
    size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    std::optional<websocket::close_reason> pending_close_;
};

}  // namespace

void accept(RealtimeContext& ctx, tcp::socket socket, http::request<http::string_body> req) {
    auto target = std::string_view(req.target().data(), req.target().size());
    auto key = query_param(target, "apikey");
    if (!key || key->empty())
        return refuse(std::move(socket), req, http::status::unauthorized,
                      "No API key found in request");
    if (!apikey::matches(*key, ctx.credentials.publishable_key))
        return refuse(std::move(socket), req, http::status::unauthorized, "Invalid API key");
    if (auto vsn = query_param(target, "vsn"); vsn && *vsn != "2.0.0")
        return refuse(std::move(socket), req, http::status::bad_request,
                      "Unsupported protocol version: only vsn=2.0.0 is served");
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string address = auth::address_key(ec ? std::string() : remote.address().to_string());
    std::string why;
    auto place = ctx.sockets->take(address, why);
    if (!place)
        return refuse(std::move(socket), req, http::status::service_unavailable, why);
    std::make_shared<Session>(std::move(socket), ctx, std::move(address), std::move(place))
        ->start(std::move(req));
}

}  // namespace korvana::realtime
