#include "http/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "auth/client_address.h"
#include "realtime/realtime.h"

namespace korvana::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A connection that waits for a request head (a new one, one idle between requests, or one
// whose head is still arriving). Such a connection does no work for anybody yet: when a cap
// is reached, the oldest of them is closed to make room, so that connections which send
// nothing, or half a head, cannot keep others out.
struct Waiting;

// An entry of the list of waiting connections. What the choice needs is kept in the entry, so
// that an entry passed over is never locked: a connection's last owner may let go at any time,
// and its end must not run under the list's lock, which it takes itself.
struct WaitingEntry {
    std::weak_ptr<Waiting> connection;
    std::string address;                          // as the per-address cap counts it
    std::chrono::steady_clock::time_point since;  // when it began to wait
};

struct Waiting {
    virtual ~Waiting() = default;
    // Closes the connection if it is still waiting when its strand gets to it.
    virtual void evict() = 0;
    // Guarded by the server's addresses_mutex.
    bool listed = false;
    std::list<WaitingEntry>::iterator place;
};

// A connection that has waited less than this is not closed to make room: it has most likely
// sent its request already, which is only not read yet.
constexpr auto min_wait_before_eviction = std::chrono::seconds(1);

}  // namespace

struct Server::Impl {
    Impl(net::io_context& io_, net::thread_pool& workers_, const Config& config_, Handler& handler_,
         realtime::RealtimeContext* rt_)
        : io(io_), workers(workers_), config(config_), handler(handler_), rt(rt_), acceptor(net::make_strand(io_)) {}

    net::io_context& io;
    net::thread_pool& workers;
    const Config& config;
    Handler& handler;
    realtime::RealtimeContext* rt;
    tcp::acceptor acceptor;
    std::atomic<size_t> connections{0};
    std::mutex addresses_mutex;
    std::unordered_map<std::string, size_t> addresses;  // open connections per client address
    std::list<WaitingEntry> waiting;                     // oldest first; under addresses_mutex
    std::atomic<size_t> in_flight{0};
    std::atomic<bool> stopping{false};
    std::vector<net::io_context*> contexts;
    size_t next_context = 0;  // used on the acceptor's strand only
};

namespace {

// Request log lines are collected and written in batches (at least every 100 ms), so a busy
// server does not pay one write per request.
class RequestLog {
public:
    RequestLog() : flusher_([this] { run(); }) {}
    ~RequestLog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        flusher_.join();
    }
    void add(const char* line, size_t len) {
        bool full;
        {
            std::lock_guard lock(mutex_);
            buffer_.append(line, len);
            full = buffer_.size() > (64u << 10);
        }
        if (full) cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            cv_.wait_for(lock, std::chrono::milliseconds(100));
            std::string out;
            out.swap(buffer_);
            bool done = done_;
            lock.unlock();
            for (size_t off = 0; off < out.size();) {
                ssize_t n = ::write(2, out.data() + off, out.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            if (done) return;
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string buffer_;
    bool done_ = false;
    std::thread flusher_;
};

RequestLog& request_log() {
    static RequestLog log;
    return log;
}

void log_request(const std::string& method, const std::string& path, int status,
                 std::chrono::steady_clock::time_point started) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    thread_local std::time_t last_second = 0;
    thread_local char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    if (now != last_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        last_second = now;
    }
    char line[512];
    int len = std::snprintf(line, sizeof line, "%s %s %.300s %d %.1fms\n", stamp, method.c_str(), path.c_str(), status, ms);
    if (len > 0) request_log().add(line, std::min(static_cast<size_t>(len), sizeof line - 1));
}

// The oldest waiting connection (of `address`, when given), taken off the list; or none.
std::shared_ptr<Waiting> take_oldest_waiting(Server::Impl& server, const std::string* address) {
    const auto young = std::chrono::steady_clock::now() - min_wait_before_eviction;
    for (auto it = server.waiting.begin(); it != server.waiting.end(); ++it) {
        if (it->since > young) break;  // the list is in the order they began to wait
        if (address && it->address != *address) continue;
        auto w = it->connection.lock();
        if (!w) continue;  // a dying one leaves by itself
        server.waiting.erase(it);
        w->listed = false;
        return w;  // let go by the caller, after the lock
    }
    return nullptr;
}

// One open HTTP connection in the server's counts, overall and per address; given back when
// the session lets go (a WebSocket it becomes is counted by the realtime module).
class Slot {
public:
    static std::shared_ptr<Slot> take(const std::shared_ptr<Server::Impl>& server, const std::string& address) {
        std::shared_ptr<Waiting> evicted;
        {
            std::lock_guard lock(server->addresses_mutex);
            size_t& n = server->addresses[address];
            const bool address_full = n >= static_cast<size_t>(server->config.max_connections_per_address);
            const bool server_full = server->connections >= static_cast<size_t>(server->config.max_connections);
            if (address_full || server_full) {
                // An address at its cap makes room among its own connections only.
                evicted = take_oldest_waiting(*server, address_full ? &address : nullptr);
                if (!evicted) {
                    if (n == 0) server->addresses.erase(address);
                    return nullptr;
                }
            }
            ++n;
            ++server->connections;  // above the cap until the evicted one has closed
        }
        if (evicted) evicted->evict();
        return std::shared_ptr<Slot>(new Slot(server, address));
    }
    ~Slot() {
        std::lock_guard lock(server_->addresses_mutex);
        --server_->connections;
        auto it = server_->addresses.find(address_);
        if (it != server_->addresses.end() && --it->second == 0) server_->addresses.erase(it);
    }

private:
    Slot(std::shared_ptr<Server::Impl> server, std::string address)
        : server_(std::move(server)), address_(std::move(address)) {}
    std::shared_ptr<Server::Impl> server_;
    std::string address_;
};

class Session : public Waiting, public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<Server::Impl> server, std::shared_ptr<Slot> slot, std::string remote,
            std::string address)
        : stream_(std::move(socket)),
          server_(std::move(server)),
          slot_(std::move(slot)),
          remote_(std::move(remote)),
          address_(std::move(address)) {}
    ~Session() override { stop_waiting(); }

