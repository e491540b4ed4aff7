#include "kit/data/connection.h"

#include "kit/catalogfile/catalogfile.h"
#include "kit/data/diagnostics.h"
#include "kit/data/driverthread.h"
#include "kit/data/drivers.h"
#include "kit/data/serverhook.h"
#include "kit/data/odbcapi.h"
#include "kit/data/odbctext.h"
#include "kit/data/sockets.h"
#include "kit/core/utf.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace kit {

TADOConnection::TADOConnection(TComponent* owner) : TComponent(owner) {}

TADOConnection::~TADOConnection() { Close(); }

std::string TADOConnection::OdbcConnectionString() const { return OdbcConnect().ConnectionString; }

namespace {

TOdbcConnect DriverKeys(const TConnectionTarget& target)
{
    try {
        return kit::OdbcConnect(target);
    } catch (const EConnectionString& e) {
        throw EDatabaseError(e.what());
    }
}

} // namespace

TOdbcConnect TADOConnection::OdbcConnect() const { return DriverKeys(Timed()); }

void TADOConnection::SetTarget(TConnectionTarget wanted)
{
    refused_.clear();
    try {
        target_ = MakeTarget(std::move(wanted));
    } catch (const EConnectionString& e) {
        target_ = {};
        refused_ = e.what();
    }
}

TConnectionTarget TADOConnection::Timed() const
{
    if (!refused_.empty())
        throw EDatabaseError(refused_);
    TConnectionTarget t = target_;
    t.ConnectionTimeout = ConnectionTimeout;
    t.CommandTimeout = CommandTimeout;
    t.InstancePort = 0;
    t.Immutable = false;
    return t;
}

void TADOConnection::Open()
{
    if (dbc_)
        return;
    if (BeforeConnect)
        BeforeConnect(this);
    try {
        Connect();
    } catch (const EDatabaseError& e) {
        Explain(e, true);
    }
}

void TADOConnection::Explain(const EDatabaseError& e, bool connecting)
{
    // Whatever the driver made of a file that changed under it (a tree's
    // pages of two states can read as a malformed file), the change is the cause.
    if (CatalogChanged())
        FailChanged();
    // The driver's text stays whole and first; what the program adds comes
    // after it, line by line, and is told apart from it.
    std::string own = e.Own();
    auto line = [&](const std::string& l) {
        if (!l.empty())
            own += (own.empty() ? "" : "\n") + l;
    };
    // While logging in, a link that failed is as often one never made: the
    // server's hook tells those apart.
    if (!connecting && !target_.IsFile && ConnectionLost(dbc_.Get(), e))
        line(ConnectionLostText());
    line(Tried);
    if (target_.IsFile)
        line(CatalogFailureHint(target_.File, e.NativeErrors, target_.CommandTimeout));
    else if (target_.Hook)
        line(target_.Hook->Hint(target_, e, connecting));
    EDatabaseError told(e.Said(), own, e.NativeErrors);
    told.Encryption = e.Encryption;
    told.LinkFailed = e.LinkFailed;
    throw told;
}

bool TADOConnection::CatalogChanged() const { return catalog_ && catalog_->Changed(); }

void TADOConnection::FailChanged()
{
    const std::string text = CatalogChangedText(catalog_ ? catalog_->Path() : target_.File, false);
    Close();
    throw ECatalogChanged(text, Tried, {});
}

