/*
 * Opens, keeps and closes one ODBC connection, to a SQL Server or to a catalog file, and turns
 * driver failures into exceptions with explanations added. Open copies the properties into
 * target_, and Connect works from that copy with local handles, which become members after the
 * last check has passed. A set dbc_ is what marks the connection open. Failures of opening pass
 * through Explain, which gives way to ECatalogChanged when a file read without locks was written
 * meanwhile. ReadConsistently catches that exception and reads once more, under a TReadScope
 * transaction where one applies.
 */
#include "kit/connection.h"

#include "kit/catalogfile.h"
#include "kit/diagnostics.h"
#include "kit/drivers.h"
#include "kit/freetdsconf.h"
#include "kit/odbcapi.h"
#include "kit/odbctext.h"
#include "kit/utf.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace kit {

TADOConnection::TADOConnection(TComponent* owner) : TComponent(owner) {}

TADOConnection::~TADOConnection() { Close(); }

std::string TADOConnection::OdbcConnectionString() const { return OdbcConnect().ConnectionString; }

TOdbcConnect TADOConnection::OdbcConnect() const
{
    // The file is neither opened nor looked at here, so the string shows Immutable as MakeTarget
    // leaves it, while Connect sets it from the file. The kit:: is needed because this method
    // hides the free function of the same name.
    try {
        return kit::OdbcConnect(MakeTarget(Stored()));
    } catch (const EConnectionString& e) {
        throw EDatabaseError(e.what());
    }
}

TStoredConnection TADOConnection::Stored() const
{
    // The values are matched to members by position alone, so a change of order in
    // TStoredConnection has to be made here too.
    return {ConnectionString, Provider,        ServerDriver,      FileDriver,
            Encryption,       ApplicationName, ConnectionTimeout, CommandTimeout};
}

void TADOConnection::Open()
{
    if (dbc_)
        return;
    // Runs before the properties are read, so the handler can still change them for this attempt.
    if (BeforeConnect)
        BeforeConnect(this);
    try {
        // Emptied first: if MakeTarget throws, Explain must not find the file of an earlier
        // attempt and add a hint about it.
        target_ = {};
        target_ = MakeTarget(Stored());
    } catch (const EConnectionString& e) {
        Explain(EDatabaseError(e.what()), true);
    }
    try {
        Connect();
    } catch (const EDatabaseError& e) {
        Explain(e, true);
    }
}

// Does not return: it ends in the exception of FailChanged or in told, so a caller needs no code
// after it.
void TADOConnection::Explain(const EDatabaseError& e, bool connecting)
{
    // Whatever the driver made of a file that changed under it (a tree's
    // pages of two states can read as a malformed file), the change is the cause.
    if (CatalogChanged())
        FailChanged();
    std::string text = e.what();
    auto line = [&](const std::string& l) {
        if (!l.empty())
            text += "\n" + l;
    };
    line(Tried);
    if (target_.IsFile)
        line(CatalogFailureHint(target_.File, e.NativeErrors, target_.CommandTimeout));
    else if (connecting && !e.Encryption && IntegratedLoginFailed(e.NativeErrors) && target_.IntegratedLogin)
        line(IntegratedLoginHint());
    EDatabaseError told(text, e.NativeErrors);
    told.Encryption = e.Encryption;
    throw told;
}

bool TADOConnection::CatalogChanged() const { return catalog_ && catalog_->Changed(); }

void TADOConnection::FailChanged()
{
    // Built before Close, which releases catalog_ and with it the path read here.
    std::string text = CatalogChangedText(catalog_ ? catalog_->Path() : target_.File, false);
    if (!Tried.empty())
        text += "\n" + Tried;
    Close();
    throw ECatalogChanged(text);
}

