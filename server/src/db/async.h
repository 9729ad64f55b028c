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
    // requests need them.
    AsyncPool(boost::asio::io_context& io, std::string conninfo, size_t size, boost::asio::thread_pool& opener);
    ~AsyncPool();
    AsyncPool(const AsyncPool&) = delete;
    AsyncPool& operator=(const AsyncPool&) = delete;

    // As run_as(); `done` runs on the io_context once the transaction has ended.
    void run_as(Claims claims, std::string sql, Params params, Done done);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvana::db
