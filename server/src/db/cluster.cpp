/*
 * Runs a private PostgreSQL server as a child process on a data folder. start() creates the
 * cluster there if none exists, clears what an earlier run left behind, launches postgres on a
 * Unix socket and returns once it answers; stop(), which the destructor also calls, shuts it down
 * and reaps it. The two share pid_, which must be positive only while there is a child to signal.
 * When running as root, the folders are handed to the postgres user and the children switch to it,
 * because PostgreSQL refuses to run as root.
 */
#include "db/cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace korvana::db {
namespace {

const char* pg_bin_dir() {
    const char* env = std::getenv("KORVANA_PG_BIN");
    return env && *env ? env : "/usr/lib/postgresql/15/bin";
}

// Filled by position as {drop, uid, gid}; while drop is false the ids are ignored.
struct Credentials {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Forks and execs argv with a clean environment, output appended to log_fd, optionally as
// another user. Only async-signal-safe calls happen between fork and exec.
pid_t spawn(const std::vector<std::string>& args, const Credentials& cred, int log_fd,
            bool die_with_parent) {
    // Built before the fork, since the child must not allocate: another thread may have held the
    // allocator's lock when it was copied. The pointers borrow from args, which must outlive the
    // exec.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child sees these three variables alone, so settings given as KORVANA_* variables do not
    // reach it.
    static char env_path[] = "PATH=/usr/bin:/bin";
    static char env_lang[] = "LANG=C.UTF-8";
    static char env_lc[] = "LC_ALL=C.UTF-8";
    char* envp[] = {env_path, env_lang, env_lc, nullptr};
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (log_fd >= 0) {
            // dup2 copies lack the close-on-exec flag, so output stays open across the exec while
            // log_fd itself closes.
            dup2(log_fd, 1);
            dup2(log_fd, 2);
        }
        if (cred.drop) {
            // The order matters: once setuid has given up root, the groups could no longer be
            // changed.
            if (setgroups(0, nullptr) != 0 || setgid(cred.gid) != 0 || setuid(cred.uid) != 0) _exit(126);
        }
        if (die_with_parent) {
            // After setuid: changing credentials clears the death signal.
            prctl(PR_SET_PDEATHSIG, SIGINT);
            // A parent that died before prctl took effect sends no signal, but the child then has
            // a new parent. The signal follows the thread that forked, so that thread must live as
            // long as the child should.
            if (getppid() != parent) _exit(1);
        }
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    return pid;
}

std::string tail_of(const std::string& path, size_t max_lines = 12) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (lines.size() > max_lines) lines.erase(lines.begin());
    }
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out;
}