void TADOConnection::Connect()
{
    TConnectionTarget& target = target_;
    // Local until the end, so that a throw below leaves the members untouched. Declared before the
    // handles, it is also destroyed after them, and the file stays held until the driver's
    // connection is gone.
    std::unique_ptr<TCatalogFile> catalog;
    if (target.IsFile) {
        // Opened and looked at before the driver opens it, so that nothing
        // blocks on it and no file is created or changed beside it; held
        // open, so that a change to it can be told.
        try {
            catalog = std::make_unique<TCatalogFile>(target.File);
        } catch (const ECatalogFile& e) {
            throw EDatabaseError(e.what());
        }
        target.Immutable = catalog->Mode() == TCatalogOpen::Immutable;
    }
    TOdbcConnect odbc;
    try {
        odbc = kit::OdbcConnect(target);
    } catch (const EConnectionString& e) {
        throw EDatabaseError(e.what());
    }
    const WideText cs = Wide(odbc.ConnectionString, "The connection string");

    THandle env = THandle::Environment();
    if (!env)
        throw EDatabaseError("The ODBC driver manager could not be initialised");
    const TNarrowIsUtf8 utf8;
    THandle dbc = THandle::Allocate(THandleType::Dbc, env);
    if (!dbc)
        Fail(THandleType::Env, env.Get(), "SQLAllocHandle");
    // Has to be set before SQLDriverConnectW to apply to it. ODBC takes the integer in the pointer
    // argument itself, not its address.
    SQLSetConnectAttr(dbc.Get(), SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(target.ConnectionTimeout)), 0);
    SQLRETURN rc;
    bool replaced = false;
    {
        const TFreeTdsConfScope conf(odbc);
        const std::unique_ptr<TDriverOpenWatch> opening =
            catalog ? std::make_unique<TDriverOpenWatch>(catalog->Path()) : nullptr;
        if (catalog && AfterCatalogChecked)
            AfterCatalogChecked();
        rc = SQLDriverConnectW(dbc.Get(), nullptr, const_cast<SQLWCHAR*>(cs.c_str()), SQL_NTS, nullptr, 0, nullptr,
                               SQL_DRIVER_NOPROMPT);
        // Asked after the driver has returned but while the watch still exists. Either sign is
        // enough: the watch released a FIFO, or the path no longer names the file that was
        // checked.
        replaced = opening && (opening->LetGo() || !catalog->StillAtPath());
    }
    // Comes before the throw below, so that the handle already knows it is connected when
    // unwinding releases it.
    if (SQL_SUCCEEDED(rc))
        dbc.SetConnected();
    // The driver opened it by its name, which named another file meanwhile:
    // whatever it made of that, it is not what was checked.
    if (replaced)
        throw EDatabaseError("The catalog file " + catalog->Path() +
                             " was replaced by another file while it was being opened");
    if (!SQL_SUCCEEDED(rc)) {
        std::vector<long> natives;
        std::string msg = Diagnostics(THandleType::Dbc, dbc.Get(), &natives);
        const bool tlsLike = FailedAsTlsFails(dbc.Get());
        if (msg.empty())
            msg = "SQLDriverConnectW failed without a diagnostic";
        const bool tls = target.Encryption.Encrypt != TEncrypt::No || target.Encryption.Trust != TServerTrust::Unchecked;
        std::string why;
        if (target.ServerDriverKind == TSqlServerDriver::FreeTds && tls && tlsLike && !target.IsFile)
            why = WhyNotEncrypted(target.Server, target.Encryption, std::max(1, std::min(target.ConnectionTimeout, 15)));
        // After the driver's own text, which stays whole and first.
        if (!why.empty())
            msg += "\n" + why;
        EDatabaseError failure(msg, std::move(natives));
        // Tells Explain that the cause is already given, so it adds no hint on integrated login.
        failure.Encryption = !why.empty();
        throw failure;
    }
    // The keys went by what the registration says the driver is; before
    // anything is asked of the server, the driver itself must agree.
    if (!target.IsFile && target.ServerDriverKind) {
        const std::string answer = DriverAnswer(dbc);
        // An unrecognised answer gives an empty optional, which differs from every known kind and
        // so is refused as well.
        const std::optional<TSqlServerDriver> is = SqlServerDriverOfLibrary(answer);
        if (is != target.ServerDriverKind)
            throw EDatabaseError("The ODBC driver \"" + target.Driver + "\" is registered as " +
                                 SqlServerDriverName(*target.ServerDriverKind) +
                                 " and was given its keys, but says it is \"" + answer + "\" (" +
                                 (is ? SqlServerDriverName(*is) : "not a SQL Server driver known here") +
                                 "): the connection was closed before any statement.");
    }
    wideCommands_ = WideCommandsExact(dbc);
    narrowReads_ = target.IsFile && NarrowReadsExact(dbc);
    env_ = std::move(env);
    dbc_ = std::move(dbc);
    catalog_ = std::move(catalog);
}

