#include "kit/db.h"

#ifdef _WIN32
// The ODBC headers of Windows expect its base types declared first.
#define NOMINMAX
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <filesystem>

namespace kit {

namespace {

bool IEquals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool IContains(std::string_view hay, std::string_view needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           }) != hay.end();
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// All diagnostic records of a handle, in the driver's order.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle)
{
    std::string out;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6];
        SQLINTEGER native = 0;
        std::string msg(512, '\0');
        SQLSMALLINT len = 0;
        SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, reinterpret_cast<SQLCHAR*>(msg.data()),
                                     static_cast<SQLSMALLINT>(msg.size()), &len);
        if (rc == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
            msg.assign(static_cast<size_t>(len) + 1, '\0');
            rc = SQLGetDiagRec(type, handle, i, state, &native, reinterpret_cast<SQLCHAR*>(msg.data()),
                               static_cast<SQLSMALLINT>(msg.size()), &len);
        }
        if (!SQL_SUCCEEDED(rc))
            break;
        msg.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size()));
        if (!out.empty())
            out += '\n';
        out += msg;
    }
    return out;
}

[[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const char* call)
{
    std::string msg = handle ? Diagnostics(type, handle) : std::string();
    if (msg.empty())
        msg = std::string(call) + " failed without a diagnostic";
    throw EDatabaseError(msg);
}


// One column of the current row, whole, however long and whatever length
// the driver announces (or does not): read in small pieces until it is in.
void ReadText(SQLHSTMT st, SQLUSMALLINT col, std::string& out)
{
    char buf[512];
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(st, col, SQL_C_CHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA)
            return;
        if (!SQL_SUCCEEDED(rc))
            Fail(SQL_HANDLE_STMT, st, "SQLGetData");
        const bool whole = ind != SQL_NO_TOTAL && ind < static_cast<SQLLEN>(sizeof buf);
        // A driver may stop a piece short of the buffer (at a character
        // boundary), so a partial piece ends at its terminator.
        out.append(buf, whole ? static_cast<size_t>(ind) : strnlen(buf, sizeof buf - 1));
        if (rc == SQL_SUCCESS)
            return;
    }
}

} // namespace