// Safe to repeat on an existing folder. Only the last folder of the path changes owner and mode,
// not parents created along the way.
void make_owned_dir(const std::string& path, bool as_root, uid_t uid, gid_t gid) {
    fs::create_directories(path);
    if (as_root && chown(path.c_str(), uid, gid) != 0) {
        throw std::runtime_error("cannot hand " + path + " to the postgres user: " + std::strerror(errno));
    }
    if (chmod(path.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot set the mode of " + path + ": " + std::strerror(errno));
    }
}

// Signal 0 only probes. EPERM means the process exists under another user; the pid > 0 test
// matters because kill() takes 0 and negative values as process groups.
bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// An unreadable or missing file gives an empty string, which clear_stale_server() takes as "no pid
// file".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

EmbeddedCluster::EmbeddedCluster(std::string data_dir, std::vector<std::string> options)
    : data_dir_(std::move(data_dir)),
      pgdata_(data_dir_ + "/pgdata"),
      run_dir_(data_dir_ + "/run"),
      log_path_(data_dir_ + "/postgres.log"),
      options_(std::move(options)) {
    as_root_ = geteuid() == 0;
    if (as_root_) {
        // getpwnam returns shared static storage, so the ids are copied out at once.
        struct passwd* pw = getpwnam("postgres");
        if (!pw) throw std::runtime_error("running as root needs the postgres user (install postgresql-15)");
        pg_uid_ = pw->pw_uid;
        pg_gid_ = pw->pw_gid;
    }
}

EmbeddedCluster::~EmbeddedCluster() { stop(); }

void EmbeddedCluster::check_reachable_by_owner() const {
    if (!as_root_) return;
    // Every folder above the cluster must let the postgres user pass.
    for (fs::path p = fs::path(data_dir_); !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (stat(p.c_str(), &st) != 0) break;
        bool passes = (st.st_mode & S_IXOTH) || (st.st_uid == pg_uid_ && (st.st_mode & S_IXUSR)) ||
                      (st.st_gid == pg_gid_ && (st.st_mode & S_IXGRP));
        if (!passes) {
            throw std::runtime_error("the postgres user cannot reach the data folder " + data_dir_ +
                                     ": " + p.string() + " is closed to it (chmod o+x " +
                                     p.string() + ", or choose another --data-dir)");
        }
        // The root is its own parent, so without this the loop would never end.
        if (p == p.root_path()) break;
    }
}

void EmbeddedCluster::init_cluster() {
    // Built under another name and renamed last, so an interrupted run never leaves a half-made
    // pgdata_ that start() would take for a finished one.
    std::string tmp = pgdata_ + ".new";
    fs::remove_all(tmp);  // left over by an initialisation that was interrupted
    make_owned_dir(tmp, as_root_, pg_uid_, pg_gid_);
    int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string initdb = std::string(pg_bin_dir()) + "/initdb";
    pid_t pid = spawn({initdb, "-D", tmp, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                       "--locale=C.UTF-8", "--no-sync", "--no-instructions"},
                      {as_root_, pg_uid_, pg_gid_}, log_fd, true);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (log_fd >= 0) close(log_fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("initdb failed (is postgresql-15 installed?); from " + log_path_ + ":" +
                                 tail_of(log_path_));
    }
    // initdb ran with --no-sync, so its files are flushed here, before the rename makes them count
    // as a cluster.
    sync();
    fs::rename(tmp, pgdata_);
    created_ = true;
}

void EmbeddedCluster::clear_stale_server() {
    // A server killed without stopping its cluster leaves postmaster.pid behind, and possibly
    // the cluster itself still shutting down (it gets SIGINT when we die). The caller holds
    // the data folder's lock, so no other korvana-server uses this cluster; a PostgreSQL
    // still running on it was not started by this process and is never signalled: we wait
    // for it to finish, or give up with a message.
    std::string pid_file = pgdata_ + "/postmaster.pid";
    std::string content = read_file(pid_file);
    if (content.empty()) return;
    // The pid is the file's first line; atol stops at the line break.
    pid_t old = static_cast<pid_t>(std::atol(content.c_str()));
    std::string comm = old > 0 ? read_file("/proc/" + std::to_string(old) + "/comm") : "";
    // The pid may since have gone to another program: if 812 is now a shell, comm does not start
    // with "postgres" and the file is simply removed.
    if (old > 0 && process_alive(old) && comm.rfind("postgres", 0) == 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (process_alive(old) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (process_alive(old)) {
            throw std::runtime_error("a PostgreSQL server (pid " + std::to_string(old) + ") that this server did not start runs on " +
                                     pgdata_ + ": stop it first, or choose another --data-dir");
        }
    } else {
        fs::remove(pid_file);
    }
    std::error_code ec;
    fs::remove(run_dir_ + "/.s.PGSQL.5432.lock", ec);
    fs::remove(run_dir_ + "/.s.PGSQL.5432", ec);
}

void EmbeddedCluster::start() {
    // Socket paths are limited to 108 bytes on Linux. The suffix takes 18, so a data folder path
    // of 82 characters passes and one of 83 is refused.
    if (data_dir_.size() + std::strlen("/run/.s.PGSQL.5432") > 100) {
        throw std::runtime_error("the data folder path is too long for the database socket (" +
                                 data_dir_ + "): choose a shorter --data-dir");
    }
    fs::create_directories(data_dir_);
    check_reachable_by_owner();
    if (!fs::exists(pgdata_ + "/PG_VERSION")) init_cluster();
    make_owned_dir(run_dir_, as_root_, pg_uid_, pg_gid_);
    clear_stale_server();

    std::vector<std::string> args = {std::string(pg_bin_dir()) + "/postgres", "-D", pgdata_,
                                     "-k", run_dir_, "-c", "listen_addresses=",
                                     "-c", "unix_socket_permissions=0700"};
    // Added last, because PostgreSQL lets a later -c override an earlier one for the same setting.
    for (const auto& o : options_) {
        args.push_back("-c");
        args.push_back(o);
    }
    int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = spawn(args, {as_root_, pg_uid_, pg_gid_}, log_fd, true);
    if (log_fd >= 0) close(log_fd);

    std::string conninfo = "host='" + run_dir_ + "' dbname=postgres user=postgres connect_timeout=5";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
        if (PQping(conninfo.c_str()) == PQPING_OK) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped; keeping its pid would let stop() signal an unrelated
            // process that received the number.
            pid_ = -1;
            throw std::runtime_error("PostgreSQL did not start; from " + log_path_ + ":" + tail_of(log_path_));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("PostgreSQL did not accept connections within 120 s; see " + log_path_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void EmbeddedCluster::stop() {
    if (pid_ <= 0) return;
    // SIGINT asks for a fast shutdown: open transactions are rolled back and clients disconnected
    // instead of waited for.
    kill(pid_, SIGINT);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // A result of 0 means still running; an error other than EINTR means there is no such
        // child left to wait for.
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGQUIT);  // immediate shutdown; the next start recovers
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

}  // namespace korvana::db
