// The session's parts, each given out and taken back whole: a query holds
// the statement and the buffer while its reading runs, so that a reading
// left running shares nothing with the session.
#include "kit/data/session.h"

#include "kit/data/diagnostics.h"
#include "kit/data/driverthread.h"
#include "kit/data/odbcapi.h"

#include <utility>

namespace kit {

namespace {

constexpr size_t kBufferChars = 1024;

} // namespace

TSession::TSession() : buffer_(kBufferChars) {}

TSession::~TSession() = default;

TDriverThread& TSession::Driver()
{
    if (!driver_)
        driver_ = std::make_unique<TDriverThread>();
    return *driver_;
}

void TSession::Abandon() { driver_.reset(); }

THandle TSession::TakeStatement(const THandle& dbc, int seconds)
{
    THandle h = std::move(idleStmt_);
    if (!h) {
        h = THandle::Allocate(THandleType::Stmt, dbc, &statements_);
        if (!h)
            Fail(THandleType::Dbc, dbc.Get(), "SQLAllocHandle");
        idleStmtTimeout_ = -1;
    }
    if (idleStmtTimeout_ != seconds) {
        SQLSetStmtAttr(h.Get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
        idleStmtTimeout_ = seconds;
    }
    return h;
}

void TSession::ReturnStatement(THandle stmt)
{
    if (!idleStmt_)
        idleStmt_ = std::move(stmt);
}

std::vector<char16_t> TSession::TakeBuffer() { return std::move(buffer_); }

void TSession::ReturnBuffer(std::vector<char16_t> buffer)
{
    buffer_ = buffer.empty() ? std::vector<char16_t>(kBufferChars) : std::move(buffer);
}

void TSession::OnCancel(std::function<void()> cancel) { cancel_ = std::move(cancel); }

void TSession::Cancel()
{
    if (cancel_)
        cancel_();
}

void TSession::Pend(std::function<void(bool keep)> end) { pending_ = std::move(end); }

void TSession::Unpend() { pending_ = nullptr; }

void TSession::EndPending(bool keep)
{
    // Forgotten first: ending it may end the connection, which ends what is pending.
    if (const std::function<void(bool)> end = std::exchange(pending_, nullptr))
        end(keep);
}

void TSession::Clear()
{
    idleStmt_.Reset();
    sockets.clear();
}

} // namespace kit