void TADOConnection::Close()
{
    // Order matters: ODBC wants statements freed before their connection, and the connection
    // before its environment. The held file goes last, when the driver is done with it. target_ is
    // kept, so later messages can still name the file.
    idleStmt_.Reset();
    // Rolled back first, because ODBC refuses to disconnect while a transaction is open.
    if (dbc_ && inTrans_) {
        SQLEndTran(SQL_HANDLE_DBC, dbc_.Get(), SQL_ROLLBACK);
        SQLSetConnectAttr(dbc_.Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    inTrans_ = false;
    dbc_.Reset();
    env_.Reset();
    catalog_.reset();
}

// ---------------------------------------------------------------------------

THandle TADOConnection::TakeStatement()
{
    // Taken out of the slot, so a second caller meanwhile gets a handle of its own.
    THandle h = std::move(idleStmt_);
    if (!h) {
        h = THandle::Allocate(THandleType::Stmt, dbc_, &statements_);
        if (!h)
            Fail(THandleType::Dbc, dbc_.Get(), "SQLAllocHandle");
        // Matches no timeout of 0 or more, so a new handle gets the attribute even when the last
        // one had the same value.
        idleStmtTimeout_ = -1;
    }
    // The attribute stays with the handle; set it again only when it changed.
    if (idleStmtTimeout_ != target_.CommandTimeout) {
        SQLSetStmtAttr(h.Get(), SQL_ATTR_QUERY_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(target_.CommandTimeout)), 0);
        idleStmtTimeout_ = target_.CommandTimeout;
    }
    return h;
}

void TADOConnection::ReturnStatement(THandle stmt)
{
    // One idle handle is kept. With the slot full or the connection closed, stmt is released as
    // the parameter goes out of scope.
    if (!idleStmt_ && dbc_)
        idleStmt_ = std::move(stmt);
}

void TADOConnection::BeginTrans()
{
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
    if (!inTrans_)
        throw EDatabaseError("No transaction is active on this connection");
    // Cleared before the driver is asked, so that after a failed end the Close below does not try
    // to roll back again.
    inTrans_ = false;
    const bool ended = SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_.Get(), completion));
    // Read at once, since the next ODBC call on the handle discards its diagnostics.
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
    // A transaction the caller began is left alone: began_ is not set then, and the destructor
    // ends nothing.
    if (connection && !connection->FileDriver.empty() && !connection->InTransaction()) {
        connection->BeginTrans();
        began_ = connection;
    }
}

TReadScope::~TReadScope()
{
    // The read may have closed the connection, as FailChanged does before it throws; then there is
    // nothing left to end.
    if (!began_ || !began_->InTransaction())
        return;
    // An exception leaving the destructor would terminate the program, so a failed end is dealt
    // with here.
    try {
        // Compared with the count at construction, not with zero, so that a scope made while
        // another exception is unwinding can still commit: 1 then and 1 now is success, 2 now
        // means this read failed.
        if (std::uncaught_exceptions() > exceptions_)
            began_->RollbackTrans();
        else
            began_->CommitTrans();
    } catch (const EDatabaseError&) {
        // Nothing was written; what matters is that no lock stays behind.
        began_->Close();
    }
}

// Runs read at most twice, and undo after each run that ended in ECatalogChanged, so undo must
// drop whatever read had gathered. Other exceptions pass through without undo.
void ReadConsistently(TADOConnection* connection, const std::function<void()>& read,
                      const std::function<void()>& undo)
{
    try {
        TReadScope scope(connection);
        read();
        return;
    } catch (const ECatalogChanged&) {
        undo();
    }
    try {
        // FailChanged closed the connection, so beginning a transaction opens it again, and the
        // file is checked and stamped anew.
        TReadScope scope(connection);
        read();
    } catch (const ECatalogChanged&) {
        undo();
        std::string text = CatalogChangedText(connection->Target().File, true);
        if (!connection->Tried.empty())
            text += "\n" + connection->Tried;
        throw ECatalogChanged(text);
    }
}

} // namespace kit
