// An exclusive lock on a folder for as long as the object lives: a second process that asks
// for it is refused at once and told which process holds it.
#pragma once

#include <string>

namespace korvana::util {

class FolderLock {
public:
    // Locks <folder>/korvana.lock (created if missing). Throws std::runtime_error with a
    // message for the operator when another process holds it.
    explicit FolderLock(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace korvana::util