namespace {

// What the login's thread works on and leaves: its own, so that a login
// left behind touches nothing of the connection.
struct TLogin {
    THandle env, dbc;
    bool connected = false;
    std::string msg;
    std::string why; // why TLS failed, where the driver does not say
    std::vector<long> natives;
    bool encryption = false; // the failure was the encryption's
    std::string answer;      // what the driver says it is
    bool wide = true, narrow = false;
    std::vector<TSocketId> sockets;
    std::atomic<bool> cut{false}; // ended under the driver: nothing more is asked
};

// The login itself, on the login's thread: connects login.dbc with cs, and
// asks the driver what it is and how it takes text; on a failure, the
// driver's words, and why TLS failed where the driver does not say (the
// target's hook).
void LogIn(TLogin& login, const WideText& cs, const TConnectionTarget& target, const std::vector<TSocketId>& before)
{
    const TNarrowIsUtf8 utf8;
    const SQLRETURN rc = SQLDriverConnectW(login.dbc.Get(), nullptr, const_cast<SQLWCHAR*>(cs.c_str()), SQL_NTS,
                                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        login.msg = Diagnostics(THandleType::Dbc, login.dbc.Get(), &login.natives);
        if (login.msg.empty())
            login.msg = "SQLDriverConnectW failed without a diagnostic";
        if (target.Hook && !login.cut) {
            // After the driver's own text, which stays whole and first.
            login.why = target.Hook->WhyNotEncrypted(target, login.natives);
            login.encryption = !login.why.empty();
        }
        return;
    }
    login.dbc.SetConnected();
    login.connected = true;
    login.sockets = OpenedSince(before);
    if (!target.IsFile)
        login.answer = DriverAnswer(login.dbc);
    login.wide = WideCommandsExact(login.dbc);
    login.narrow = target.IsFile && NarrowReadsExact(login.dbc);
}

// The login's handles, allocated; its whole time bounded by `timeout`.
std::shared_ptr<TLogin> NewLogin(int timeout)
{
    auto login = std::make_shared<TLogin>();
    login->env = THandle::Environment();
    if (!login->env)
        throw EDatabaseError("The ODBC driver manager could not be initialised");
    login->dbc = THandle::Allocate(THandleType::Dbc, login->env);
    if (!login->dbc)
        Fail(THandleType::Env, login->env.Get(), "SQLAllocHandle");
    SQLSetConnectAttr(login->dbc.Get(), SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0);
    return login;
}

// How a login is ended early. It cannot be interrupted; its connection,
// once it has one (the sockets opened since `before`), can be ended.
TDriverThread::TStop LoginStop(const std::shared_ptr<TLogin>& login, const std::vector<TSocketId>& before)
{
    TDriverThread::TStop stop;
    if (SocketsCanBeCut())
        stop.cut = [login, before] {
            login->cut = true;
            ShutDown(OpenedSince(before));
        };
    stop.cleanUp = [login] {
        login->dbc.Reset();
        login->env.Reset();
    };
    return stop;
}

// Where the driver named is not installed, so that the driver manager
// could not load it, what is installed of its kind; empty otherwise. The
// hook's own build of a driver is loaded by its path.
std::string NotInstalledHere(const TConnectionTarget& target)
{
    if (!target.DriverLibrary.empty())
        return {};
    if (target.IsFile)
        return NotInstalled(target.Driver, IsSqliteDriver);
    const TServerHook* hook = target.Hook;
    return NotInstalled(target.Driver, [hook](const std::string& name) { return !hook || hook->Serves(name); });
}

EDatabaseError LoginTimedOut(int seconds)
{
    return EDatabaseError("The login did not finish within " + std::to_string(seconds) +
                          " seconds (the connection timeout), and was given up.");
}

} // namespace

unsigned TADOConnection::InstancePort(const TServerName& at, std::chrono::steady_clock::time_point deadline)
{
    struct TAsked {
        std::atomic<bool> stop{false};
        unsigned port = 0;
    };
    const auto asked = std::make_shared<TAsked>();
    const int timeout = target_.ConnectionTimeout;
    const std::chrono::milliseconds wait = std::chrono::seconds(std::max(timeout, 0));
    TDriverThread::TStop stop;
    stop.interrupt = [asked] { asked->stop = true; };
    std::exception_ptr stopped;
    const TDriverThread::TEnd end = session_.Driver().Run(
        [asked, hook = target_.Hook, at, wait] { asked->port = hook->InstancePort(at, wait, asked->stop); }, deadline,
        WhileWaiting, stop, &stopped);
    if (end == TDriverThread::TEnd::Abandoned)
        session_.Abandon();
    if (end != TDriverThread::TEnd::Done) {
        if (stopped)
            std::rethrow_exception(stopped);
        throw LoginTimedOut(timeout);
    }
    return asked->port;
}

