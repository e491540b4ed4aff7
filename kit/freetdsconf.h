// A freetds.conf for one connection attempt, the only place the FreeTDS
// driver takes certificate checks from: held in memory (never on disk) and
// named to the driver through FREETDSCONF / FREETDS for the life of the
// scope; the environment is as it was afterwards. Linux only.
//
// A CA file is opened here, checked on the opened file (a regular file the
// user may read, not larger than any CA file is), and named to the driver
// as that open file (/proc/self/fd/N): what FreeTDS reads is what was
// checked, whatever happens to the name meanwhile, and the name itself never
// goes into the file.
#pragma once

#include "kit/target.h"

#include <optional>
#include <string>

namespace kit {

// One CA file, opened without waiting on it (a FIFO, a terminal) and kept
// open while it lives. EDatabaseError saying what is wrong with it: missing,
// unreadable, not a regular file, too large.
class TCaFile {
public:
    explicit TCaFile(const std::string& path);
    ~TCaFile();
    TCaFile(const TCaFile&) = delete;
    TCaFile& operator=(const TCaFile&) = delete;
    // The opened file by a name that reopens it, for as long as this lives.
    std::string OpenedPath() const;
    // Its whole text.
    std::string Read() const;

private:
    std::string path_;
    int fd_ = -1;
};

class TFreeTdsConfScope {
public:
    // No FreeTdsConf: does nothing.
    explicit TFreeTdsConfScope(const TOdbcConnect& odbc);
    ~TFreeTdsConfScope();
    TFreeTdsConfScope(const TFreeTdsConfScope&) = delete;
    TFreeTdsConfScope& operator=(const TFreeTdsConfScope&) = delete;

private:
    std::optional<TCaFile> ca_;
    int fd_ = -1;
    std::optional<std::string> saved_[2];
};

} // namespace kit
