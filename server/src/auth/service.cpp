/*
 * Serves the account endpoints: sign-up, sign-in, token refresh, user data, logout, recovery and
 * mailed links. handle picks a method by route and HTTP method; that method validates its input,
 * does its database work through in_transaction and returns a response. Sessions live in
 * auth.sessions, and the refresh and link tokens are stored as SHA-256 hashes, so the plain text
 * exists just in the answer or the mail. Slow password hashing is kept between transactions, so
 * that no pooled connection or row lock is held meanwhile. Access tokens are signed JWTs whose
 * session_id claim ties them back to a session row.
 */
#include "auth/service.h"

#include "auth/identity.h"
#include "auth/jwt.h"
#include "auth/password.h"
#include "auth/validate.h"
#include "util/crypto.h"
#include "util/json.h"

namespace korvana::auth {
namespace {

using nlohmann::json;

// The user as the backend library expects it, built from auth.users aliased as u.
const std::string user_json_sql =
    "json_build_object('id', u.id, 'aud', u.aud, 'role', u.role, 'email', u.email, "
    "'email_confirmed_at', u.email_confirmed_at, 'phone', '', 'confirmed_at', u.email_confirmed_at, "
    "'confirmation_sent_at', u.confirmation_sent_at, 'recovery_sent_at', u.recovery_sent_at, "
    "'last_sign_in_at', u.last_sign_in_at, 'app_metadata', u.raw_app_meta_data, "
    "'user_metadata', u.raw_user_meta_data, 'identities', '[]'::json, 'created_at', u.created_at, "
    "'updated_at', u.updated_at, 'is_anonymous', u.is_anonymous)::text";

// The code and the text are each sent under two names, so a client may read either pair.
http::Response error(int status, const std::string& code, const std::string& message) {
    return http::Response::json(status, {{"code", code}, {"error_code", code}, {"msg", message}, {"message", message}});
}

http::Response bad_json() { return error(400, "bad_json", "Could not parse request body as JSON"); }

// An empty body counts as {}, so missing fields are reported by the endpoint's own checks.
// Malformed JSON, and valid JSON that is not an object such as [1], give nullopt, which callers
// turn into bad_json.
std::optional<json> parse_body(const http::Request& req) {
    if (req.body.empty()) return json::object();
    auto body = util::parse_json(req.body);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

// Missing, null and non-string values all come back as "", so callers need just one test for
// empty. A caller that must tell absent from wrongly typed has to look at the body itself, as
// update_user does for the password.
std::string string_field(const json& body, const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns the refusal, or nullopt when the length is acceptable. The length comes from char_count
// and not from size(), which would count bytes.
std::optional<http::Response> check_password(const std::string& pw) {
    size_t n = char_count(pw);
    if (n < min_password_chars) {
        auto r = error(422, "weak_password", "Password should be at least 6 characters.");
        // error() has already serialised its body, so it is parsed again to add
        // {"reasons":["length"]} and written back.
        auto body = json::parse(r.body);
        body["weak_password"] = {{"reasons", {"length"}}};
        r.body = body.dump();
        return r;
    }
    if (n > max_password_chars) {
        return error(422, "validation_failed", "Password should be at most 1024 characters.");
    }
    return std::nullopt;
}

// 24 random bytes become 32 base64url characters with no padding, which suits a link as well as a
// JSON field.
std::string new_token() { return crypto::base64url_encode(crypto::random_bytes(24)); }

// A rotated refresh token's successor is derived from it with a server secret: a replay
// within the reuse window (a second tab) finds the same successor instead of opening a
// second branch of the session, and every server with the same secret derives the same.
std::string successor_token(const std::string& key, const std::string& token) {
    // Cutting the 32-byte HMAC to 24 bytes gives successors the same length as tokens from
    // new_token.
    return crypto::base64url_encode(crypto::hmac_sha256(key, "refresh:" + token).substr(0, 24));
}

// Runs f in a transaction as service_role, the role that owns the auth tables' data.
template <class F>
auto in_transaction(db::Pool& pool, F&& f) {
    // The lease keeps one connection for the whole transaction. f must return a value, and a
    // normal return commits even when that value describes a refusal; work is undone just when f
    // or the commit throws.
    auto lease = pool.acquire();
    db::Connection& c = *lease;
    // "set local" ends with the transaction, so the connection does not go back to the pool still
    // holding service_role.
    c.exec("begin; set local role service_role");
    try {
        auto result = f(c);
        c.exec("commit");
        return result;
    } catch (...) {
        // A failing rollback, for instance on a lost connection, is swallowed so that the caller
        // sees the first error and not this one.
        try {
            c.exec("rollback");
        } catch (const db::Error&) {
        }
        throw;
    }
}

// refresh_token is the plain text, which cannot be recovered from the database later; it has to
// reach the client from here.
struct NewSession {
    std::string session_id, refresh_token;
    json user;
};

// Opens a session inside the caller's transaction. One statement inserts the session and its first
// refresh token and stamps the sign-in time, and the user JSON is read from the updated row, so it
// already shows the new last_sign_in_at.
NewSession create_session(db::Connection& c, const std::string& user_id) {
    std::string refresh = new_token();
    auto r = c.exec(
        "with s as (insert into auth.sessions (user_id) values ($1) returning id), "
        "t as (insert into auth.refresh_tokens (token_hash, session_id, user_id) "
        "      select $2, s.id, $1 from s), "
        "u as (update auth.users set last_sign_in_at = now() where id = $1 returning *) "
        "select (select id from s)::text, " + user_json_sql + " from u",
        {user_id, crypto::sha256_hex(refresh)});
    // No row means the update found no such user. Throwing makes in_transaction roll back, so no
    // session is left behind for a deleted account.
    if (r.rows() != 1) throw db::Error("user vanished while signing in");
    return {r.get(0, 0), refresh, json::parse(r.get(0, 1))};
}

}  // namespace

// An unparsable proxy list falls back to a default TrustedProxies. The key for successor tokens is
// derived from jwt_secret under its own label, so servers sharing that secret agree on successors,
// and changing the secret changes them as well.
Service::Service(const Config& config, db::Pool& pool, mail::Mailer& mailer)
    : config_(config),
      pool_(pool),
      mailer_(mailer),
      trusted_(TrustedProxies::parse(config.trusted_proxies).value_or(TrustedProxies())),
      refresh_key_(crypto::hmac_sha256(config.jwt_secret, "korvana refresh token successor")) {
    sign_in_delay_.free_failures = config.rate_limits.sign_in_free_failures;
    // Unknown addresses still cost one hash check, so timing does not tell who has an account.
    dummy_hash_ = password::hash(crypto::hex(crypto::random_bytes(16)), config.password_hashing);
}

// Database errors from the endpoints end here: the detail goes to stderr and the client gets a
// general 500. Exceptions of other types pass through to the caller of handle.
http::Response Service::handle(const http::Request& req, std::string_view route) {
    http::Response res;
    try {
        if (route == "/health" && req.method == "GET") {
            res = http::Response::json(200, {{"name", "korvana-auth"},
                                             {"version", KORVANA_VERSION},
                                             {"description", "korvana-server accounts and sessions"}});
        } else if (route == "/settings" && req.method == "GET") {
            res = http::Response::json(200, {{"external", {{"email", true}, {"phone", false}}},
                                             {"disable_signup", false},
                                             {"mailer_autoconfirm", !config_.require_email_confirmation},
                                             {"phone_autoconfirm", false}});
        } else if (route == "/signup" && req.method == "POST") {
            res = signup(req);
        } else if (route == "/token" && req.method == "POST") {
            res = token(req);
        } else if (route == "/user" && req.method == "GET") {
            res = get_user(req);
        } else if (route == "/user" && req.method == "PUT") {
            res = update_user(req);
        } else if (route == "/logout" && req.method == "POST") {
            res = logout(req);
        } else if (route == "/recover" && req.method == "POST") {
            res = recover(req);
        } else if (route == "/verify" && req.method == "GET") {
            res = verify(req);
        } else {
            res = error(404, "not_found", "No such endpoint: " + req.method + " /auth/v1" + std::string(route));
        }
    } catch (const db::Error& e) {
        std::fprintf(stderr, "error: auth %s: %s\n", std::string(route).c_str(), e.what());
        res = error(500, "unexpected_failure", "Database error: the request could not be completed");
    }
    // Set after the try block so that 404 and 500 answers carry it too.
    res.set("X-Supabase-Api-Version", "2024-01-01");
    return res;
}

// Tells from the route, method and query alone whether a request may hash a password, so it can be
// asked before the body is parsed. PUT /user counts even if it turns out to change just metadata;
// a refresh_token grant does not. Keep it in step with the endpoints that call password::hash or
// password::verify.
bool Service::hashes_password(const http::Request& req, std::string_view route) {
    if (route == "/signup") return req.method == "POST";
    if (route == "/user") return req.method == "PUT";
    return route == "/token" && req.method == "POST" && http::query_param(req.query, "grant_type") == "password";
}

// Returns true when the attempt is refused, and writes retry_after just in that case. The count
// commits in its own transaction, so it stands even if the request fails later.
bool Service::rate_limited(const std::string& key, int limit, int window, int* retry_after) {
    if (!config_.rate_limits.enabled) return false;
    auto v = in_transaction(pool_, [&](db::Connection& c) {
        // Now and then, counters idle for a day go.
        if (crypto::random_bytes(1)[0] == 0) prune_attempts(c);
        return count_attempt(c, key, limit, window);
    });
    if (!v.allowed && retry_after) *retry_after = v.retry_after;
    return !v.allowed;
}

// Looks in this process's cache and does not touch the database, so it is cheap enough to ask
// ahead of other work. It knows of refusals recorded here by count_refused_call.
int Service::call_refused_for(const std::string& key) {
    return refused_calls_.refused_for(key, RefusalCache::Clock::now());
}

// Counts one refused call against several keys in a single transaction. A database error is logged
// and dropped, because the caller's answer does not depend on this bookkeeping.
void Service::count_refused_call(const std::vector<std::string>& keys) {
    if (!config_.rate_limits.enabled || keys.empty()) return;
    try {
        auto verdicts = in_transaction(pool_, [&](db::Connection& c) {
            if (crypto::random_bytes(1)[0] == 0) prune_attempts(c);
            std::vector<Verdict> out;
            out.reserve(keys.size());
            // Closed once the limit is reached, not one refusal later.
            for (const auto& key : keys) {
                // With refused_calls_per_address at 10, count_attempt gets 9: the ninth refused
                // call still passes, and the tenth closes the key.
                out.push_back(count_attempt(c, key, config_.rate_limits.refused_calls_per_address - 1,
                                            config_.rate_limits.refused_calls_window_seconds));
            }
            return out;
        });
        // The cache is filled after the commit, so it holds no refusal that the database rolled
        // back. verdicts has the same order as keys, which is why one index serves both.
        for (size_t i = 0; i < keys.size(); ++i) {
            if (!verdicts[i].allowed) refused_calls_.refuse(keys[i], verdicts[i].retry_after, RefusalCache::Clock::now());
        }
    } catch (const db::Error& e) {
        std::fprintf(stderr, "error: counting a refused call: %s\n", e.what());
    }
}

// retry_after is in seconds, the unit the Retry-After header expects for a plain number.
static http::Response too_many(const std::string& code, const std::string& message, int retry_after) {
    auto r = error(429, code, message);
    r.set("Retry-After", std::to_string(retry_after));
    return r;
}

// Builds the answer to a successful sign-in or refresh. The claims are a copy of the user at this
// moment, so later changes to metadata reach the access token at the next refresh.
json Service::session_json(const json& user, const std::string& session_id, const std::string& refresh_token) {
    int64_t now = jwt::now_unix();
    // The claim and expires_at share this value: at now 1000 with a lifetime of 3600, both are
    // 4600.
    int64_t exp = now + config_.access_token_ttl;
    json claims = {{"aud", "authenticated"},
                   {"exp", exp},
                   {"iat", now},
                   {"iss", config_.public_url + "/auth/v1"},
                   {"sub", user.value("id", "")},
                   {"email", user.value("email", "")},
                   {"phone", ""},
                   {"app_metadata", user.value("app_metadata", json::object())},
                   {"user_metadata", user.value("user_metadata", json::object())},
                   {"role", "authenticated"},
                   {"aal", "aal1"},
                   {"amr", json::array({{{"method", "password"}, {"timestamp", now}}})},
                   {"session_id", session_id},
                   {"is_anonymous", false}};
    return {{"access_token", jwt::sign(claims, config_.jwt_secret)},
            {"token_type", "bearer"},
            {"expires_in", config_.access_token_ttl},
            {"expires_at", exp},
            {"refresh_token", refresh_token},
            {"user", user}};
}

// A target that is absent, not allowed or cannot be rebuilt falls back to the public URL's root,
// without an error. The rebuilt URL is returned and not the raw parameter, so what was checked is
// sent on in one normal form.
std::string Service::redirect_target(const http::Request& req) const {
    auto to = http::query_param(req.query, "redirect_to");
    if (to && redirect_allowed(*to, config_.public_origin(), config_.allowed_redirects)) {
        if (auto rebuilt = http::redirect_url(*to)) return *rebuilt;
    }
    return config_.public_url + "/";
}

// The link points at this service's own verify endpoint, which later forwards to redirect_to.
// token is the plain text whose hash the caller has stored. type goes into the URL unescaped,
// which holds as long as callers pass plain words such as "signup" and "recovery".
void Service::send_link_mail(const std::string& email, const std::string& type, const std::string& token,
                             const std::string& redirect_to) {
    std::string link = config_.public_url + "/auth/v1/verify?token=" + http::percent_encode(token) +
                       "&type=" + type + "&redirect_to=" + http::percent_encode(redirect_to);
    // Whole minutes, rounded down: a link_ttl of 90 seconds is announced as 1 minute.
    int minutes = config_.link_ttl / 60;
    mail::Mail m;
    m.to = email;
    if (type == "recovery") {
        m.subject = "Korvana: jelszó visszaállítása / password reset";
        m.text = "Jelszó visszaállítását kérték a(z) " + email + " Korvana-fiókhoz.\n"
                 "Új jelszót ezen a linken adhatsz meg (" + std::to_string(minutes) + " percig érvényes):\n\n" +
                 link + "\n\nHa nem te kérted, hagyd figyelmen kívül ezt a levelet.\n\n"
                 "A password reset was requested for the Korvana account " + email + ".\n"
                 "Open the link above within " + std::to_string(minutes) +
                 " minutes to choose a new password. If it was not you, ignore this mail.\n";
    } else {
        m.subject = "Korvana: e-mail-cím megerősítése / confirm your e-mail address";
        m.text = "A(z) " + email + " címmel Korvana-fiók készült.\n"
                 "A regisztráció befejezéséhez nyisd meg ezt a linket (" + std::to_string(minutes) +
                 " percig érvényes):\n\n" + link +
                 "\n\nHa nem te regisztráltál, hagyd figyelmen kívül ezt a levelet.\n\n"
                 "A Korvana account was created for " + email +
                 ". Open the link above to confirm the address and sign in.\n";
    }
    mailer_.send(m);
}

// Creates an account and either signs it in at once or mails a confirmation link. The attempt is
// counted before the body is read, so malformed requests use up the limit too.
http::Response Service::signup(const http::Request& req) {
    int retry = 0;
    if (rate_limited("sign-up:" + client(req), config_.rate_limits.sign_up_per_address,
                     config_.rate_limits.window_seconds, &retry)) {
        return too_many("over_request_rate_limit", "Too many sign-ups from this address. Please try again later.", retry);
    }
    auto body = parse_body(req);
    if (!body) return bad_json();
    auto email = normalize_email(string_field(*body, "email"));
    if (!email) return error(400, "validation_failed", "Unable to validate email address: invalid format");
    std::string pw = string_field(*body, "password");
    if (pw.empty()) return error(422, "validation_failed", "Signup requires a valid password");
    if (auto bad = check_password(pw)) return *bad;
    json data = body->contains("data") && (*body)["data"].is_object() ? (*body)["data"] : json::object();

    // Hashing comes before the insert shows whether the address is taken, so a new and a known
    // address both pay for it.
    std::string hash = password::hash(pw, config_.password_hashing);
    bool confirm = config_.require_email_confirmation;
    std::string confirmation_token = confirm ? new_token() : "";
    std::string redirect = redirect_target(req);

    // resend and stand_in are set just together with exists, and session is filled just when no
    // confirmation is required.
    struct Outcome {
        bool exists = false;
        bool resend = false;
        bool stand_in = false;  // a confirmed address: answered as for a new one, nothing done
        std::string user_id;
        json user;
        NewSession session;
    };
    Outcome out = in_transaction(pool_, [&](db::Connection& c) {
        Outcome o;
        // "f" leaves email_confirmed_at null. Without confirmation the hash is SQL null, so
        // neither a pending link nor a sending time is stored.
        db::Params params = {*email, hash, data.dump(), confirm ? "f" : "t",
                             confirm ? std::optional<std::string>(crypto::sha256_hex(confirmation_token))
                                     : std::nullopt};
        auto r = c.exec(
            "insert into auth.users as u (email, encrypted_password, raw_user_meta_data, "
            "  email_confirmed_at, confirmation_token_hash, confirmation_sent_at) "
            "values ($1, $2, $3::jsonb, case when $4::boolean then now() end, $5::text, "
            "  case when $5::text is not null then now() end) "
            "on conflict (email) do nothing returning u.id::text, " + user_json_sql,
            params);
        // "do nothing" returns no row for a taken address. Letting the unique index decide means
        // two simultaneous sign-ups cannot both create it.
        if (r.rows() == 0) {
            o.exists = true;
            if (confirm) {
                // Not yet confirmed: a new link replaces the old one.
                auto again = c.exec(
                    "update auth.users as u set confirmation_token_hash = $2, confirmation_sent_at = now() "
                    "where email = $1 and email_confirmed_at is null returning u.id::text, " + user_json_sql,
                    {*email, crypto::sha256_hex(confirmation_token)});
                if (again.rows() == 1) {
                    o.resend = true;
                    o.user = json::parse(again.get(0, 1));
                } else {
                    // Confirmed already: the answer must not tell that the address has an
                    // account, so it reads as for a new one (a user of its own id, not yet
                    // confirmed), as the hosted service answers. No mail goes out.
                    auto stand_in = c.exec(
                        "select " + user_json_sql + " from json_populate_record(null::auth.users, json_build_object("
                        "'id', gen_random_uuid(), 'aud', 'authenticated', 'role', 'authenticated', 'email', $1::text, "
                        "'confirmation_sent_at', now(), 'raw_app_meta_data', "
                        "'{\"provider\":\"email\",\"providers\":[\"email\"]}'::jsonb, "
                        "'raw_user_meta_data', $2::jsonb, 'is_anonymous', false, 'created_at', now(), "
                        "'updated_at', now())) u",
                        {*email, data.dump()});
                    o.stand_in = true;
                    o.user = json::parse(stand_in.get(0, 0));
                }
            }
            return o;
        }
        o.user_id = r.get(0, 0);
        o.user = json::parse(r.get(0, 1));
        // Shares the transaction with the insert, so a failure here does not leave an account
        // whose sign-up was reported as failed.
        if (!confirm) o.session = create_session(c, o.user_id);
        return o;
    });
    // Reached just when confirmation is off, since with it on an existing address becomes resend
    // or stand_in.
    if (out.exists && !out.resend && !out.stand_in) return error(422, "user_already_exists", "User already registered");
    if (confirm) {
        // The mail goes out after the commit, so the link cannot arrive before its hash is stored.
        // If sending fails, the account remains, and signing up again replaces the link.
        if (!out.stand_in) send_link_mail(*email, "signup", confirmation_token, redirect);
        return http::Response::json(200, out.user);
    }
    return http::Response::json(200, session_json(out.session.user, out.session.session_id, out.session.refresh_token));
}

// The grant type comes from the query string and the credentials from the body. The body is parsed
// first, so broken JSON is reported as such even with an unknown grant.
http::Response Service::token(const http::Request& req) {
    auto grant = http::query_param(req.query, "grant_type").value_or("");
    auto body = parse_body(req);
    if (!body) return bad_json();
    if (grant == "password") return password_grant(req, *body);
    if (grant == "refresh_token") return refresh_grant(*body);
    return error(400, "validation_failed", "Unsupported grant type: use password or refresh_token");
}

// Passes two limits before the password is checked: a fixed window per address, then a growing
// delay per address and e-mail. The first transaction reserves the attempt and reads the hash, the
// check runs outside, and the second clears the failures and opens the session.
http::Response Service::password_grant(const http::Request& req, const json& body) {
    auto email = normalize_email(string_field(body, "email"));
    std::string pw = string_field(body, "password");
    int retry = 0;
    std::string address = client(req);
    auto slow_down = [](int wait) {
        return too_many("over_request_rate_limit",
                        "Too many sign-in attempts. Please wait a few minutes and try again.", wait);
    };
    if (rate_limited("sign-in:" + address, config_.rate_limits.sign_in_per_address,
                     config_.rate_limits.window_seconds, &retry)) {
        return slow_down(retry);
    }
    if (!email || pw.empty()) return error(400, "invalid_credentials", "Invalid login credentials");

    // Failures are counted per (address, e-mail): a guesser slows down step by step, and the
    // account's owner, elsewhere, is not locked out. The attempt counts as a failure until
    // the password proves right, so parallel guesses are counted too.
    std::string failures_key = "sign-in-failures:" + address + "|" + *email;
    bool limits = config_.rate_limits.enabled;
    // A default Verdict allows the attempt, so with limits switched off the lookup goes straight
    // ahead.
    struct Lookup {
        Verdict verdict;
        db::Result found;
    };
    auto lookup = in_transaction(pool_, [&](db::Connection& c) {
        Lookup l;
        if (limits) l.verdict = try_attempt(c, failures_key, sign_in_delay_);
        if (l.verdict.allowed) {
            l.found = c.exec("select id::text, encrypted_password, email_confirmed_at is not null "
                             "from auth.users where email = $1",
                             {*email});
        }
        return l;
    });
    if (!lookup.verdict.allowed) return slow_down(lookup.verdict.retry_after);
    const db::Result& found = lookup.found;
    // An account without a stored password is treated like an unknown address.
    bool exists = found.rows() == 1 && !found.is_null(0, 1);
    // verify has to stand left of "&& exists". The other way round, an unknown address would skip
    // the hash check and answer noticeably faster.
    bool ok = password::verify(exists ? found.get(0, 1) : dummy_hash_, pw) && exists;
    if (!ok) return error(400, "invalid_credentials", "Invalid login credentials");
    // Told just to someone who knows the password. The reserved failure is not cleared on this
    // path, so repeated tries still slow down.
    if (found.get(0, 2) != "t") return error(400, "email_not_confirmed", "Email not confirmed");
    std::string user_id = found.get(0, 0);
    auto s = in_transaction(pool_, [&](db::Connection& c) {
        // Deletes the reserved attempt together with earlier failures, in the same transaction as
        // the new session: if creating the session fails, the failures stay counted.
        if (limits) forget(c, failures_key);
        return create_session(c, user_id);
    });
    return http::Response::json(200, session_json(s.user, s.session_id, s.refresh_token));
}

// Exchanges a refresh token for its successor and a new access token. The lookup goes by hash, and
// the kind of outcome is carried out of the transaction and turned into a response afterwards.
http::Response Service::refresh_grant(const json& body) {
    std::string token = string_field(body, "refresh_token");
    if (token.empty()) return error(400, "validation_failed", "A refresh_token is required");
    std::string hash = crypto::sha256_hex(token);

    enum class Kind { ok, not_found, reused, expired };
    struct Outcome {
        Kind kind = Kind::ok;
        NewSession session;
    };
    Outcome out = in_transaction(pool_, [&](db::Connection& c) {
        Outcome o;
        // The row lock makes two refreshes of one token take turns.
        auto r = c.exec(
            "select t.id::text, t.session_id::text, t.user_id::text, t.revoked_at is not null, "
            "  t.revoked_at is not null and t.revoked_at < now() - make_interval(secs => $2::int), "
            "  s.created_at < now() - make_interval(secs => $3::int) or "
            "  coalesce(s.refreshed_at, s.created_at) < now() - make_interval(secs => $4::int) "
            "from auth.refresh_tokens t join auth.sessions s on s.id = t.session_id "
            "where t.token_hash = $1 for update of t",
            {hash, std::to_string(config_.refresh_reuse_interval), std::to_string(config_.session_lifetime),
             std::to_string(config_.session_idle_timeout)});
        if (r.rows() == 0) {
            o.kind = Kind::not_found;
            return o;
        }
        std::string id = r.get(0, 0), session_id = r.get(0, 1), user_id = r.get(0, 2);
        // With a reuse interval of 10 seconds, a token rotated 5 seconds ago still gets its
        // successor, while one rotated 15 seconds ago ends the session.
        if (r.get(0, 4) == "t" || r.get(0, 5) == "t") {
            // A token used again long after its rotation was copied, or a session past its
            // lifetime or left unused too long: end the whole session.
            c.exec("delete from auth.sessions where id = $1", {session_id});
            // Reuse takes precedence when both hold. Returning, not throwing, is what lets the
            // delete commit.
            o.kind = r.get(0, 4) == "t" ? Kind::reused : Kind::expired;
            return o;
        }
        // Fresh, or rotated moments ago by a concurrent refresh (another tab): the successor,
        // the same one for every refresh of this token.
        std::string next = successor_token(refresh_key_, token);
        // coalesce keeps the first revocation time, so repeated use cannot stretch the reuse
        // window. The second refresh of a token derives a successor that is already stored, and
        // "do nothing" lets it pass without a duplicate.
        auto u = c.exec(
            "with revoke as (update auth.refresh_tokens set revoked_at = coalesce(revoked_at, now()) where id = $1), "
            "ins as (insert into auth.refresh_tokens (token_hash, session_id, user_id, parent_id) "
            "        values ($2, $3, $4, $1) on conflict (token_hash) do nothing), "
            "s as (update auth.sessions set refreshed_at = now() where id = $3) "
            "select " + user_json_sql + " from auth.users u where u.id = $4",
            {id, crypto::sha256_hex(next), session_id, user_id});
        if (u.rows() != 1) {
            o.kind = Kind::not_found;
            return o;
        }
        o.session = {session_id, next, json::parse(u.get(0, 0))};
        return o;
    });
    if (out.kind == Kind::not_found) {
        return error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    }
    if (out.kind == Kind::reused) {
        return error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    if (out.kind == Kind::expired) {
        return error(400, "session_expired", "Invalid Refresh Token: Session Expired");
    }
    return http::Response::json(200, session_json(out.session.user, out.session.session_id, out.session.refresh_token));
}

namespace {

// Callers must test refusal first; the ids are filled just when it is empty.
struct UserAuth {
    std::optional<http::Response> refusal;
    std::string user_id, session_id;
};

// A bearer token that fails verification gives 403, while an anonymous caller or one with another
// role gives 401. It does not ask the database, so whether the session still exists is left to the
// caller's query.
UserAuth require_user(const http::Request& req, const Config& config) {
    UserAuth a;
    auto id = identify(req, config.publishable_key, config.jwt_secret);
    if (id.error) {
        a.refusal = error(403, "bad_jwt", std::string("invalid JWT: ") + jwt::describe(*id.error));
        return a;
    }
    if (id.claims.role != "authenticated" || !id.claims.jwt.contains("sub")) {
        a.refusal = error(401, "no_authorization", "This endpoint requires a signed-in user's Bearer token");
        return a;
    }
    a.user_id = id.claims.jwt.value("sub", "");
    // May be empty when the claim is missing. The queries wrap it in nullif, so it becomes null
    // and matches no session, where casting "" to uuid would raise an error.
    a.session_id = id.claims.jwt.value("session_id", "");
    return a;
}

// Covers a deleted user as well as an ended session, since the queries do not tell the two apart.
http::Response session_gone() {
    return error(403, "session_not_found", "Session from session_id claim in JWT does not exist");
}

}  // namespace

// A signed token stays valid until it expires, even after logout. The exists clause is what makes
// this endpoint refuse it as soon as the session row is gone, and it also requires the session to
// belong to the same user.
http::Response Service::get_user(const http::Request& req) {
    auto a = require_user(req, config_);
    if (a.refusal) return *a.refusal;
    auto r = in_transaction(pool_, [&](db::Connection& c) {
        return c.exec("select " + user_json_sql + " from auth.users u where u.id = $1::uuid and "
                      "exists (select from auth.sessions s where s.id = nullif($2, '')::uuid and s.user_id = u.id)",
                      {a.user_id, a.session_id});
    });
    if (r.rows() != 1) return session_gone();
    return http::Response::raw_json(200, r.get(0, 0));
}

// Changes the password, the metadata or both. The current row is read first, to prove the session
// and to compare against; the slow hashing follows, and a second transaction writes the result.
http::Response Service::update_user(const http::Request& req) {
    auto a = require_user(req, config_);
    if (a.refusal) return *a.refusal;
    auto body = parse_body(req);
    if (!body) return bad_json();
    std::string pw = string_field(*body, "password");
    // null counts as no password. A value of another type, such as 123456 without quotes, counts
    // as given, reads as "" and is refused as too short.
    bool has_pw = body->contains("password") && !(*body)["password"].is_null();
    if (has_pw) {
        if (auto bad = check_password(pw)) return *bad;
    }
    std::optional<std::string> data;
    if (body->contains("data") && (*body)["data"].is_object()) data = (*body)["data"].dump();

    auto current = in_transaction(pool_, [&](db::Connection& c) {
        return c.exec("select u.encrypted_password, u.email from auth.users u where u.id = $1::uuid and "
                      "exists (select from auth.sessions s where s.id = nullif($2, '')::uuid and s.user_id = u.id)",
                      {a.user_id, a.session_id});
    });
    if (current.rows() != 1) return session_gone();
    // Clients may send the unchanged address along: it is normalised and compared, and just a
    // different or invalid one is refused.
    if (body->contains("email")) {
        auto email = normalize_email(string_field(*body, "email"));
        if (!email || *email != current.get(0, 1)) {
            return error(422, "validation_failed", "Changing the e-mail address is not supported");
        }
    }
    std::optional<std::string> new_hash;
    if (has_pw) {
        int retry = 0;
        // Counted before the comparison with the old password, because the same_password answer
        // confirms a guess. The key is the user, so changing address gives no fresh allowance.
        if (rate_limited("password-change:" + a.user_id, config_.rate_limits.password_changes_per_user,
                         config_.rate_limits.window_seconds, &retry)) {
            return too_many("over_request_rate_limit",
                            "Too many password changes. Please wait a few minutes and try again.", retry);
        }
        if (!current.is_null(0, 0) && password::verify(current.get(0, 0), pw)) {
            return error(422, "same_password", "New password should be different from the old password.");
        }
        new_hash = password::hash(pw, config_.password_hashing);
    }
    auto r = in_transaction(pool_, [&](db::Connection& c) {
        if (new_hash) {
            // A new password ends every other session (a thief's as well) and any pending
            // recovery link; the session that changed it goes on.
            c.exec("delete from auth.sessions where user_id = $1::uuid and id <> nullif($2, '')::uuid",
                   {a.user_id, a.session_id});
        }
        // Null parameters leave their columns as they are. Metadata is merged by top-level key:
        // {"a":1,"b":2} with {"b":3} becomes {"a":1,"b":3}, and nested objects are replaced whole.
        return c.exec("update auth.users as u set encrypted_password = coalesce($2, encrypted_password), "
                      "recovery_token_hash = case when $2::text is null then recovery_token_hash end, "
                      "raw_user_meta_data = raw_user_meta_data || coalesce($3::jsonb, '{}'), updated_at = now() "
                      "where id = $1::uuid returning " + user_json_sql,
                      {a.user_id, new_hash, data});
    });
    if (r.rows() != 1) return session_gone();
    return http::Response::raw_json(200, r.get(0, 0));
}

// Deletes session rows, which stops get_user and update_user from accepting their tokens. The
// scope defaults to global, which includes the calling session.
http::Response Service::logout(const http::Request& req) {
    auto a = require_user(req, config_);
    if (a.refusal) return *a.refusal;
    std::string scope = http::query_param(req.query, "scope").value_or("global");
    std::string sql;
    if (scope == "global") {
        // "$2 = $2" changes nothing for a non-null value; it mentions the second parameter so that
        // one parameter list fits the three statements.
        sql = "delete from auth.sessions where user_id = $1::uuid and $2 = $2";
    } else if (scope == "local") {
        sql = "delete from auth.sessions where user_id = $1::uuid and id = nullif($2, '')::uuid";
    } else if (scope == "others") {
        sql = "delete from auth.sessions where user_id = $1::uuid and id <> nullif($2, '')::uuid";
    } else {
        return error(400, "validation_failed", "scope must be global, local or others");
    }
    // The row count is not looked at, so logging out of a session that is already gone also
    // answers 204.
    in_transaction(pool_, [&](db::Connection& c) { return c.exec(sql, {a.user_id, a.session_id}); });
    return http::Response::empty(204);
}

// Stores a recovery token and mails its link. Limits apply first per client address and then per
// e-mail; a request stopped by the first does not use up the second.
http::Response Service::recover(const http::Request& req) {
    auto body = parse_body(req);
    if (!body) return bad_json();
    auto email = normalize_email(string_field(*body, "email"));
    if (!email) return error(400, "validation_failed", "Unable to validate email address: invalid format");
    int retry = 0;
    if (rate_limited("recover:" + client(req), config_.rate_limits.recover_per_address,
                     config_.rate_limits.window_seconds, &retry)) {
        return too_many("over_request_rate_limit", "Too many requests. Please try again later.", retry);
    }
    // Counted before the account lookup, so an unknown address runs into the same 429 as a known
    // one.
    if (rate_limited("recover-email:" + *email, config_.rate_limits.recover_per_email,
                     config_.rate_limits.window_email_seconds, &retry)) {
        return too_many("over_email_send_rate_limit",
                        "For security purposes, you can only request this after " + std::to_string(retry) +
                            " seconds.",
                        retry);
    }
    std::string token = new_token();
    // A new request overwrites the previous hash, so just the latest recovery link works. The hash
    // is committed before the mail is sent.
    auto r = in_transaction(pool_, [&](db::Connection& c) {
        return c.exec("update auth.users set recovery_token_hash = $2, recovery_sent_at = now() "
                      "where email = $1 returning id",
                      {*email, crypto::sha256_hex(token)});
    });
    // The same answer whether or not the address has an account.
    if (r.rows() == 1) {
        try {
            send_link_mail(*email, "recovery", token, redirect_target(req));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: recovery mail to %s: %s\n", email->c_str(), e.what());
            return error(500, "unexpected_failure", "Error sending recovery email");
        }
    }
    return http::Response::json(200, json::object());
}

// Handles a link opened from a mail. A browser is expected here, so both success and failure
// answer with a 303 redirect that carries the result in the URL fragment.
http::Response Service::verify(const http::Request& req) {
    std::string type = http::query_param(req.query, "type").value_or("");
    std::string token = http::query_param(req.query, "token").value_or("");
    std::string redirect = redirect_target(req);
    auto fail = [&](const std::string& code, const std::string& description) {
        http::Response r = http::Response::empty(303);
        r.set("Location", with_fragment(redirect, "error=access_denied&error_code=" + code +
                                                      "&error_description=" + http::percent_encode(description)));
        return r;
    };
    // Column names cannot be query parameters, so they are joined into the SQL below. They come
    // from these fixed literals; the type from the request just selects between them.
    std::string column, sent;
    if (type == "recovery") {
        column = "recovery_token_hash";
        sent = "recovery_sent_at";
    } else if (type == "signup" || type == "email") {
        column = "confirmation_token_hash";
        sent = "confirmation_sent_at";
    } else {
        return fail("validation_failed", "Unsupported verification type");
    }
    if (token.empty()) return fail("otp_expired", "Email link is invalid or has expired");
    auto s = in_transaction(pool_, [&](db::Connection& c) -> std::optional<NewSession> {
        // Following the link proves the address: it confirms it, and the link is used up.
        auto r = c.exec("update auth.users set " + column + " = null, "
                        "email_confirmed_at = coalesce(email_confirmed_at, now()), updated_at = now() "
                        "where " + column + " = $1 and " + sent + " > now() - make_interval(secs => $2::int) "
                        "returning id::text",
                        {crypto::sha256_hex(token), std::to_string(config_.link_ttl)});
        if (r.rows() != 1) return std::nullopt;
        // In the same transaction as the clearing: if the session cannot be created, the link
        // remains usable.
        return create_session(c, r.get(0, 0));
    });
    if (!s) return fail("otp_expired", "Email link is invalid or has expired");
    auto session = session_json(s->user, s->session_id, s->refresh_token);
    // Browsers do not send the fragment to the server, so these tokens stay out of the target's
    // request line. Values that may hold reserved characters are percent-encoded.
    std::string fragment = "access_token=" + http::percent_encode(session["access_token"].get<std::string>()) +
                           "&expires_at=" + std::to_string(session["expires_at"].get<int64_t>()) +
                           "&expires_in=" + std::to_string(config_.access_token_ttl) +
                           "&refresh_token=" + http::percent_encode(s->refresh_token) +
                           "&token_type=bearer&type=" + (type == "recovery" ? "recovery" : "signup");
    http::Response r = http::Response::empty(303);
    r.set("Location", with_fragment(redirect, fragment));
    // Location contains live tokens, so the response must not be kept in a cache.
    r.set("Cache-Control", "no-store");
    return r;
}

}  // namespace korvana::auth
