// Connection and query components on the ODBC API.
//
// TADOConnection keeps an OLE-DB-style connection string ("Provider=...;
// Data Source=...") as its stored setting and translates it (connstr.h)
// into an ODBC connection when the first query needs one. TADOQuery runs
// one command text and reads every row into memory at once, so that several
// queries can be open on one connection while the outer ones are walked
// further.
//
// Text is UTF-8 in std::string here and UTF-16 on every ODBC call that
// carries it, so what arrives is exact whatever the driver, its name or the
// locale; narrow only where the driver shows it carries UTF-8 unchanged
// (a driver without wide calls takes commands so, and a catalog file's
// driver may hand values back so). A NULL reads as empty text. Failures are EDatabaseError carrying
// the driver's own diagnostics.
#pragma once

#include "kit/component.h"
#include "kit/encryption.h"

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

class EDatabaseError : public std::runtime_error {
public:
    explicit EDatabaseError(const std::string& message, std::vector<long> nativeErrors = {})
        : std::runtime_error(message), NativeErrors(std::move(nativeErrors))
    {
    }
    // The drivers' native error numbers, in the order of their diagnostics.
    std::vector<long> NativeErrors;
};

// A text as an SQL string literal: quoted, every single quote doubled.
std::string QuotedStr(std::string_view s);

class TStrings {
public:
    void Add(std::string line)
    {
        if (lines_.empty())
            lines_.reserve(8); // a query's few lines, in one allocation
        lines_.push_back(std::move(line));
    }
    void Clear() { lines_.clear(); }
    // Every line followed by CR LF: the text sent for a query.
    std::string Text() const;

private:
    std::vector<std::string> lines_;
};

class TADOConnection : public TComponent {
public:
    explicit TADOConnection(TComponent* owner);
    ~TADOConnection() override;

    // Stored settings.
    std::string ConnectionString;
    std::string Provider;
    bool LoginPrompt = true; // no prompt is ever shown; kept as a stored value

    // Installation: which ODBC driver serves the SQL Server provider, and,
    // when EmbeddedDriver is set, that Data Source is a catalog file opened
    // read-only through that driver instead of a server.
    std::string ServerDriver = "FreeTDS";
    std::string EmbeddedDriver;
    // How the connection to a server is encrypted and whose certificates it
    // trusts; given to the driver in its own keys, never in ConnectionString.
    TEncryption Encryption;
    int ConnectionTimeout = 15; // seconds, for the login
    int CommandTimeout = 30;    // seconds, per query; also a catalog file's lock wait
    // The login's application name, so that a server's administrator can
    // tell its connections apart; none when empty.
    std::string ApplicationName;
    // Said on a line of its own after the driver's text of every failure of
    // this connection and its queries: what was tried and where that came from.
    std::string Tried;

    // Runs first whenever Open is to connect; what it raises is the open's failure.
    std::function<void(TObject* Sender)> BeforeConnect;
    // Sees every command text sent, exactly as sent.
    std::function<void(std::string_view)> OnCommand;

    bool Connected() const { return dbc_ != nullptr; }
    void Open();
    void Close(); // ends an open transaction without committing it

    // One transaction at a time. BeginTrans opens the connection first when
    // it is not open yet; after the end of one, each statement is its own again.
    void BeginTrans();
    void CommitTrans();
    void RollbackTrans();
    bool InTransaction() const { return inTrans_; }

    // The ODBC connection string the stored settings translate to, and with
    // it the freetds.conf a FreeTDS driver reads while connecting.
    std::string OdbcConnectionString() const;
    struct TOdbcConnect OdbcConnect() const;

    void* OdbcHandle() const { return dbc_; } // SQLHDBC
    // Statement handles allocated on this connection and not yet freed.
    // The driver manager keeps every handle listed, so a leaked one never
    // shows as a leak of memory; this count shows it.
    int StatementHandles() const { return statements_; }

private:
    friend class TADOQuery;
    // A failure of this connection or one of its queries, told whole: the
    // driver's text first, then Tried, then what the failure suggests.
    [[noreturn]] void Explain(const EDatabaseError& e, bool connecting) const;
    // A query reads its whole result before it returns, so the statement
    // handle it used is free again for the next one, nested or not.
    void* TakeStatement();
    struct TOdbcTarget Target() const;
    void ReturnStatement(void* stmt);
    void FreeStatement(void* stmt);
    void EndTrans(short completion);
    void Connect();

    void* env_ = nullptr;
    void* dbc_ = nullptr;
    void* idleStmt_ = nullptr;
    int idleStmtTimeout_ = 0;
    bool inTrans_ = false;
    bool wideCommands_ = true;
    bool narrowReads_ = false; // values read as UTF-8 bytes, not UTF-16
    // Where values are read, from query to query; sized for the longest
    // value yet, so that the common short ones need no allocation.
    std::vector<char16_t> readBuffer_ = std::vector<char16_t>(1024);
    int statements_ = 0;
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

class TADOQuery : public TComponent {
public:
    explicit TADOQuery(TComponent* owner);
    ~TADOQuery() override;

    TADOConnection* Connection = nullptr;
    TStrings SQL;

    // Sends SQL.Text() and reads the first result's rows; the first row is current.
    void Open();
    // Sends SQL.Text(), a batch of statements, and reads every result, in
    // order; the first is current. A statement failing ends the reading
    // there: the results before it stay readable, and NextRecordset onto
    // it throws its failure.
    void OpenBatch();
    // Makes the batch's next result current (its first row); false when
    // there is none left.
    bool NextRecordset();
    void Close();
    bool Active() const { return active_; }

    bool Eof() const { return row_ >= rows_; }
    void Next();
    int RecordCount() const { return static_cast<int>(rows_); }
    int FieldCount() const { return static_cast<int>(names_.size()); }

    // Current row's column as text, by position or by name.
    const std::string& Fields(int i) const;
    const std::string& FieldByName(std::string_view name) const;
    // The same, moved out for a text that is read once: the field reads
    // empty afterwards. Saves holding every text twice while it is kept.
    std::string TakeField(int i);
    std::string TakeFieldByName(std::string_view name);

private:
    struct Result {
        std::vector<std::string> names;
        std::vector<std::string> cells; // row-major
        size_t rows = 0;
    };
    void Start(bool batch);
    void MakeCurrent(Result&& r);
    size_t Column(std::string_view name) const;
    size_t Cell(int i) const;
    void Run(bool batch); // Open's work once the connection is open

    bool active_ = false;
    std::vector<std::string> names_;
    std::vector<std::string> cells_; // row-major
    size_t rows_ = 0;
    size_t row_ = 0;
    // A batch's results after the current one, and the failure that ended it.
    std::vector<Result> later_;
    size_t next_ = 0;
    std::exception_ptr failure_;
};

} // namespace kit
