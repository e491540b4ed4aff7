// What a connection's queries run on once it is connected: the thread of
// its own for the driver calls that may block (driverthread.h), the
// statement handle kept between queries, the buffer values are read
// through, the server connection's sockets (sockets.h), how text crosses
// to and from its driver, the hook that stops the query on that thread
// (the person's Cancel), and a query's reading left running ahead there.
// The connection owns it and its queries use it; it knows neither.
//
// One reading at a time: one run ahead is ended, kept for its query or
// dropped with what it read, before anything else is done on the session.
//
// Needs no Qt.
#pragma once

#include "kit/data/handles.h"
#include "kit/data/sockets.h"

#include <functional>
#include <memory>
#include <vector>

namespace kit {

class TDriverThread;

class TSession {
public:
    TSession();
    ~TSession();
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    // Made when first asked for. After a call was left behind on it, the
    // thread belongs to that call: Abandon, and the next call gets a new one.
    TDriverThread& Driver();
    void Abandon();

    // As the driver showed at the login: commands sent as UTF-16 (not
    // narrow), values read as UTF-8 bytes (not UTF-16).
    bool wideCommands = true;
    bool narrowReads = false;
    // The server connection's, where they can be told; ended to cut a call
    // that an interrupt does not end.
    std::vector<TSocketId> sockets;

    // A query reads its whole result before it returns, so the statement
    // handle it used is free again for the next one, nested or not. One
    // that is not given back (a query failed midway) is freed as it goes.
    // Its query timeout is seconds, set on the handle only when it changed.
    THandle TakeStatement(const THandle& dbc, int seconds);
    void ReturnStatement(THandle stmt);
    // Statement handles allocated and not yet freed (the driver manager
    // keeps every handle listed, so a leaked one never shows as a leak of
    // memory; this count shows it).
    int StatementHandles() const { return statements_; }

    // Where values are read, from query to query; sized for the longest
    // value yet, so that the common short ones need no allocation. An empty
    // one given back (a reading left running keeps its own) is a new one.
    std::vector<char16_t> TakeBuffer();
    void ReturnBuffer(std::vector<char16_t> buffer);

    // What stops the query on the thread (none: nothing to stop).
    void OnCancel(std::function<void()> cancel);
    void Cancel();

    // A reading run ahead and not yet waited for, and how it is ended:
    // keep, waited for and its results kept for its query; else stopped
    // and dropped with them. Ending it (or its query ending it) forgets it.
    void Pend(std::function<void(bool keep)> end);
    void Unpend();
    void EndPending(bool keep);

    // What a connection closed leaves: no statement, no sockets. The
    // thread stays for the next login.
    void Clear();

private:
    std::unique_ptr<TDriverThread> driver_;
    THandle idleStmt_;
    int idleStmtTimeout_ = 0;
    int statements_ = 0;
    std::vector<char16_t> buffer_;
    std::function<void()> cancel_;
    std::function<void(bool keep)> pending_;
};

} // namespace kit
