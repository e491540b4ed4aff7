// What the FreeTDS driver reads besides the connection string: the program's
// own build of the driver, a freetds.conf for each connection attempt (the
// only place FreeTDS takes certificate checks from), held in memory and
// never on disk, and the environment, which must not move a connection or
// change how it is made. Linux only.
//
// The environment is set once, for the whole process, before any thread
// could read it (setenv is not safe beside another thread's getenv): the
// variables with which FreeTDS would pick another version (TDSVER, which
// below 7.1 means no encryption at all), host or port (TDSHOST, TDSPORT),
// server or configuration (TDSQUERY, DSQUERY, SYBASE, FREETDS,
// FREETDSCONF) or login server name (ASA_DATABASE) are cleared, and
// FREETDSCONF and FREETDS name the process's memory file. TDSDUMP and
// TDSDUMPCONFIG, the person's own trace, are kept; the program's driver
// creates their files readable by their owner only.
//
// A CA file is opened here, checked on the opened file (a regular file the
// user may read, not larger than any CA file is, and the person's own, as
// kit/files/ownfile.h asks: whoever may change it chooses whom the viewer takes
// for the server), and named to the driver
// as that open file (/proc/self/fd/N): what FreeTDS reads is what was
// checked, whatever happens to the name meanwhile, and the name itself never
// goes into the file.
#pragma once

#include "kit/data/target.h"

#include <optional>
#include <string>

namespace kit {

// One CA file, opened without waiting on it (a FIFO, a terminal) and kept
// open while it lives. EDatabaseError saying what is wrong with it: missing,
// unreadable, not a regular file, too large, not the person's own.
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

// The library of the program's own FreeTDS ODBC driver (packaging/freetds):
// installed beside the program, else the one its build made; empty when
// neither is there.
std::string OwnFreeTdsDriver();

// Sets the environment as above, once; later calls do nothing. The program
// calls it first thing in main; a connection attempt does otherwise.
void PrepareFreeTdsEnvironment();

// For one connection attempt: the memory file holds the connection's
// freetds.conf for the life of the scope, one attempt at a time.
// EDatabaseError, naming it, when a variable that was cleared is set again,
// or FREETDSCONF or FREETDS names another file: the connection is refused
// rather than made elsewhere.
class TFreeTdsConfScope {
public:
    // No DriverConf: does nothing.
    explicit TFreeTdsConfScope(const TOdbcConnect& odbc);
    ~TFreeTdsConfScope();
    TFreeTdsConfScope(const TFreeTdsConfScope&) = delete;
    TFreeTdsConfScope& operator=(const TFreeTdsConfScope&) = delete;

private:
    std::optional<TCaFile> ca_;
    bool held_ = false;
};

} // namespace kit