    void run() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    void evict() override {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->waiting_) self->close();
        });
    }

private:
    // On the list of waiting connections from the first read of a request until its head is
    // complete.
    void start_waiting() {
        waiting_ = true;
        std::lock_guard lock(server_->addresses_mutex);
        if (listed) return;
        server_->waiting.push_back({weak_from_this(), address_, std::chrono::steady_clock::now()});
        place = std::prev(server_->waiting.end());
        listed = true;
    }

    void stop_waiting() {
        waiting_ = false;
        std::lock_guard lock(server_->addresses_mutex);
        if (!listed) return;
        server_->waiting.erase(place);
        listed = false;
    }

    // Waits for a request's first byte (an idle keep-alive connection may wait long, a new
    // one as long as a head may take), then gives the head a short time to arrive whole: a
    // client that trickles a head cannot hold the connection for long.
    void read() {
        if (server_->stopping) return close();
        start_waiting();
        if (buffer_.size() > 0) return read_header();
        const int wait = served_ ? server_->config.idle_timeout_seconds : server_->config.header_timeout_seconds;
        stream_.expires_after(std::chrono::seconds(wait));
        stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->on_read_error(ec);
            self->buffer_.commit(n);
            self->read_header();
        });
    }

    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->config.max_header_bytes));
        parser_->body_limit(server_->config.max_body_bytes);
        stream_.expires_after(std::chrono::seconds(server_->config.header_timeout_seconds));
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->on_header(ec);
                                 });
    }

    void on_header(beast::error_code ec) {
        stop_waiting();
        if (ec) return on_read_error(ec);
        started_ = std::chrono::steady_clock::now();
        auto& req = parser_->get();
        std::string_view target(req.target().data(), req.target().size());
        std::string_view path = target.substr(0, target.find('?'));
        if (path == "/realtime/v1/websocket" && beast::websocket::is_upgrade(req) && server_->rt) {
            stream_.expires_never();
            log_request("GET", std::string(path), 101, started_);
            realtime::accept(*server_->rt, stream_.release_socket(), parser_->release());
            return;
        }
        stream_.expires_after(std::chrono::seconds(server_->config.read_timeout_seconds));
        if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
            bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->on_read_error(ec);
                              self->dispatch();
                          });
    }

    void on_read_error(beast::error_code ec) {
        if (ec == bhttp::error::body_limit) {
            return send_error(413, "The request body is larger than " +
                                       std::to_string(server_->config.max_body_bytes >> 20) + " MiB");
        }
        if (ec == bhttp::error::header_limit) return send_error(431, "The request headers are too large");
        if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
            ec == net::error::connection_reset || ec == net::error::operation_aborted) {
            return close();
        }
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
            return send_error(400, "Malformed HTTP request");
        }
        close();
    }

    void send_error(int status, const std::string& message) {
        if (started_ == std::chrono::steady_clock::time_point{}) started_ = std::chrono::steady_clock::now();
        ++server_->in_flight;
        keep_alive_ = false;
        linger_ = true;
        method_ = "-";
        path_ = "-";
        auto res = Response::json(status, {{"code", std::to_string(status)}, {"message", message}});
        res.set("Access-Control-Allow-Origin", "*");
        write(std::move(res));
    }

    void dispatch() {
        auto msg = parser_->release();
        Request req;
        req.method = std::string(msg.method_string());
        std::string_view target(msg.target().data(), msg.target().size());
        auto q = target.find('?');
        req.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
        for (const auto& f : msg) {
            std::string name(f.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            req.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        req.body = std::move(msg.body());
        req.remote_address = remote_;
        keep_alive_ = msg.keep_alive() && !server_->stopping;
        served_ = true;
        head_ = req.method == "HEAD";
        method_ = req.method;
        path_ = req.path;
        ++server_->in_flight;

        Handler& handler = server_->handler;
        if (start(req)) return;
        if (handler.blocking(req)) {
            net::thread_pool* own = handler.own_pool(req);
            net::post(own ? *own : server_->workers, [self = shared_from_this(), req = std::move(req)]() mutable {
                Response res = self->call(req);
                net::post(self->stream_.get_executor(),
                          [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
            });
        } else {
            write(call(req));
        }
    }

    // The handler's way without blocking, when it has one for this request.
    bool start(const Request& req) {
        std::function<void(Response)> reply = [self = shared_from_this()](Response res) {
            net::dispatch(self->stream_.get_executor(),
                          [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
        };
        try {
            return server_->handler.start(req, net::query(stream_.get_executor(), net::execution::context), reply);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
            write(Response::json(500, {{"code", "500"}, {"message", "Internal server error"}}));
            return true;
        }
    }

    Response call(const Request& req) {
        try {
            return server_->handler.handle(req);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
            return Response::json(500, {{"code", "500"}, {"message", "Internal server error"}});
        }
    }

    template <class Body>
    void fill(bhttp::response<Body>& msg, const Response& res) {
        msg.result(static_cast<unsigned>(res.status));
        msg.version(11);
        for (const auto& [k, v] : res.headers) msg.set(k, v);
        msg.keep_alive(keep_alive_);
    }

    template <class Body>
    void send(std::shared_ptr<bhttp::response<Body>> msg, std::shared_ptr<const std::string> hold) {
        bhttp::async_write(stream_, *msg,
                           [self = shared_from_this(), msg, hold](beast::error_code ec, std::size_t) {
                               --self->server_->in_flight;
                               if (!ec && self->linger_) return self->linger();
                               if (ec || !self->keep_alive_) return self->close();
                               self->read();
                           });
    }

    void write(Response res) {
        for (const auto& [k, v] : res.headers) {
            if (!header_text_safe(k) || !header_text_safe(v)) {
                std::fprintf(stderr, "error: %s %s: refused to send header %s holding CR, LF or NUL\n",
                             method_.c_str(), path_.c_str(), header_text_safe(k) ? k.c_str() : "(name)");
                res = Response::json(500, {{"code", "500"}, {"message", "Internal server error"}});
                break;
            }
        }
        log_request(method_, path_, res.status, started_);
        stream_.expires_after(std::chrono::seconds(server_->config.read_timeout_seconds));
        bool no_body = res.status == 204 || res.status == 304 || res.status < 200;
        if (head_ || no_body) {
            auto msg = std::make_shared<bhttp::response<bhttp::empty_body>>();
            fill(*msg, res);
            if (!no_body) {
                size_t size = res.shared_body ? res.shared_body->size() : res.body.size();
                if (!res.file_path.empty()) {
                    beast::error_code ec;
                    beast::file f;
                    f.open(res.file_path.c_str(), beast::file_mode::scan, ec);
                    size = ec ? 0 : f.size(ec);
                }
                msg->content_length(size);
            }
            return send(std::move(msg), nullptr);
        }
        if (res.shared_body) {
            auto msg = std::make_shared<bhttp::response<bhttp::span_body<const char>>>();
            fill(*msg, res);
            msg->body() = beast::span<const char>(res.shared_body->data(), res.shared_body->size());
            msg->prepare_payload();
            return send(std::move(msg), res.shared_body);
        }
        if (!res.file_path.empty()) {
            auto msg = std::make_shared<bhttp::response<bhttp::file_body>>();
            fill(*msg, res);
            beast::error_code ec;
            msg->body().open(res.file_path.c_str(), beast::file_mode::scan, ec);
            if (!ec) {
                msg->prepare_payload();
                return send(std::move(msg), nullptr);
            }
            res = Response::json(404, {{"message", "Not found"}});
        }
        auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
        fill(*msg, res);
        msg->body() = std::move(res.body);
        msg->prepare_payload();
        send(std::move(msg), nullptr);
    }

    // After refusing a request whose body is still arriving: stop sending, read and drop
    // what the client still sends for a while, then close. Closing at once would reset
    // the connection and the client might never see the answer.
    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(std::chrono::seconds(5));
        drain_ = std::make_shared<std::array<char, 65536>>();
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > (64u << 20)) return self->close();
            self->drain();
        });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::shared_ptr<Server::Impl> server_;
    std::shared_ptr<Slot> slot_;
    std::string remote_;
    std::string address_;  // the key of the per-address cap
    bool served_ = false;  // a request was read on this connection
    std::string method_, path_;
    bool keep_alive_ = true;
    bool head_ = false;
    bool linger_ = false;
    std::shared_ptr<std::array<char, 65536>> drain_;
    size_t drained_ = 0;
    std::chrono::steady_clock::time_point started_{};
    bool waiting_ = false;  // on the strand: waiting for a head, and so closed when evicted
};

void do_accept(const std::shared_ptr<Server::Impl>& impl) {
    net::io_context& ctx = impl->contexts.empty() ? impl->io : *impl->contexts[impl->next_context++ % impl->contexts.size()];
    impl->acceptor.async_accept(net::make_strand(ctx), [impl](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !impl->acceptor.is_open()) return;
        if (!ec) {
            beast::error_code ignored;
            auto endpoint = socket.remote_endpoint(ignored);
            std::string remote = ignored ? std::string() : endpoint.address().to_string();
            std::string address = auth::address_key(remote);
            if (auto slot = Slot::take(impl, address)) {
                socket.set_option(tcp::no_delay(true), ignored);  // answers leave at once
                std::make_shared<Session>(std::move(socket), impl, std::move(slot), std::move(remote), std::move(address))
                    ->run();
            } else {
                socket.close(ignored);  // over a limit: refuse rather than queue
            }
        }
        do_accept(impl);
    });
}

}  // namespace

