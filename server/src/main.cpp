// korvana-server: publishes web/, serves /auth/v1, /rest/v1 and /realtime/v1 on a private
// PostgreSQL cluster in the data folder (or on --database-url).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "app.h"
#include "auth/apikey.h"
#include "db/async.h"
#include "db/cluster.h"
#include "db/schema.h"
#include "mail/mailer.h"
#include "realtime/realtime.h"
#include "util/crypto.h"
#include "util/folder_lock.h"

// Brings the server process up, keeps it running and takes it down again. main turns the arguments
// and environment into a Config, and run completes that Config while it builds the parts in order
// of need: data folder and secrets, listener, database and schema, services, app. The listener is
// bound before the app exists, so requests reach the app through a pointer that is filled in
// later, before the I/O loops start. SIGINT or SIGTERM starts a drain that stops the main loop,
// after which run ends the threads, the workers, realtime and the cluster in that order.
extern char** environ;

namespace fs = std::filesystem;
using namespace korvana;

namespace {

// Runs an io_context until it stops: an exception that escapes a handler is logged and the
// loop goes on, so one connection's fault never ends the process.
void run_io(boost::asio::io_context& io) {
    while (true) {
        try {
            // After an exception, run() may be called again without restart(). A normal return
            // means the context was stopped or has no work left, so the loop ends.
            io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: unhandled in a connection handler: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "error: unhandled in a connection handler\n");
        }
    }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A secret kept in the data folder (mode 0600): read it, or create it once.
std::string read_or_create(const std::string& path, const std::function<std::string()>& make) {
    // O_EXCL makes creation and the existence check one step: an existing secret is not
    // overwritten, and a new file has its narrow mode from the start.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string value = make();
        std::string line = value + "\n";
        bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // fsync stands first in the expression so that it runs even after a short write; either
        // failure makes ok false.
        ok = fsync(fd) == 0 && ok;
        close(fd);
        if (!ok) throw std::runtime_error("cannot write " + path);
        return value;
    }
    if (errno != EEXIST) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    // The mode given to open applies only to a new file, so an existing one is narrowed here.
    chmod(path.c_str(), 0600);
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    if (value.empty()) throw std::runtime_error(path + " is empty: remove it to have a new one made");
    return value;
}

