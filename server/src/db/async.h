// Requests' transactions on connections driven by an I/O thread, without blocking it: the
// transaction goes out in one write, and the thread serves other connections until the
// answer is there. One pool per io_context, used only from that context's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/pg.h"

namespace korvana::db {

class AsyncPool {
public:
    // The statement's result, or the error that ended the transaction.
    using Done = std::function<void(Result result, std::optional<Error> error)>;

    // Connections are opened on `opener` (opening blocks), at most `size` of them, as
    // requests need them. One caller holds at most `share` of them busy at a time (0: half,
    // at least one); its further requests wait while those of others are served, in turns.
    AsyncPool(boost::asio::io_context& io, std::string conninfo, size_t size, boost::asio::thread_pool& opener,
              size_t share = 0);
    ~AsyncPool();
    AsyncPool(const AsyncPool&) = delete;
    AsyncPool& operator=(const AsyncPool&) = delete;

    // As run_as(); `done` runs on the io_context once the transaction has ended. `caller`
    // names whose request it is (a user, or an anonymous client's address) for the share.
    void run_as(std::string caller, Claims claims, std::string sql, Params params, Done done);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvana::db