std::unique_ptr<TCatalogFile> TADOConnection::OpenCatalog()
{
    if (!target_.IsFile)
        return nullptr;
    // Opened and looked at before the driver opens it, so that nothing
    // blocks on it and no file is created or changed beside it; held open,
    // so that a change to it can be told.
    std::unique_ptr<TCatalogFile> catalog;
    try {
        catalog = std::make_unique<TCatalogFile>(target_.File);
    } catch (const ECatalogFile& e) {
        throw EDatabaseError(e.what());
    }
    target_.Immutable = catalog->Mode() == TCatalogOpen::Immutable;
    return catalog;
}

TOdbcConnect TADOConnection::OdbcForLogin(std::chrono::steady_clock::time_point deadline)
{
    TOdbcConnect odbc = DriverKeys(target_);
    if (!odbc.BrowserInstance.empty() && target_.Hook) {
        target_.InstancePort = InstancePort(ServerAt(target_), deadline);
        odbc = DriverKeys(target_);
    }
    return odbc;
}

void TADOConnection::Connect()
{
    target_ = Timed();
    const TConnectionTarget& target = target_;
    std::unique_ptr<TCatalogFile> catalog = OpenCatalog();
    // The browser's answer takes its part of the login's time.
    const TDriverThread::Clock::time_point deadline = Deadline(target.ConnectionTimeout);
    const TOdbcConnect odbc = OdbcForLogin(deadline);
    const WideText cs = Wide(odbc.ConnectionString, "The connection string");
    const auto login = NewLogin(target.ConnectionTimeout);
    const std::vector<TSocketId> before = TcpSockets();
    const auto call = [login, cs, target, before] { LogIn(*login, cs, target, before); };
    TDriverThread::TStop stop = LoginStop(login, before);
    std::exception_ptr stopped;
    TDriverThread::TEnd end;
    bool replaced = false;
    {
        const std::unique_ptr<TConnectScope> conf = target.Hook ? target.Hook->WhileConnecting(odbc) : nullptr;
        const std::unique_ptr<TDriverOpenWatch> opening =
            catalog ? std::make_unique<TDriverOpenWatch>(catalog->Path()) : nullptr;
        if (catalog && AfterCatalogChecked)
            AfterCatalogChecked();
        end = session_.Driver().Run(call, deadline, WhileWaiting, stop, &stopped);
        replaced = end != TDriverThread::TEnd::Abandoned && opening && (opening->LetGo() || !catalog->StillAtPath());
    }
    if (end == TDriverThread::TEnd::Abandoned)
        session_.Abandon();
    else if (end == TDriverThread::TEnd::Stopped)
        stop.cleanUp();
    if (end != TDriverThread::TEnd::Done) {
        if (stopped)
            std::rethrow_exception(stopped);
        throw LoginTimedOut(target.ConnectionTimeout);
    }
    // The driver opened it by its name, which named another file meanwhile:
    // whatever it made of that, it is not what was checked.
    if (replaced)
        throw EDatabaseError("The catalog file " + catalog->Path() +
                             " was replaced by another file while it was being opened");
    if (!login->connected) {
        EDatabaseError failure(login->msg, login->why.empty() ? NotInstalledHere(target) : login->why,
                               std::move(login->natives));
        failure.Encryption = login->encryption;
        throw failure;
    }
    // The keys went by what the registration says the driver is; before
    // anything is asked of the server, the driver itself must agree (the
    // login's handles go with it otherwise).
    if (!target.IsFile && target.Hook)
        target.Hook->CheckAnswer(target, login->answer);
    session_.wideCommands = login->wide;
    session_.narrowReads = login->narrow;
    env_ = std::move(login->env);
    dbc_ = std::move(login->dbc);
    session_.sockets = std::move(login->sockets);
    catalog_ = std::move(catalog);
}