// config is this function's own copy, completed step by step. The mailer keeps a reference to it,
// so it has to stay in place until run returns.
int run(Config config) {
    auto started = std::chrono::steady_clock::now();
    // An absolute path no longer depends on the working directory. For example /srv/x/../data/
    // becomes /srv/data/, and the loop below drops the last slash but keeps a lone "/".
    config.data_dir = fs::absolute(config.data_dir).lexically_normal().string();
    while (config.data_dir.size() > 1 && config.data_dir.back() == '/') config.data_dir.pop_back();
    fs::create_directories(config.data_dir);
    // As root the postgres user must pass through the data folder, but not read it.
    chmod(config.data_dir.c_str(), geteuid() == 0 ? 0711 : 0700);
    // One server per data folder, for as long as this one runs.
    util::FolderLock data_lock(config.data_dir);

    // A secret given in the configuration wins, and the file is then neither read nor created.
    if (config.jwt_secret.empty()) {
        config.jwt_secret = read_or_create(config.data_dir + "/jwt-secret",
                                           [] { return crypto::hex(crypto::random_bytes(32)); });
    }
    if (config.publishable_key.empty()) {
        config.publishable_key = read_or_create(config.data_dir + "/publishable-key", apikey::generate);
    }

    // One io_context per I/O thread: connections are spread over them and each is served
    // by one thread, without locking between threads.
    boost::asio::io_context io(1);
    // Held by pointer because an io_context cannot be moved; the raw pointers in session_contexts
    // stay valid while this vector grows.
    std::vector<std::unique_ptr<boost::asio::io_context>> extra_io;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> extra_work;
    std::vector<boost::asio::io_context*> session_contexts = {&io};
    // Starts at 1 because io is the first context: io_threads = 4 makes three extra ones.
    for (int i = 1; i < config.io_threads; ++i) {
        extra_io.push_back(std::make_unique<boost::asio::io_context>(1));
        // Without a work guard, run() on an extra context would return at once, before its first
        // connection.
        extra_work.push_back(boost::asio::make_work_guard(*extra_io.back()));
        session_contexts.push_back(extra_io.back().get());
    }
    boost::asio::thread_pool workers(static_cast<size_t>(config.worker_threads));
    // The listener's port is known only after binding when --listen asks for port 0.
    std::unique_ptr<realtime::RealtimeContext> realtime_ctx;
    // These stay empty until the database is up. They are declared ahead of the server so that
    // they are destroyed after it.
    std::unique_ptr<site::Site> site;
    std::unique_ptr<App> app;
    // The server wants its handler at construction, but the app can only be built later. The
    // double pointer is read on each call, so setting app_ptr is enough to connect the two; it
    // must be set before the contexts run.
    struct Forward : http::Handler {
        App** app;
        bool blocking(const http::Request& r) const override { return (*app)->blocking(r); }
        boost::asio::thread_pool* own_pool(const http::Request& r) const override { return (*app)->own_pool(r); }
        http::Response handle(const http::Request& r) override { return (*app)->handle(r); }
        bool start(const http::Request& r, boost::asio::execution_context& c,
                   std::function<void(http::Response)>& reply) override {
            return (*app)->start(r, c, reply);
        }
    } forward;
    App* app_ptr = nullptr;
    forward.app = &app_ptr;
    http::Server server(io, workers, config, forward, nullptr);
    server.set_session_contexts(session_contexts);

    // Binding comes this early because the real port goes into public_url, which is handed to
    // site::config_js below.
    server.start();
    if (config.listen_port == 0) {
        config.listen_port = server.port();
        if (config.public_url_derived) {
            auto reparsed = parse_config({"--listen", config.listen_host + ":" + std::to_string(config.listen_port)}, {});
            config.public_url = reparsed.config->public_url;
        }
    }
    std::optional<db::EmbeddedCluster> cluster;
    if (config.database_url.empty()) {
        auto t = std::chrono::steady_clock::now();
        cluster.emplace(config.data_dir, config.postgres_options);
        cluster->start();
        std::fprintf(stderr, "database: %s private cluster in %s/pgdata in %.2f s\n",
                     cluster->created() ? "created and started" : "started", config.data_dir.c_str(),
                     seconds_since(t));
    }

    {
        // The schema is installed before the request pool opens, over an admin connection that
        // lives only in this block.
        auto admin = db::Connection::open(db::admin_conninfo(config));
        auto report = db::install_schema(admin, config.platform_sql_dir, config.migrations_dir);
        for (const auto& name : report.applied) std::fprintf(stderr, "database: applied migration %s\n", name.c_str());
    }

    db::Pool pool(db::request_conninfo(config), static_cast<size_t>(config.db_pool_size));
    { auto probe = pool.acquire(); }  // fail now, not on the first request

    mail::Mailer mailer(config);
    auth::Service auth(config, pool, mailer);
    rest::Service rest(config, pool);

    site = std::make_unique<site::Site>(config.web_dir, config.config_js,
                                        site::config_js(config.public_url, config.publishable_key));
    // REST requests run on connections of their I/O thread's own pool, as many in all as the
    // blocking pool (at least two per thread); one caller holds at most its share of each.
    std::vector<std::unique_ptr<db::AsyncPool>> async_pools;
    App::AsyncPools pools_by_context;
    // With db_pool_size 20 and 4 contexts each gets 5; with 4 and 4 the minimum of 2 applies, 8 in
    // all.
    const size_t per_thread = std::max<size_t>(2, static_cast<size_t>(config.db_pool_size) / session_contexts.size());
    for (auto* ctx : session_contexts) {
        async_pools.push_back(std::make_unique<db::AsyncPool>(*ctx, db::request_conninfo(config), per_thread, workers,
                                                              static_cast<size_t>(config.db_connections_per_user)));
        pools_by_context[ctx] = async_pools.back().get();
    }
    app = std::make_unique<App>(config, auth, rest, *site, workers, std::move(pools_by_context));
    app_ptr = app.get();
    realtime_ctx = realtime::make_realtime_context(io, config);
    server.set_realtime(realtime_ctx.get());

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    boost::asio::steady_timer drain(io);
    auto drain_deadline = std::chrono::steady_clock::now();
    // The function captures itself by reference to start the next poll, which works because run
    // blocks below while the timer can fire.
    std::function<void()> wait_drained = [&] {
        if (server.in_flight() == 0 || std::chrono::steady_clock::now() > drain_deadline) {
            io.stop();
            return;
        }
        drain.expires_after(std::chrono::milliseconds(10));
        drain.async_wait([&](boost::system::error_code) { wait_drained(); });
    };
    // Armed once, so a second signal does not cut the drain short. This handler and the timer both
    // run on io's single thread, so drain_deadline needs no lock.
    signals.async_wait([&](boost::system::error_code ec, int sig) {
        if (ec) return;
        std::fprintf(stderr, "received %s: finishing requests in flight, then stopping\n",
                     sig == SIGINT ? "SIGINT" : "SIGTERM");
        server.stop_accepting();
        drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        wait_drained();
    });

    std::printf("Korvana is running at %s/ (ready in %.2f s); stop it with Ctrl+C\n", config.public_url.c_str(),
                seconds_since(started));
    // stdout is fully buffered when it is not a terminal, so without the flush the ready line
    // could stay unseen.
    std::fflush(stdout);

    std::vector<std::thread> threads;
    for (auto& ctx : extra_io) threads.emplace_back([&ctx] { run_io(*ctx); });
    run_io(io);
    // The work guards keep these contexts running, so join would wait forever without stop().
    for (auto& ctx : extra_io) ctx->stop();
    for (auto& t : threads) t.join();
    // Jobs already handed to the workers finish here, before realtime and the database they may
    // use go away.
    workers.join();
    realtime_ctx.reset();
    if (cluster) cluster->stop();
    std::fprintf(stderr, "stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    auto parsed = parse_config(args, env);
    // No config with exit code 0 is a normal end, so its message goes to stdout rather than
    // stderr.
    if (!parsed.config) {
        (parsed.exit_code == 0 ? std::cout : std::cerr) << parsed.message;
        return parsed.exit_code;
    }
    try {
        return run(*parsed.config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvana-server: %s\n", e.what());
        return 1;
    }
}
