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
// locale. A NULL reads as empty text. Failures are EDatabaseError carrying
// the driver's own diagnostics.
#pragma once

#include "kit/component.h"

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

class EDatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text as an SQL string literal: quoted, every single quote doubled.
std::string QuotedStr(std::string_view s);

class TStrings {
public:
    void Add(std::string line) { lines_.push_back(std::move(line)); }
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
    int ConnectionTimeout = 15; // seconds, for the login
    int CommandTimeout = 30;    // seconds, per query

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

    // The ODBC connection string the stored settings translate to.
    std::string OdbcConnectionString() const;

    void* OdbcHandle() const { return dbc_; } // SQLHDBC

private:
    friend class TADOQuery;
    // A query reads its whole result before it returns, so the statement
    // handle it used is free again for the next one, nested or not.
    void* TakeStatement();
    void ReturnStatement(void* stmt);
    void EndTrans(short completion);

    void* env_ = nullptr;
    void* dbc_ = nullptr;
    void* idleStmt_ = nullptr;
    int idleStmtTimeout_ = 0;
    bool inTrans_ = false;
    bool wideCommands_ = true;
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
    void Run(bool batch);
    void MakeCurrent(Result&& r);
    size_t Column(std::string_view name) const;
    size_t Cell(int i) const;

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