std::string QuotedStr(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    for (char c : s) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::string Braced(std::string_view v)
{
    std::string out = "{";
    for (char c : v) {
        out += c;
        if (c == '}')
            out += '}';
    }
    out += '}';
    return out;
}

std::string OdbcValue(std::string_view v)
{
    const bool plain = v.find_first_of(";{}=") == std::string_view::npos && Trim(v) == v;
    return plain ? std::string(v) : Braced(v);
}

std::string OleDbValue(std::string_view v)
{
    const bool plain = v.find_first_of(";\"'") == std::string_view::npos && Trim(v) == v;
    if (plain)
        return std::string(v);
    const char q = v.find('"') == std::string_view::npos ? '"' : v.find('\'') == std::string_view::npos ? '\'' : '"';
    std::string out(1, q);
    for (char c : v) {
        out += c;
        if (c == q)
            out += q;
    }
    out += q;
    return out;
}

std::string ConnectionStringValue(std::string_view cs, std::string_view key)
{
    size_t i = 0;
    while (i < cs.size()) {
        const size_t eq = cs.find('=', i);
        if (eq == std::string_view::npos)
            break;
        const std::string_view k = Trim(cs.substr(i, eq - i));
        size_t j = eq + 1;
        while (j < cs.size() && cs[j] == ' ')
            ++j;
        std::string value;
        if (j < cs.size() && (cs[j] == '"' || cs[j] == '\'')) {
            // Quoted value: a doubled quote stands for itself.
            const char q = cs[j++];
            while (j < cs.size()) {
                if (cs[j] == q) {
                    if (j + 1 < cs.size() && cs[j + 1] == q) {
                        value += q;
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                value += cs[j++];
            }
            const size_t semi = cs.find(';', j);
            i = semi == std::string_view::npos ? cs.size() : semi + 1;
        } else {
            const size_t semi = cs.find(';', j);
            const size_t end = semi == std::string_view::npos ? cs.size() : semi;
            value = std::string(Trim(cs.substr(j, end - j)));
            i = end + 1;
        }
        if (IEquals(k, key))
            return value;
    }
    return {};
}

std::string ReadOnlyFileUri(std::string_view path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out += "?mode=ro";
    return out;
}

std::string TStrings::Text() const
{
    std::string out;
    size_t n = 0;
    for (const auto& l : lines_)
        n += l.size() + 2;
    out.reserve(n);
    for (const auto& l : lines_) {
        out += l;
        out += "\r\n";
    }
    return out;
}

// ---------------------------------------------------------------------------

TADOConnection::TADOConnection(TComponent* owner) : TComponent(owner) {}

TADOConnection::~TADOConnection() { Close(); }

std::string TADOConnection::OdbcConnectionString() const
{
    const std::string source = ConnectionStringValue(ConnectionString, "Data Source");
    if (!EmbeddedDriver.empty()) {
        const std::string abs = std::filesystem::absolute(std::filesystem::path(source)).lexically_normal().string();
        return "Driver=" + Braced(EmbeddedDriver) + ";Database=" + ReadOnlyFileUri(abs) + ";";
    }
    std::string provider = ConnectionStringValue(ConnectionString, "Provider");
    if (provider.empty())
        provider = Provider;
    if (!IEquals(provider.substr(0, 8), "SQLOLEDB"))
        throw EDatabaseError("Provider cannot be found: " + provider);

    std::string out = "Driver=" + Braced(ServerDriver);
    out += ";Server=" + OdbcValue(source);
    out += ";Database=" + OdbcValue(ConnectionStringValue(ConnectionString, "Initial Catalog"));
    if (IEquals(ConnectionStringValue(ConnectionString, "Integrated Security"), "SSPI"))
        out += ";Trusted_Connection=yes";
    if (IContains(ServerDriver, "freetds") || IContains(ServerDriver, "tdsodbc"))
        out += ";TDS_Version=7.4;ClientCharset=UTF-8";
    out += ';';
    return out;
}

void TADOConnection::Open()
{
    if (dbc_)
        return;
    const std::string cs = OdbcConnectionString();

    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        throw EDatabaseError("The ODBC driver manager could not be initialised");
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);

    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        std::string msg = Diagnostics(SQL_HANDLE_ENV, env);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        throw EDatabaseError(msg.empty() ? "SQLAllocHandle failed without a diagnostic" : msg);
    }
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(ConnectionTimeout)),
                      0);
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(cs.c_str())),
                                          static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        std::string msg = Diagnostics(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        throw EDatabaseError(msg.empty() ? "SQLDriverConnect failed without a diagnostic" : msg);
    }
    env_ = env;
    dbc_ = dbc;
}

void TADOConnection::Close()
{
    if (idleStmt_) {
        SQLFreeHandle(SQL_HANDLE_STMT, idleStmt_);
        idleStmt_ = nullptr;
    }
    if (dbc_ && inTrans_) {
        SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    inTrans_ = false;
    if (dbc_) {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        dbc_ = nullptr;
    }
    if (env_) {
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
        env_ = nullptr;
    }
}

// ---------------------------------------------------------------------------

void* TADOConnection::TakeStatement()
{
    SQLHSTMT h = idleStmt_;
    idleStmt_ = nullptr;
    if (!h) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h)))
            Fail(SQL_HANDLE_DBC, dbc_, "SQLAllocHandle");
        idleStmtTimeout_ = -1;
    }
    // The attribute stays with the handle; set it again only when it changed.
    if (idleStmtTimeout_ != CommandTimeout) {
        SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(CommandTimeout)),
                       0);
        idleStmtTimeout_ = CommandTimeout;
    }
    return h;
}

void TADOConnection::ReturnStatement(void* stmt)
{
    if (idleStmt_ || !dbc_)
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    else
        idleStmt_ = stmt;
}

void TADOConnection::BeginTrans()
{
    if (inTrans_)
        throw EDatabaseError("A transaction is already active on this connection");
    Open();
    if (!SQL_SUCCEEDED(
            SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
        Fail(SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr");
    inTrans_ = true;
}

void TADOConnection::CommitTrans() { EndTrans(SQL_COMMIT); }

void TADOConnection::RollbackTrans() { EndTrans(SQL_ROLLBACK); }

void TADOConnection::EndTrans(short completion)
{
    if (!inTrans_)
        throw EDatabaseError("No transaction is active on this connection");
    inTrans_ = false;
    const bool ended = SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, completion));
    std::string failure = ended ? std::string() : Diagnostics(SQL_HANDLE_DBC, dbc_);
    // Back to a transaction per statement even when the end failed, which
    // ends whatever is still open.
    if (!SQL_SUCCEEDED(
            SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0))) {
        failure = Diagnostics(SQL_HANDLE_DBC, dbc_);
        Close(); // no lock may stay behind
    }
    if (!ended || !failure.empty())
        throw EDatabaseError(failure.empty() ? "SQLEndTran failed without a diagnostic" : failure);
}

