/*
 * Holds an flock on a file in the folder for as long as its descriptor stays open. The constructor
 * either ends with the lock held or throws with nothing left open.
 */
#include "util/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvana::util {

FolderLock::FolderLock(const std::string& folder) {
    std::string path = folder + "/korvana.lock";
    // Close-on-exec: the database and other children must not keep the lock after we exit.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because pread and close may overwrite errno.
        int err = errno;
        char buf[32] = {};
        ssize_t n = pread(fd_, buf, sizeof buf - 1, 0);
        std::string holder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        close(fd_);
        // The destructor does not run when a constructor throws, so the descriptor is closed here
        // by hand.
        fd_ = -1;
        if (err == EWOULDBLOCK) {
            throw std::runtime_error("the data folder " + folder + " is in use by another korvana-server" +
                                     (holder.empty() ? "" : " (pid " + holder + ")") +
                                     ": stop that one first, or choose another --data-dir");
        }
        throw std::runtime_error("cannot lock " + path + ": " + std::strerror(err));
    }
    std::string pid = std::to_string(getpid()) + "\n";
    // Written only once the lock is held, so a refused process never wipes the holder's pid. A
    // failed write is ignored: the pid only serves the error message.
    if (ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] auto w = pwrite(fd_, pid.data(), pid.size(), 0);
    }
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
}

}  // namespace korvana::util