void TADOConnection::GiveAway(THandle& dbc, THandle& env)
{
    session_.Clear();
    dbc = std::move(dbc_);
    env = std::move(env_);
    inTrans_ = false;
    catalog_.reset();
}

void TADOConnection::Close()
{
    session_.EndPending(false);
    session_.Clear();
    if (dbc_ && inTrans_) {
        SQLEndTran(SQL_HANDLE_DBC, dbc_.Get(), SQL_ROLLBACK);
        SQLSetConnectAttr(dbc_.Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    inTrans_ = false;
    dbc_.Reset();
    env_.Reset();
    catalog_.reset();
}

// On a catalog file, the engine's temporary files are watched too while a
// query runs: a query that would fill the disk before its time is up is
// stopped.
std::function<void()> TADOConnection::WhileQueryRuns()
{
    if (!catalog_)
        return WhileWaiting;
    const std::uint64_t bound = TemporaryBound ? TemporaryBound : CatalogTemporaryBound(catalog_->Size());
    return [this, bound] {
        if (WhileWaiting)
            WhileWaiting();
        if (EngineTemporaryBytes() > bound)
            throw EDatabaseError("The query filled more than " + std::to_string(bound >> 20) +
                                 " MB of temporary files, more than a query on this catalog file needs "
                                 "(a view without end?), and was stopped.");
    };
}

// ---------------------------------------------------------------------------

void TADOConnection::BeginTrans()
{
    session_.EndPending(false);
    if (inTrans_)
        throw EDatabaseError("A transaction is already active on this connection");
    Open();
    if (!SQL_SUCCEEDED(
            SQLSetConnectAttr(dbc_.Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
        Fail(THandleType::Dbc, dbc_.Get(), "SQLSetConnectAttr");
    inTrans_ = true;
}

void TADOConnection::CommitTrans() { EndTrans(SQL_COMMIT); }

void TADOConnection::RollbackTrans() { EndTrans(SQL_ROLLBACK); }

void TADOConnection::EndTrans(short completion)
{
    session_.EndPending(false);
    if (!inTrans_)
        throw EDatabaseError("No transaction is active on this connection");
    inTrans_ = false;
    const bool ended = SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_.Get(), completion));
    std::string failure = ended ? std::string() : Diagnostics(THandleType::Dbc, dbc_.Get());
    // Back to a transaction per statement even when the end failed, which
    // ends whatever is still open.
    if (!SQL_SUCCEEDED(
            SQLSetConnectAttr(dbc_.Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0))) {
        failure = Diagnostics(THandleType::Dbc, dbc_.Get());
        Close(); // no lock may stay behind
    }
    if (!ended || !failure.empty())
        throw EDatabaseError(failure.empty() ? "SQLEndTran failed without a diagnostic" : failure);
}

// ---------------------------------------------------------------------------

TReadScope::TReadScope(TADOConnection* connection) : exceptions_(std::uncaught_exceptions())
{
    if (connection && connection->Target().IsFile && !connection->InTransaction()) {
        connection->BeginTrans();
        began_ = connection;
    }
}

TReadScope::~TReadScope()
{
    if (!began_ || !began_->InTransaction())
        return;
    try {
        if (std::uncaught_exceptions() > exceptions_)
            began_->RollbackTrans();
        else
            began_->CommitTrans();
    } catch (const EDatabaseError&) {
        // Nothing was written; what matters is that no lock stays behind.
        began_->Close();
    }
}

void ReadConsistently(TADOConnection* connection, const std::function<void()>& read, const std::function<void()>& undo)
{
    try {
        TReadScope scope(connection);
        read();
        return;
    } catch (const ECatalogChanged&) {
        undo();
    }
    try {
        TReadScope scope(connection);
        read();
    } catch (const ECatalogChanged&) {
        undo();
        throw ECatalogChanged(CatalogChangedText(connection->Target().File, true), connection->Tried, {});
    }
}

} // namespace kit
