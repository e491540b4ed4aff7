// The connection component on the ODBC API.
//
// TADOConnection is handed its target (target.h), checked once as it takes
// it; when the first query needs a connection it connects to it, under
// UTF-8 (see odbctext.h), through the target's hook where the server's
// drivers need more than plain ODBC (serverhook.h), with the driver's own
// answers deciding how text crosses (drivers.h). Its failures, and its queries', are told whole: the driver's
// text, what was tried, and what the failure suggests (diagnostics.h).
// TReadScope holds a catalog file's read lock across many queries, and
// ReadConsistently reads one state of a catalog file even where no lock
// could be had (catalogfile.h).
//
// The login and each query run on a thread of the connection's own
// (driverthread.h; it and what else the queries use: session.h) while the
// calling thread waits, bounded as a whole by ConnectionTimeout and
// CommandTimeout however the bytes come, and calling WhileWaiting
// meanwhile. A wait that ended early leaves nothing half done behind: the
// login or query fails, and a connection that had to be cut under its
// driver is closed.
#pragma once

#include "kit/core/component.h"
#include "kit/core/dberrors.h"
#include "kit/data/handles.h"
#include "kit/data/session.h"
#include "kit/data/target.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

class TCatalogFile;

class TADOConnection : public TComponent {
public:
    explicit TADOConnection(TComponent* owner);
    ~TADOConnection() override;

    // Stored settings, for what the program shows: never read back here.
    std::string ConnectionString;
    std::string Provider;
    bool LoginPrompt = true; // no prompt is ever shown; kept as a stored value

    // Where the connection goes: checked here, once (MakeTarget). A
    // value that cannot be carried leaves the connection refusing to open,
    // and OdbcConnect saying why.
    void SetTarget(TConnectionTarget wanted);

    int ConnectionTimeout = 15; // seconds, for the whole login; 0 for no bound
    int CommandTimeout = 30;    // seconds, for each whole query (0: no bound); also a catalog file's lock wait
    // Bytes a query on a catalog file may fill temporary files with before it
    // is stopped; 0 for CatalogTemporaryBound of the file (catalogfile.h).
    std::uint64_t TemporaryBound = 0;
    // Said on a line of its own after the driver's text of every failure of
    // this connection and its queries: what was tried and where that came from.
    std::string Tried;

    // Runs first whenever Open is to connect; what it raises is the open's failure.
    std::function<void(TObject* Sender)> BeforeConnect;
    // Sees every command text sent, exactly as sent, just before it is
    // sent, on the connection's thread (driverthread.h). What it throws is
    // that statement's failure.
    std::function<void(std::string_view)> OnCommand;
    // Called on the calling thread every few tens of milliseconds while the
    // login or a query runs. What it throws ends the wait: the call is
    // stopped, and the exception passed on in place of the call's outcome.
    std::function<void()> WhileWaiting;
    // Runs once a catalog file has been opened and looked at, just before
    // the driver opens it again by its name.
    std::function<void()> AfterCatalogChecked;

    bool Connected() const { return bool(dbc_); }
    // The person's Cancel, where it is pressed, while a query waits or its
    // reading runs ahead: the statement being answered is stopped and lost,
    // none after it is sent, and the query fails with EAbort. Does nothing
    // when no query is on the connection's thread.
    void Cancel() { session_.Cancel(); }
    void Open();
    void Close(); // ends an open transaction without committing it

    // One transaction at a time. BeginTrans opens the connection first when
    // it is not open yet; after the end of one, each statement is its own again.
    void BeginTrans();
    void CommitTrans();
    void RollbackTrans();
    bool InTransaction() const { return inTrans_; }

    // Where the connection goes, as checked, with the timeouts of the last
    // Open and what it learnt (an instance's port, a file opened immutable).
    const TConnectionTarget& Target() const { return target_; }

    // The ODBC connection string the target translates to now, and with it
    // what the driver reads while connecting.
    std::string OdbcConnectionString() const;
    TOdbcConnect OdbcConnect() const;

    void* OdbcHandle() const { return dbc_.Get(); } // SQLHDBC
    // Statement handles allocated on this connection and not yet freed.
    // The driver manager keeps every handle listed, so a leaked one never
    // shows as a leak of memory; this count shows it.
    int StatementHandles() const { return session_.StatementHandles(); }

    // For the queries on this connection (query.h): what they run on, and
    // how their failures and what they read are judged.
    TSession& Session() { return session_; }
    // A failure of this connection or one of its queries, told whole: the
    // driver's text first, then Tried, then what the failure suggests.
    [[noreturn]] void Explain(const EDatabaseError& e, bool connecting);
    // Whether the catalog file was written since this connection opened it
    // without locks; false on a server or where its locks keep writers out.
    bool CatalogChanged() const;
    // ECatalogChanged, told as Explain tells failures, once the connection
    // that holds what it read of the file is closed.
    [[noreturn]] void FailChanged();
    // The handles go to a call left running, which frees them when it
    // ends: the connection is closed as far as anyone else can tell.
    void GiveAway(THandle& dbc, THandle& env);
    // The statement a query sends on, under the command timeout.
    THandle TakeStatement() { return session_.TakeStatement(dbc_, target_.CommandTimeout); }
    // What a query's wait does while it waits for the driver.
    std::function<void()> WhileQueryRuns();

private:
    // The target with this connection's timeouts; EDatabaseError with the
    // target's refusal, when it was refused.
    TConnectionTarget Timed() const;
    void EndTrans(short completion);
    void Connect();
    // The target's catalog file opened and looked at; none for a server.
    std::unique_ptr<TCatalogFile> OpenCatalog();
    // The driver's keys, an instance's port asked first where they need it.
    TOdbcConnect OdbcForLogin(std::chrono::steady_clock::time_point deadline);
    // The port the browser names for the target's instance, asked on the
    // connection's thread by the login's deadline.
    unsigned InstancePort(const TServerName& at, std::chrono::steady_clock::time_point deadline);

    TConnectionTarget target_;
    // Why the target was refused; empty: taken.
    std::string refused_ = "The connection was given no target: no driver, server or catalog file to go to.";
    THandle env_;
    THandle dbc_;
    bool inTrans_ = false;
    std::unique_ptr<TCatalogFile> catalog_; // held open while connected to it
    TSession session_;
};

// Where the engine takes and drops a lock on the file for every statement
// (a catalog file), holds one read transaction for the life of the scope, so
// that many queries take the lock once. The transaction ends with the scope,
// however it ends, so no lock outlives it. On a server, statements at read
// committed keep no locks and a transaction would only add requests, so the
// scope does nothing there; nor inside a transaction already open.
class TReadScope {
public:
    explicit TReadScope(TADOConnection* connection);
    ~TReadScope();
    TReadScope(const TReadScope&) = delete;
    TReadScope& operator=(const TReadScope&) = delete;

private:
    TADOConnection* began_ = nullptr;
    int exceptions_ = 0;
};

// Runs read in one read scope. Where the catalog file, read without locks,
// changed meanwhile (ECatalogChanged), undo puts back what read did and it
// runs once more, on the file as it is then; changed again, ECatalogChanged
// says so.
void ReadConsistently(TADOConnection* connection, const std::function<void()>& read, const std::function<void()>& undo);

} // namespace kit
