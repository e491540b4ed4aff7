/*
 * Passes each ODBC handle between THandles together with its count and connected mark, so that one
 * owner at a time frees it; a null handle_ means nothing to free.
 */
#include "kit/data/handles.h"

#include "kit/data/odbcapi.h"

#include <utility>

namespace kit {

THandle::THandle(THandle&& o) noexcept
    : type_(o.type_), handle_(std::exchange(o.handle_, nullptr)), live_(std::exchange(o.live_, nullptr)),
      connected_(std::exchange(o.connected_, false))
{
}

THandle& THandle::operator=(THandle&& o) noexcept
{
    if (this != &o) {
        // Before the fields change, as it needs the old type_ and live_.
        Reset();
        type_ = o.type_;
        handle_ = std::exchange(o.handle_, nullptr);
        live_ = std::exchange(o.live_, nullptr);
        connected_ = std::exchange(o.connected_, false);
    }
    return *this;
}

THandle THandle::Environment()
{
    THandle h;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        return h;
    h.handle_ = env;
    // ODBC allocates no connection under an environment whose version is unset.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return h;
}

THandle THandle::Allocate(THandleType type, const THandle& parent, int* live)
{
    THandle h;
    SQLHANDLE out = SQL_NULL_HANDLE;
    if (!parent || !SQL_SUCCEEDED(SQLAllocHandle(static_cast<SQLSMALLINT>(type), parent.handle_, &out)))
        return h;
    h.type_ = type;
    h.handle_ = out;
    h.live_ = live;
    // A refused handle is never counted: *live goes from 2 to 3 only on success.
    if (live)
        ++*live;
    return h;
}

void THandle::Reset()
{
    if (!handle_)
        return;
    // ODBC refuses to free a connection handle while it is connected.
    if (connected_)
        SQLDisconnect(handle_);
    SQLFreeHandle(static_cast<SQLSMALLINT>(type_), handle_);
    if (live_)
        --*live_;
    // Makes a second Reset, such as the destructor's, do nothing.
    handle_ = nullptr;
    live_ = nullptr;
    connected_ = false;
}

} // namespace kit