Server::Server(net::io_context& io, net::thread_pool& workers, const Config& config, Handler& handler,
               realtime::RealtimeContext* realtime)
    : impl_(std::make_shared<Impl>(io, workers, config, handler, realtime)) {}

Server::~Server() = default;

void Server::start() {
    beast::error_code ec;
    auto address = net::ip::make_address(impl_->config.listen_host, ec);
    if (ec) throw std::runtime_error("cannot listen on " + impl_->config.listen_host + ": not an IP address");
    tcp::endpoint endpoint(address, impl_->config.listen_port);
    auto& a = impl_->acceptor;
    a.open(endpoint.protocol(), ec);
    // Child processes (the database) must not inherit the listening socket.
    if (!ec) fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on " + impl_->config.listen_host + ":" +
                                 std::to_string(impl_->config.listen_port) + ": " + ec.message());
    }
    do_accept(impl_);
}

uint16_t Server::port() const {
    beast::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void Server::stop_accepting() {
    impl_->stopping = true;
    net::dispatch(impl_->acceptor.get_executor(), [impl = impl_] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
}

void Server::set_session_contexts(std::vector<net::io_context*> contexts) { impl_->contexts = std::move(contexts); }

void Server::set_realtime(realtime::RealtimeContext* realtime) { impl_->rt = realtime; }

size_t Server::in_flight() const { return impl_->in_flight; }

}  // namespace korvana::http
