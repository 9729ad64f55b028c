// Outgoing mail: through SMTP (libcurl) when --smtp-url is set, otherwise written as .eml
// files under <data>/mail/ for a local user to open.
#pragma once

#include <string>

#include "config.h"

namespace korvana::mail {

struct Mail {
    std::string to;
    std::string subject;
    std::string text;  // plain text body
};

// The RFC 5322 message text.
std::string format_message(const Mail& mail, const std::string& from, const std::string& message_id);

class Mailer {
public:
    explicit Mailer(const Config& config);
    // Blocking; throws std::runtime_error when the mail cannot be delivered or written.
    void send(const Mail& mail);

private:
    const Config& config_;
    std::string mail_dir_;
};

}  // namespace korvana::mail
