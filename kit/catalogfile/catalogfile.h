// Catalog files read so that no file is ever created or changed: what lies
// at the path and beside it decides how the file is opened, and explains
// what a failure on it means. The file is held open from before the driver
// opens it until the connection ends, so that what was checked is what is
// read, and a read that takes no locks can tell whether the file changed
// under it.
#pragma once

#include "kit/files/regularfile.h"

#include <cstdint>
#include <memory>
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
    // an ordinary reader would create the -wal and -shm files beside it. Read
    // without locks, so a writer that comes meanwhile is noticed by Changed.
    Immutable,
    // Read with the locks any reader takes: a rollback-journal catalog (a
    // reader creates no file there), or one whose writer is at work.
    Reader,
};

class TCatalogFile {
public:
    // Opens the file at path (UTF-8) without blocking and looks at what was
    // opened. ECatalogFile when the path names nothing, something other than
    // a regular file (a FIFO would block, a device read for ever), a file
    // that cannot be read, or a catalog whose write-ahead log a writer holds
    // for itself or left with changes when it stopped.
    explicit TCatalogFile(const std::string& path);
    ~TCatalogFile();
    TCatalogFile(const TCatalogFile&) = delete;
    TCatalogFile& operator=(const TCatalogFile&) = delete;

    TCatalogOpen Mode() const { return mode_; }
    const std::string& Path() const { return path_; }
    std::uint64_t Size() const { return opened_.size; } // when it was opened

    // Whether the file may have been written since it was opened, which
    // matters only where it is read without locks (Immutable); once true,
    // true. Cheap enough to ask after every query.
    bool Changed();
    // Whether the path still names the file held open: asked once the
    // driver, which opens it by its name, has opened it.
    bool StillAtPath() const;

private:
    struct TStamp {
        std::uint64_t size = 0;
        std::int64_t modified = 0; // nanoseconds
        unsigned char header[100] = {};
        bool operator==(const TStamp&) const = default;
    };
    bool Stamp(TStamp& out) const;

    std::string path_;
    TRegularFile file_;
    TCatalogOpen mode_ = TCatalogOpen::Reader;
    bool changed_ = false;
    TStamp opened_;
    int notify_ = -1; // inotify on the opened file, where there is one
};

// For as long as the driver opens the catalog file by its name, which is the
// only way it can be given one: a FIFO put at that name meanwhile would hold
// the driver's open until a writer came, for ever. Here one comes (writing
// nothing), so that the open returns; TCatalogFile::StillAtPath then tells
// that the file was replaced. Nothing is done where no FIFO is put there.
class TDriverOpenWatch {
public:
    explicit TDriverOpenWatch(const std::string& path);
    ~TDriverOpenWatch();
    // Whether it let an open of a FIFO at the name go.
    bool LetGo() const;
    TDriverOpenWatch(const TDriverOpenWatch&) = delete;
    TDriverOpenWatch& operator=(const TDriverOpenWatch&) = delete;

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

// The bytes of the engine's temporary files (a sort's, a subquery's) this
// process has open. They leave no name in their folder, so only their
// descriptors tell: seen on Linux only, 0 elsewhere.
std::uint64_t EngineTemporaryBytes();
// How far a query on a catalog file of this size may grow them before it is
// stopped, where no bound is given: twice the file (the three tables' rows,
// sorted, fit in that), and never less than 512 MiB.
std::uint64_t CatalogTemporaryBound(std::uint64_t fileSize);

// The folder SQLite keeps its temporary files in, as it chooses it
// (SQLITE_TMPDIR, TMPDIR, then /var/tmp, /usr/tmp, /tmp; Windows' own);
// empty when none will do.
std::string EngineTemporaryFolder();

// One line on a failure of the catalog file, from its SQLite result codes
// and what lies beside it: a full temporary folder, a writer's lock that
// outlasted the wait, or a journal that needs a writer's recovery. Empty
// when there is nothing to add.
std::string CatalogFailureHint(const std::string& path, const std::vector<long>& resultCodes, int lockTimeout);

// What a reading told that changed while it was being read says; again when
// it changed while being read a second time.
std::string CatalogChangedText(const std::string& path, bool again);

} // namespace kit
