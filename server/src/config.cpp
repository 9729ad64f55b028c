/*
 * Builds the server's settings in layers: defaults first, then environment variables, then
 * command-line flags, with the later layer taking precedence. One option table drives all of it,
 * supplying the flag names, the environment names derived from them, the help text and the
 * function that checks and stores each value. Those functions report a problem as text, and the
 * first problem ends parsing with a message and no settings. The public URL is worked out last,
 * because its fallback depends on the final listen address.
 */
#include "config.h"

#include "auth/client_address.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <sstream>

namespace korvana {
namespace {

// One row of the option table. apply receives the raw text from either source, so a check written
// there covers the flag and the environment variable alike. A null arg also tells parse_config not
// to take the following argument as the value.
struct Option {
    const char* name;   // flag without the leading dashes
    const char* arg;    // argument placeholder, nullptr for a switch
    const char* help;
    std::function<std::string(Config&, const std::string&)> apply;  // returns an error or ""
};

// Maps a flag to its variable, for example "io-threads" to KORVANA_IO_THREADS. Renaming a flag
// therefore renames its variable too.
std::string to_env_name(const std::string& flag) {
    std::string out = "KORVANA_";
    for (char c : flag) out += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    return out;
}

// Accepts a value only if the whole text is a number within min and max, both included. All three
// of out, min and max must have the same type T, or deduction fails at compile time.
template <typename T>
std::string parse_number(const std::string& v, T& out, T min, T max) {
    T value{};
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // The pointer test refuses trailing text: for "12x" from_chars reads 12 and stops at the x.
    // Empty text and values too large for T are reported through ec.
    if (ec != std::errc() || p != v.data() + v.size() || value < min || value > max) {
        return "expects a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    }
    // Assigned only after every check, so a refused value leaves the earlier setting untouched.
    out = value;
    return "";
}

std::string parse_bool(const std::string& v, bool& out) {
    // Empty text means on, because parse_config passes "" for a switch given without a value. An
    // environment variable that is set but empty therefore turns its option on as well. Spellings
    // are case-sensitive, so "On" is refused.
    if (v == "" || v == "1" || v == "true" || v == "on" || v == "yes") {
        out = true;
    } else if (v == "0" || v == "false" || v == "off" || v == "no") {
        out = false;
    } else {
        return "expects on or off";
    }
    return "";
}

// Empty items are dropped, so "a,,b" gives a and b. Blanks around an item are kept as part of it.
std::vector<std::string> split_list(const std::string& v) {
    std::vector<std::string> out;
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// The table is built on first use and then lives until the program ends, so pointers to its rows
// stay valid. Row order is also the order of the help text and the order in which environment
// variables are applied.
const std::vector<Option>& options() {
    static const std::vector<Option> list = {
        {"listen", "HOST:PORT", "address to serve on (default 127.0.0.1:8080)",
         [](Config& c, const std::string& v) -> std::string {
             // The last colon is the separator because an IPv6 host contains colons itself:
             // "[::1]:8080" splits into "[::1]" and "8080", and the brackets are then removed to
             // leave "::1".
             auto colon = v.rfind(':');
             if (colon == std::string::npos || colon == 0) return "expects HOST:PORT";
             std::string host = v.substr(0, colon);
             if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
                 host = host.substr(1, host.size() - 2);
             }
             // Parsed into a local first, so host and port are stored together or not at all. The
             // unsigned type makes from_chars refuse a minus sign, and 0 is an accepted port.
             uint16_t port = 0;
             if (!parse_number<uint16_t>(v.substr(colon + 1), port, 0, 65535).empty()) {
                 return "expects HOST:PORT";
             }
             c.listen_host = host;
             c.listen_port = port;
             return "";
         }},
        {"data-dir", "DIR", "data folder: database cluster, secrets, mails (default var)",
         [](Config& c, const std::string& v) { c.data_dir = v; return std::string(); }},
        {"web-dir", "DIR", "folder published at / (default: the repository's web/)",
         [](Config& c, const std::string& v) { c.web_dir = v; return std::string(); }},
        {"database-url", "URL", "use this PostgreSQL server instead of the embedded cluster",
         [](Config& c, const std::string& v) { c.database_url = v; return std::string(); }},
        {"public-url", "URL", "base URL of links in mails and of /config.js (default from --listen)",
         [](Config& c, const std::string& v) {
             // Trailing slashes are removed so that a path starting with a slash can be appended
             // without doubling it. A value that is empty or only slashes ends up empty, and
             // parse_config then derives the URL as if none had been given.
             c.public_url = v;
             while (!c.public_url.empty() && c.public_url.back() == '/') c.public_url.pop_back();
             return std::string();
         }},
        {"jwt-secret", "SECRET", "access token signing secret (default: generated in the data folder)",
         [](Config& c, const std::string& v) -> std::string {
             // The length is counted in bytes, and the secret itself is not repeated in the error
             // text.
             if (v.size() < 32) return "must be at least 32 characters";
             c.jwt_secret = v;
             return "";
         }},
        {"publishable-key", "KEY", "the project's publishable key (default: generated in the data folder)",
         [](Config& c, const std::string& v) -> std::string {
             if (v.empty()) return "must not be empty";
             c.publishable_key = v;
             return "";
         }},
        {"require-email-confirmation", nullptr, "sign-up sends a confirmation mail instead of a session",
         [](Config& c, const std::string& v) { return parse_bool(v, c.require_email_confirmation); }},
        {"smtp-url", "URL", "send mail through this SMTP server (smtp[s]://user:pass@host:port)",
         [](Config& c, const std::string& v) { c.smtp_url = v; return std::string(); }},
        {"mail-from", "ADDRESS", "sender of outgoing mails",
         [](Config& c, const std::string& v) { c.mail_from = v; return std::string(); }},
        {"config-js", "FILE", "serve this file as /config.js instead of the generated one",
         [](Config& c, const std::string& v) { c.config_js = v; return std::string(); }},
        {"allowed-redirect", "ORIGIN", "another origin accepted in redirect_to (repeatable, or a comma list)",
         [](Config& c, const std::string& v) {
             for (auto& o : split_list(v)) {
                 while (!o.empty() && o.back() == '/') o.pop_back();
                 c.allowed_redirects.push_back(o);
             }
             return std::string();
         }},
        {"access-token-ttl", "SECONDS", "lifetime of access tokens (default 3600)",
         [](Config& c, const std::string& v) { return parse_number(v, c.access_token_ttl, 1, 7 * 86400); }},
        {"refresh-reuse-interval", "SECONDS", "a rotated refresh token stays usable this long (default 10)",
         [](Config& c, const std::string& v) { return parse_number(v, c.refresh_reuse_interval, 0, 3600); }},
        {"session-lifetime", "SECONDS", "a session ends this long after sign-in (default 30 days)",
         [](Config& c, const std::string& v) { return parse_number(v, c.session_lifetime, 60, 3650 * 86400); }},
        {"session-idle-timeout", "SECONDS", "a session not refreshed for this long ends (default 14 days)",
         [](Config& c, const std::string& v) { return parse_number(v, c.session_idle_timeout, 60, 3650 * 86400); }},
        {"trusted-proxy", "ADDRESS[/BITS]",
         "reverse proxy whose X-Forwarded-For names the client (repeatable, or a comma list)",
         [](Config& c, const std::string& v) -> std::string {
             // The whole list is checked before any of it is stored, so one bad entry refuses all
             // entries given with it.
             auto entries = split_list(v);
             if (!auth::TrustedProxies::parse(entries)) return "expects IP addresses or networks (10.0.0.0/8)";
             c.trusted_proxies.insert(c.trusted_proxies.end(), entries.begin(), entries.end());
             return "";
         }},
        {"hash-threads", "N", "threads for password hashing, apart from the workers (default: one per core)",
         [](Config& c, const std::string& v) { return parse_number(v, c.hash_threads, 1, 256); }},
        {"password-hashing", "fast|interactive", "argon2id cost; fast is for tests only (default interactive)",
         [](Config& c, const std::string& v) -> std::string {
             if (v == "fast") {
                 c.password_hashing = PasswordHashing::fast;
             } else if (v == "interactive") {
                 c.password_hashing = PasswordHashing::interactive;
             } else {
                 return "expects fast or interactive";
             }
             return "";
         }},
        {"rate-limits", "on|off", "limit sign-in, sign-up and recovery attempts (default on)",
         [](Config& c, const std::string& v) { return parse_bool(v, c.rate_limits.enabled); }},
        {"rate-limit-sign-in", "N", "password sign-ins per address per window (default 30)",
         [](Config& c, const std::string& v) { return parse_number(v, c.rate_limits.sign_in_per_address, 1, 1000000); }},
        {"rate-limit-sign-in-email", "N",
         "failed sign-ins per address and e-mail before growing waits (default 5)",
         [](Config& c, const std::string& v) { return parse_number(v, c.rate_limits.sign_in_free_failures, 1, 1000000); }},
        {"rate-limit-password-change", "N", "password changes per user per window (default 5)",
         [](Config& c, const std::string& v) {
             return parse_number(v, c.rate_limits.password_changes_per_user, 1, 1000000);
         }},
        {"rate-limit-refused-calls", "N",
         "refused calls of one procedure per address, and per user, per 15 minutes (default 20)",
         [](Config& c, const std::string& v) {
             return parse_number(v, c.rate_limits.refused_calls_per_address, 1, 1000000);
         }},
        {"rate-limit-sign-up", "N", "sign-ups per address per window (default 30)",
         [](Config& c, const std::string& v) { return parse_number(v, c.rate_limits.sign_up_per_address, 1, 1000000); }},
        {"rate-limit-recover", "N", "recovery requests per address per window (default 30)",
         [](Config& c, const std::string& v) { return parse_number(v, c.rate_limits.recover_per_address, 1, 1000000); }},
        {"rate-limit-window", "SECONDS", "the rate limit window (default 300)",
         [](Config& c, const std::string& v) { return parse_number(v, c.rate_limits.window_seconds, 1, 86400); }},
        {"postgres-option", "NAME=VALUE", "extra setting of the embedded cluster (repeatable, or a comma list)",
         [](Config& c, const std::string& v) -> std::string {
             // A comma always ends a setting, so "a=1,b=2" gives two, while "a=1,2" is refused
             // because "2" has no equals sign. Only the presence of that sign is checked here, not
             // the setting's name or value.
             for (auto& o : split_list(v)) {
                 if (o.find('=') == std::string::npos) return "expects NAME=VALUE";
                 c.postgres_options.push_back(o);
             }
             return "";
         }},
        {"migrations-dir", "DIR", "folder of *.sql migrations (default: the repository's db/migrations)",
         [](Config& c, const std::string& v) { c.migrations_dir = v; return std::string(); }},
        {"platform-sql-dir", "DIR", "folder of platform.sql and realtime.sql (default: the repository's server/sql)",
         [](Config& c, const std::string& v) { c.platform_sql_dir = v; return std::string(); }},
        {"io-threads", "N", "threads serving connections (default 2)",
         [](Config& c, const std::string& v) { return parse_number(v, c.io_threads, 1, 64); }},
        {"worker-threads", "N", "threads for database work and password hashing (default 8)",
         [](Config& c, const std::string& v) { return parse_number(v, c.worker_threads, 1, 256); }},
        {"db-pool-size", "N", "database connections for blocking work, and as many for REST requests over the I/O threads (default 8)",
         [](Config& c, const std::string& v) { return parse_number(v, c.db_pool_size, 1, 256); }},
        {"db-connections-per-user", "N",
         "REST database connections one user (or anonymous address) may hold busy per I/O thread (default: half)",
         [](Config& c, const std::string& v) { return parse_number(v, c.db_connections_per_user, 1, 256); }},
        {"max-connections", "N", "open HTTP connections at most, WebSockets apart (default 1000)",
         [](Config& c, const std::string& v) { return parse_number(v, c.max_connections, 1, 1000000); }},
        {"max-connections-per-address", "N", "open HTTP connections per client address at most (default 256)",
         [](Config& c, const std::string& v) { return parse_number(v, c.max_connections_per_address, 1, 1000000); }},
        {"max-websockets", "N", "open realtime WebSockets at most (default 1000)",
         [](Config& c, const std::string& v) { return parse_number(v, c.max_websockets, 1, 1000000); }},
        {"max-websockets-per-address", "N", "open realtime WebSockets per client address at most (default 64)",
         [](Config& c, const std::string& v) { return parse_number(v, c.max_websockets_per_address, 1, 1000000); }},
        {"max-websockets-per-user", "N", "realtime WebSockets holding channels of one user at most (default 16)",
         [](Config& c, const std::string& v) { return parse_number(v, c.max_websockets_per_user, 1, 1000000); }},
        {"header-timeout", "SECONDS", "time to send a request's head once it has begun (default 10)",
         [](Config& c, const std::string& v) { return parse_number(v, c.header_timeout_seconds, 1, 3600); }},
        {"idle-timeout", "SECONDS", "an idle keep-alive connection is closed after this (default 75)",
         [](Config& c, const std::string& v) { return parse_number(v, c.idle_timeout_seconds, 1, 3600); }},
        {"websocket-idle-timeout", "SECONDS", "a silent realtime socket is pinged, then closed (default 60)",
         [](Config& c, const std::string& v) { return parse_number(v, c.websocket_idle_timeout_seconds, 2, 3600); }},
        {"websocket-join-timeout", "SECONDS", "a realtime socket without channels is closed after this (default 30)",
         [](Config& c, const std::string& v) { return parse_number(v, c.websocket_join_timeout_seconds, 1, 3600); }},
        {"realtime-channels-per-user", "N", "realtime channels one user may hold open (default 256)",
         [](Config& c, const std::string& v) { return parse_number(v, c.realtime_channels_per_user, 1, 1000000); }},
        {"realtime-channels-per-address", "N", "realtime channels per client address (default 512)",
         [](Config& c, const std::string& v) { return parse_number(v, c.realtime_channels_per_address, 1, 1000000); }},
        {"realtime-queue-size", "N", "changes waiting for delivery at most; more are reported lost (default 10000)",
         [](Config& c, const std::string& v) { return parse_number(v, c.realtime_queue_size, 1, 10000000); }},
        {"statement-timeout", "MILLISECONDS", "longest run of one API request's SQL (default 15000)",
         [](Config& c, const std::string& v) { return parse_number(v, c.statement_timeout_ms, 100, 3600000); }},
    };
    return list;
}

// Matches the full name only, so abbreviated flags are unknown. The returned pointer refers to the
// static table and must not be freed.
const Option* find_option(const std::string& name) {
    for (const auto& o : options()) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

}  // namespace

std::string Config::public_origin() const {
    auto scheme_end = public_url.find("://");
    if (scheme_end == std::string::npos) return public_url;
    auto path = public_url.find('/', scheme_end + 3);
    return path == std::string::npos ? public_url : public_url.substr(0, path);
}

std::string help_text() {
    std::ostringstream out;
    out << "Usage: korvana-server [options]\n\n"
           "Publishes the web folder and serves the backend API (/auth/v1, /rest/v1, /realtime/v1)\n"
           "on a private PostgreSQL cluster in the data folder, or on --database-url.\n"
           "Every option can also be set as an environment variable: --data-dir = KORVANA_DATA_DIR.\n\n";
    for (const auto& o : options()) {
        std::string flag = std::string("  --") + o.name + (o.arg ? std::string(" ") + o.arg : "");
        out << flag;
        // Pads the flag to column 36: "  --data-dir DIR" has 16 characters and gets 20 spaces. A
        // longer flag still gets one space, so it never runs into its description.
        out << std::string(flag.size() < 36 ? 36 - flag.size() : 1, ' ') << o.help << "\n";
    }
    out << "  --help                            this text\n";
    return out.str();
}

// Expects args without the program name, since each element is read as an option or its value, and
// env as NAME=VALUE strings. A result without a Config carries the text to show and a code: 0 for
// help, 2 for an error.
ConfigResult parse_config(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Config config;
    // Set before the other layers so that a variable or flag can overwrite them.
    // KORVANA_SOURCE_DIR is joined to string literals at run time but fixed when the program is
    // built.
    config.web_dir = std::string(KORVANA_SOURCE_DIR) + "/web";
    config.migrations_dir = std::string(KORVANA_SOURCE_DIR) + "/db/migrations";
    config.platform_sql_dir = std::string(KORVANA_SOURCE_DIR) + "/server/sql";
    auto fail = [](const std::string& msg) {
        return ConfigResult{std::nullopt, "korvana-server: " + msg + "\nTry --help.\n", 2};
    };

    std::map<std::string, std::string> env_values;
    for (const auto& e : env) {
        auto eq = e.find('=');
        // Splits at the first equals sign, so the value may contain more of them. If a name occurs
        // twice, the last entry wins.
        if (eq != std::string::npos) env_values[e.substr(0, eq)] = e.substr(eq + 1);
    }
    // The loop goes from the table to the environment, so a misspelled KORVANA_ variable is
    // ignored, whereas an unknown flag is an error.
    for (const auto& o : options()) {
        auto it = env_values.find(to_env_name(o.name));
        if (it == env_values.end()) continue;
        if (auto err = o.apply(config, it->second); !err.empty()) {
            return fail(to_env_name(o.name) + " " + err);
        }
    }

    bool redirects_from_flags = false;
    bool pg_options_from_flags = false;
    bool proxies_from_flags = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "--help" || arg == "-h") return {std::nullopt, help_text(), 0};
        // Flags need two dashes, with -h as the one exception. A bare word that is not the value
        // of a preceding option ends parsing.
        if (arg.rfind("--", 0) != 0) return fail("unexpected argument " + arg);
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        // Only the first equals sign separates name from value: "--postgres-option=a=1" gives the
        // name postgres-option and the value "a=1".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Option* o = find_option(name);
        if (!o) return fail("unknown option --" + name);
        if (!value) {
            // An option with an argument takes the next element whatever it looks like, even one
            // starting with dashes, and ++i keeps the loop from reading it again. A switch never
            // does, so turning one off needs the form "--name=off".
            if (o->arg) {
                if (i + 1 >= args.size()) return fail("--" + name + " needs " + o->arg);
                value = args[++i];
            } else {
                value = "";
            }
        }
        // Repeatable flags replace what the environment gave, then accumulate.
        if (name == "allowed-redirect" && !redirects_from_flags) {
            // The clearing has to come before apply, or the flag's own value would be lost. With a
            // from the environment and flags giving b and then c, the list ends as b, c. A new
            // repeatable option needs its own marker here to behave the same way.
            config.allowed_redirects.clear();
            redirects_from_flags = true;
        }
        if (name == "trusted-proxy" && !proxies_from_flags) {
            config.trusted_proxies.clear();
            proxies_from_flags = true;
        }
        if (name == "postgres-option" && !pg_options_from_flags) {
            config.postgres_options.clear();
            pg_options_from_flags = true;
        }
        // For options that hold a single value, a repeated flag simply overwrites the earlier one,
        // so the last wins.
        if (auto err = o->apply(config, *value); !err.empty()) return fail("--" + name + " " + err);
    }

    // Must follow both layers, because listen_host and listen_port can change until the last flag
    // has been read.
    if (config.public_url.empty()) {
        std::string host = config.listen_host;
        // A wildcard address is for listening on all interfaces and is no usable link target, so
        // loopback takes its place.
        if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
        if (host == "::") host = "::1";
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        config.public_url = "http://" + host + ":" + std::to_string(config.listen_port);
        // Records that the URL was computed and not configured, which the string alone would not
        // show.
        config.public_url_derived = true;
    }
    return {config, "", 0};
}

}  // namespace korvana
