// Owned ODBC handles. A THandle frees its handle when it goes, a connection
// handle that has connected is disconnected first, so no error path frees a
// handle by hand. A count the owner keeps (the statements a connection has
// out) follows the handles that are allocated with it. Handles are void*
// here so that the ODBC headers stay out of the headers the program sees.
#pragma once

namespace kit {

// The ODBC handle types, by their SQL_HANDLE_* values.
enum class THandleType : short { Env = 1, Dbc = 2, Stmt = 3 };

class THandle {
public:
    THandle() = default;
    ~THandle() { Reset(); }
    THandle(THandle&& o) noexcept;
    THandle& operator=(THandle&& o) noexcept;
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;

    // An environment for ODBC 3; empty when the driver manager has none to give.
    static THandle Environment();
    // A connection or statement handle under parent; empty when the driver
    // manager refused it (parent's diagnostics say why). *live counts it
    // while it lives.
    static THandle Allocate(THandleType type, const THandle& parent, int* live = nullptr);

    THandleType Type() const { return type_; }
    void* Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // A connection handle now connected: disconnected before it is freed.
    void SetConnected() { connected_ = true; }
    // No longer counted by its owner, which may go before the handle does.
    void Uncount()
    {
        if (live_)
            --*live_;
        live_ = nullptr;
    }
    void Reset();

private:
    THandleType type_ = THandleType::Env;
    void* handle_ = nullptr;
    int* live_ = nullptr;
    bool connected_ = false;
};

} // namespace kit
