// Catalog files read so that no file is ever created or changed: what lies
// at the path and beside it decides how the file is opened, and explains
// what a failure on it means.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kit {

class ECatalogFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TCatalogOpen {
    // A write-ahead-log catalog no writer has open, whose log holds nothing:
    // an ordinary reader would create the -wal and -shm files beside it.
    Immutable,
    // Read with the locks any reader takes: a rollback-journal catalog (a
    // reader creates no file there), or one whose writer is at work.
    Reader,
};

// ECatalogFile, before anything opens it, when the path (UTF-8) names
// nothing, something other than a regular file (a FIFO would block, a
// device read for ever), a file that cannot be read, or a catalog whose
// write-ahead log holds changes its writer left when it stopped.
TCatalogOpen CatalogOpenMode(const std::string& path);

// One line on a failure of the catalog file, from its SQLite result codes
// and what lies beside it: a writer's lock that outlasted the wait, or a
// journal that needs a writer's recovery. Empty when there is nothing to add.
std::string CatalogFailureHint(const std::string& path, const std::vector<long>& resultCodes, int lockTimeout);

} // namespace kit