// ---------------------------------------------------------------------------

TReadScope::TReadScope(TADOConnection* connection) : exceptions_(std::uncaught_exceptions())
{
    if (connection && !connection->EmbeddedDriver.empty() && !connection->InTransaction()) {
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

// ---------------------------------------------------------------------------

TADOQuery::TADOQuery(TComponent* owner) : TComponent(owner) {}

TADOQuery::~TADOQuery() { Close(); }

void TADOQuery::Open()
{
    // The statement of this Open: back to the connection for the next query
    // once its result is read, freed if the query fails midway.
    struct Lease {
        TADOConnection* c;
        SQLHSTMT h;
        bool done = false;
        ~Lease()
        {
            if (done)
                c->ReturnStatement(h);
            else
                SQLFreeHandle(SQL_HANDLE_STMT, h);
        }
    };

    Close();
    if (!Connection)
        throw EDatabaseError("Missing Connection or ConnectionString");
    Connection->Open();
    const std::string text = SQL.Text();
    if (Connection->OnCommand)
        Connection->OnCommand(text);

    Lease st{Connection, Connection->TakeStatement()};
    SQLRETURN rc = SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                                 static_cast<SQLINTEGER>(text.size()));
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc))
        Fail(SQL_HANDLE_STMT, st.h, "SQLExecDirect");

    SQLSMALLINT ncols = 0;
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(SQLNumResultCols(st.h, &ncols)))
        Fail(SQL_HANDLE_STMT, st.h, "SQLNumResultCols");

    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(ncols));
    for (SQLUSMALLINT c = 1; c <= ncols; ++c) {
        SQLCHAR name[256];
        SQLSMALLINT len = 0;
        if (!SQL_SUCCEEDED(SQLColAttribute(st.h, c, SQL_DESC_NAME, name, sizeof name, &len, nullptr)))
            Fail(SQL_HANDLE_STMT, st.h, "SQLColAttribute");
        names.emplace_back(reinterpret_cast<char*>(name), std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), sizeof name - 1));
    }

    std::vector<std::string> cells;
    size_t rows = 0;
    if (ncols > 0) {
        while ((rc = SQLFetch(st.h)) != SQL_NO_DATA) {
            if (!SQL_SUCCEEDED(rc))
                Fail(SQL_HANDLE_STMT, st.h, "SQLFetch");
            for (SQLUSMALLINT c = 1; c <= ncols; ++c)
                ReadText(st.h, c, cells.emplace_back());
            ++rows;
        }
    }
    // Errors raised after the rows (a failing later statement) surface here.
    while ((rc = SQLMoreResults(st.h)) != SQL_NO_DATA) {
        if (!SQL_SUCCEEDED(rc))
            Fail(SQL_HANDLE_STMT, st.h, "SQLMoreResults");
    }
    SQLFreeStmt(st.h, SQL_CLOSE);
    st.done = true;

    names_ = std::move(names);
    cells_ = std::move(cells);
    rows_ = rows;
    row_ = 0;
    active_ = true;
}

void TADOQuery::Close()
{
    active_ = false;
    names_.clear();
    cells_.clear();
    rows_ = row_ = 0;
}

void TADOQuery::Next()
{
    if (row_ < rows_)
        ++row_;
}

const std::string& TADOQuery::Fields(int i) const
{
    if (Eof())
        throw EDatabaseError("The query has no current row");
    if (i < 0 || static_cast<size_t>(i) >= names_.size())
        throw EDatabaseError("No column " + std::to_string(i) + " in the query's result");
    return cells_[row_ * names_.size() + static_cast<size_t>(i)];
}

const std::string& TADOQuery::FieldByName(std::string_view name) const
{
    for (size_t i = 0; i < names_.size(); ++i)
        if (IEquals(names_[i], name))
            return Fields(static_cast<int>(i));
    throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

} // namespace kit
