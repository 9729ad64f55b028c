// The private PostgreSQL cluster in the data folder: <data>/pgdata, reachable only through
// the Unix socket in <data>/run. Started as the `postgres` user when the server runs as
// root (PostgreSQL refuses root), as the current user otherwise.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace korvana::db {

class EmbeddedCluster {
public:
    // data_dir must be absolute; options are extra "name=value" server settings.
    EmbeddedCluster(std::string data_dir, std::vector<std::string> options);
    ~EmbeddedCluster();
    EmbeddedCluster(const EmbeddedCluster&) = delete;
    EmbeddedCluster& operator=(const EmbeddedCluster&) = delete;

    // Creates the cluster on first use, recovers from a previous crash (stale pid file; a
    // server left by a crashed one is waited for, never signalled), starts it and waits
    // until it accepts connections. The caller must hold the data folder's lock. Throws
    // std::runtime_error with a message for the operator.
    void start();
    // Fast shutdown; waits for the server to exit. Safe to call twice.
    void stop();

    bool created() const { return created_; }

private:
    void check_reachable_by_owner() const;
    void init_cluster();
    void clear_stale_server();

    std::string data_dir_, pgdata_, run_dir_, log_path_;
    std::vector<std::string> options_;
    bool as_root_ = false;
    uid_t pg_uid_ = 0;
    gid_t pg_gid_ = 0;
    pid_t pid_ = -1;
    bool created_ = false;
};

}  // namespace korvana::db
