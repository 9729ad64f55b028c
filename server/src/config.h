// Settings of korvana-server: every flag has a KORVANA_* environment variable of the same
// name (e.g. --data-dir / KORVANA_DATA_DIR); a flag given on the command line wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvana {

enum class PasswordHashing { fast, interactive };

struct RateLimitSettings {
    bool enabled = true;
    // Attempts allowed per window, per key (client address or e-mail address).
    int sign_in_per_address = 30;
    // Failed sign-ins per (client address, e-mail) before each further try must wait
    // 1, 2, 4, ... seconds after the last (at most 15 minutes).
    int sign_in_free_failures = 5;
    int sign_up_per_address = 30;
    int recover_per_address = 30;
    int recover_per_email = 1;  // one recovery mail per address per window_email_seconds
    int window_seconds = 300;
    int window_email_seconds = 60;
    int password_changes_per_user = 5;  // per window_seconds
    // Refused calls of one procedure from one client address (a wrong pilot code, say)
    // per refused_calls_window_seconds; further calls of it from there get 429.
    int refused_calls_per_address = 20;  // and as many per account
    int refused_calls_window_seconds = 900;
};

struct Config {
    std::string listen_host = "127.0.0.1";
    uint16_t listen_port = 8080;
    std::string data_dir = "var";
    std::string web_dir;        // default: <source>/web
    std::string database_url;   // empty: the embedded cluster in <data_dir>
    std::string public_url;     // default: http://<listen>
    bool public_url_derived = false;  // public_url came from --listen, not from a setting
    std::string jwt_secret;     // empty: generated once in <data_dir>/jwt-secret
    std::string publishable_key;  // empty: generated once in <data_dir>/publishable-key
    bool require_email_confirmation = false;
    std::string smtp_url;       // empty: mails are written under <data_dir>/mail
    std::string mail_from = "Korvana <no-reply@korvana.local>";
    std::string config_js;      // a file served as /config.js instead of the generated one
    std::vector<std::string> allowed_redirects;  // origins accepted in redirect_to
    int access_token_ttl = 3600;                 // seconds
    int refresh_reuse_interval = 10;             // seconds a rotated refresh token stays usable
    int session_lifetime = 30 * 86400;           // seconds a session lasts at most from sign-in
    int session_idle_timeout = 14 * 86400;       // seconds a session lasts unrefreshed
    std::vector<std::string> trusted_proxies;    // addresses or networks whose X-Forwarded-For is believed
    int hash_threads = 0;                        // password hashing threads; 0: one per core
    int link_ttl = 3600;                         // seconds a mailed link stays valid
    PasswordHashing password_hashing = PasswordHashing::interactive;
    RateLimitSettings rate_limits;
    std::vector<std::string> postgres_options;  // extra "name=value" settings for the cluster
    std::string migrations_dir;                 // default: <source>/db/migrations
    std::string platform_sql_dir;               // default: <source>/server/sql
    int io_threads = 2;
    int worker_threads = 8;     // database and password hashing work
    int db_pool_size = 8;
    size_t max_body_bytes = 16u << 20;
    size_t max_header_bytes = 16u << 10;
    int read_timeout_seconds = 30;
    int idle_timeout_seconds = 75;
    int header_timeout_seconds = 10;  // from a request's first byte to the end of its head
    int max_connections = 1000;               // HTTP connections; WebSockets have caps of their own
    int max_connections_per_address = 256;
    int max_websockets = 1000;                // realtime WebSockets open at once
    int max_websockets_per_address = 64;
    int max_websockets_per_user = 16;         // sockets holding a channel of one account
    int db_connections_per_user = 0;          // REST connections one caller may hold busy on each
                                              // I/O thread's pool; 0: half of that pool
    int websocket_idle_timeout_seconds = 60;  // silence before a ping, and after it a close
    int websocket_join_timeout_seconds = 30;  // a socket without any channel is closed then
    int realtime_channels_per_user = 256;
    int realtime_channels_per_address = 512;
    int realtime_queue_size = 10000;  // changes of distinct rows waiting for delivery
    int statement_timeout_ms = 15000;  // for the statements of API requests

    // The origin (scheme://host[:port]) of public_url.
    std::string public_origin() const;
};

// Result of reading the command line: a config, or a message to print and an exit code.
struct ConfigResult {
    std::optional<Config> config;
    std::string message;
    int exit_code = 0;
};

// Reads flags (argv) over KORVANA_* variables (env, "NAME=value" entries) over defaults.
ConfigResult parse_config(const std::vector<std::string>& args, const std::vector<std::string>& env);

std::string help_text();

}  // namespace korvana
