/*
 * Turns a plain-text mail into an Internet message and either stores it as a file or hands it to
 * an SMTP server through libcurl. The sender builds the whole message in memory first, so both
 * routes carry the same bytes. The configured sender string is used twice: with its display name
 * in the From header, and cut down to the bracketed address for the SMTP envelope. Failures to
 * store or deliver come out as exceptions, and a line on stderr records each success.
 */
#include "mail/mailer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "util/crypto.h"

namespace korvana::mail {
namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

// RFC 2047 encoded word for header values that are not plain ASCII.
std::string header_text(std::string_view s) {
    // ASCII text passes through unchanged, while "é" (bytes C3 A9) becomes "=?UTF-8?B?w6k=?=".
    if (is_ascii(s)) return std::string(s);
    return "=?UTF-8?B?" + crypto::base64_encode(s) + "?=";
}

std::string bare_address(const std::string& from) {
    auto lt = from.find('<');
    auto gt = from.find('>', lt == std::string::npos ? 0 : lt);
    if (lt != std::string::npos && gt != std::string::npos) return from.substr(lt, gt - lt + 1);
    return "<" + from + ">";
}

std::string header_from(const std::string& from) {
    auto lt = from.find('<');
    // With no display name before the bracket there is nothing to encode. Otherwise only the name
    // goes through header_text, since the address must stay readable to mail software.
    if (lt == std::string::npos || lt == 0) return from;
    std::string name = from.substr(0, lt);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return header_text(name) + " " + from.substr(lt);
}

}  // namespace

std::string format_message(const Mail& mail, const std::string& from, const std::string& message_id) {
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // UTC, to match the fixed +0000 in the format below.
    gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    std::string out;
    out += "From: " + header_from(from) + "\r\n";
    out += "To: <" + mail.to + ">\r\n";
    out += "Subject: " + header_text(mail.subject) + "\r\n";
    out += std::string("Date: ") + date + "\r\n";
    out += "Message-ID: <" + message_id + ">\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    // Rewrites line ends as CRLF, whichever of LF or CRLF the text uses. For "a\r\nb" the first
    // pass finds nl = 2, strips the '\r' and emits "a"; the second starts at 3, finds no newline
    // and emits "b". The last line gets its CRLF too, and empty text adds nothing after the
    // headers.
    for (size_t pos = 0; pos < mail.text.size();) {
        size_t nl = mail.text.find('\n', pos);
        if (nl == std::string::npos) nl = mail.text.size();
        std::string line = mail.text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '.') line = "." + line;  // SMTP dot-stuffing
        out += line + "\r\n";
        pos = nl + 1;
    }
    return out;
}

Mailer::Mailer(const Config& config) : config_(config), mail_dir_(config.data_dir + "/mail") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void Mailer::send(const Mail& mail) {
    std::string id = crypto::hex(crypto::random_bytes(12)) + "@korvana";
    std::string message = format_message(mail, config_.mail_from, id);

    if (config_.smtp_url.empty()) {
        std::filesystem::create_directories(mail_dir_);
        // Applied on each send, so a directory that already existed is narrowed to its owner as
        // well.
        chmod(mail_dir_.c_str(), 0700);
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
        std::string path = mail_dir_ + "/" + stamp + "-" + crypto::hex(crypto::random_bytes(4)) + ".eml";
        // O_EXCL makes a name clash an error instead of overwriting an earlier mail; the random
        // suffix keeps mails of the same second apart.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        ssize_t written = write(fd, message.data(), message.size());
        close(fd);
        // A short write counts as a failure, just like -1.
        if (written != static_cast<ssize_t>(message.size())) throw std::runtime_error("cannot write " + path);
        // The link inside is a one-time sign-in: name the file, not the link.
        std::fprintf(stderr, "mail to %s (\"%s\") written to %s: open it to follow its link\n",
                     mail.to.c_str(), mail.subject.c_str(), path.c_str());
        return;
    }

    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("libcurl could not start");
    // libcurl does not copy this list, so it has to live until the transfer is over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcpt(nullptr, curl_slist_free_all);
    rcpt.reset(curl_slist_append(nullptr, ("<" + mail.to + ">").c_str()));
    struct Reader {
        const std::string* data;
        size_t pos = 0;
    } reader{&message};
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    auto read_cb = +[](char* buf, size_t size, size_t n, void* user) -> size_t {
        auto* r = static_cast<Reader*>(user);
        // Returning 0 tells libcurl the message is complete: 100 bytes read through a 64-byte
        // buffer give 64, 36, then 0.
        size_t len = std::min(size * n, r->data->size() - r->pos);
        std::memcpy(buf, r->data->data() + r->pos, len);
        r->pos += len;
        return len;
    };
    std::string from = bare_address(config_.mail_from);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_URL, config_.smtp_url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &reader);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(curl.get());
    // errbuf starts zeroed, so an empty one means libcurl left no detail and the generic text for
    // the code is used.
    if (rc != CURLE_OK) {
        throw std::runtime_error(std::string("SMTP delivery to ") + mail.to + " failed: " +
                                 (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    std::fprintf(stderr, "mail to %s (\"%s\") sent\n", mail.to.c_str(), mail.subject.c_str());
}

}  // namespace korvana::mail
