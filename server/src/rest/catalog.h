// What /rest/v1 may name: the tables, views and functions of schema public, read from the
// database's catalogue and reloaded when a request names something it has not seen.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/pg.h"

namespace korvana::rest {

struct Table {
    std::vector<std::string> columns;  // in table order
    std::map<std::string, std::string> types;  // column -> SQL type text
    std::vector<std::string> primary_key;
    bool has(const std::string& column) const { return types.count(column) != 0; }
};

struct FunctionArg {
    std::string name;
    std::string type;  // SQL type text, e.g. "integer", "text[]"
};

struct Function {
    std::vector<FunctionArg> args;  // input arguments in order
    int defaults = 0;               // the last `defaults` args have defaults
    bool returns_set = false;
    bool returns_void = false;
};

struct Snapshot {
    std::map<std::string, Table> tables;
    std::multimap<std::string, Function> functions;
    std::chrono::steady_clock::time_point loaded_at;
};

Snapshot load_snapshot(db::Connection& conn);

class Catalog {
public:
    explicit Catalog(db::Pool& pool) : pool_(pool) {}
    std::shared_ptr<const Snapshot> current();
    // The snapshot if one has been loaded, else nullptr; never blocks on the database.
    std::shared_ptr<const Snapshot> loaded();
    // Reloads unless a load finished after `since` (so a burst of misses costs one load).
    std::shared_ptr<const Snapshot> refresh(std::chrono::steady_clock::time_point since);

private:
    db::Pool& pool_;
    std::mutex mutex_;       // guards snapshot_
    std::mutex load_mutex_;  // one load at a time
    std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace korvana::rest
