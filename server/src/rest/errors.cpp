/*
 * Maps a SQLSTATE to an HTTP status and builds the JSON error body. The checks run from exact
 * codes to two-letter classes and the first match wins, so a new exact code must go above its
 * class: 23505 gives 409, while the rest of class 23, bar 23503, falls through to 400.
 */
#include "rest/errors.h"

#include <cctype>

namespace korvana::rest {

int status_for_sqlstate(const std::string& s, bool anonymous) {
    auto starts = [&](const char* prefix) { return s.rfind(prefix, 0) == 0; };
    // PTnnn: a procedure chose the status itself (RAISE ... USING ERRCODE = 'PT403').
    if (s.size() == 5 && starts("PT") && std::isdigit(static_cast<unsigned char>(s[2])) &&
        std::isdigit(static_cast<unsigned char>(s[3])) && std::isdigit(static_cast<unsigned char>(s[4]))) {
        // PT403 gives 403; PT200 is no error status, so it becomes 500.
        int status = std::stoi(s.substr(2));
        return status >= 400 && status <= 599 ? status : 500;
    }
    if (s == "42501") return anonymous ? 401 : 403;
    if (s == "23503" || s == "23505") return 409;
    if (s == "42883" || s == "42P01") return 404;
    if (s == "25006") return 405;
    if (s == "P0001") return 400;
    // Of class 57 just these two codes mean "try again"; its other codes reach the 500 below.
    if (starts("08") || starts("53") || s == "57P01" || s == "57P03") return 503;
    if (starts("54")) return 413;
    if (starts("0L") || starts("0P") || starts("28")) return 403;
    if (starts("22") || starts("23") || starts("42")) return 400;
    if (starts("P0") || starts("XX") || starts("09") || starts("25") || starts("2D") || starts("38") ||
        starts("39") || starts("3B") || starts("55") || starts("57") || starts("58") || starts("F0") ||
        starts("HV")) {
        return 500;
    }
    return 400;
}

nlohmann::json error_body(const std::string& code, const std::string& message, const std::string& details,
                          const std::string& hint) {
    // Empty details or hint become JSON null, so the body has the same four keys each time.
    return {{"code", code},
            {"details", details.empty() ? nlohmann::json(nullptr) : nlohmann::json(details)},
            {"hint", hint.empty() ? nlohmann::json(nullptr) : nlohmann::json(hint)},
            {"message", message}};
}

}  // namespace korvana::rest
