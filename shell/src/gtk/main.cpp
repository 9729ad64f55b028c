// Entry point of the desktop shell: builds the application context on a thread of its
// own, then hands it to the window layer and runs the event loop until the last window
// is gone.
//
// Exit status: 0 after a normal end (last window closed, or Quit); 101 when the context
// cannot be built or the application cannot run.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app_context.hpp"
#include "gtk/window.hpp"

namespace korvana::shell {
namespace {

constexpr std::size_t kContextThreadStack = 0x800000;  // 8 MiB
constexpr int kFailureStatus = 101;

struct ContextJob {
    const char* site_override;
    std::optional<AppContext> context;
    std::string error;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    pthread_setname_np(pthread_self(), "gen-app-context");
    try {
        job->context.emplace(build_app_context(job->site_override));
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown error";
    }
    return nullptr;
}

int run() {
    // KORVANA_SITE_URL points the window at another site; only the tests set it.
    ContextJob job{std::getenv("KORVANA_SITE_URL"), std::nullopt, {}};

    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 ||
        pthread_attr_setstacksize(&attr, kContextThreadStack) != 0 ||
        pthread_create(&thread, &attr, build_context, &job) != 0) {
        std::fputs("korvana: fatal: unable to create thread with 8MiB stack\n", stderr);
        return kFailureStatus;
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);

    if (!job.context) {
        std::fprintf(stderr,
                     "korvana: the generated application context failed during creation: %s\n",
                     job.error.c_str());
        return kFailureStatus;
    }

    std::string error;
    const int status = run_application(*job.context, error);
    if (!error.empty()) {
        std::fprintf(stderr,
                     "korvana: fatal: an error occurred while running the application: %s\n",
                     error.c_str());
        return kFailureStatus;
    }
    return status;
}

}  // namespace
}  // namespace korvana::shell

int main() {
    return korvana::shell::run();
}
