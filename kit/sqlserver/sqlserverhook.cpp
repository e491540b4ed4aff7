#include "kit/sqlserver/sqlserverhook.h"

#include "kit/core/dberrors.h"
#include "kit/data/connstr.h"
#include "kit/sqlserver/browser.h"
#include "kit/sqlserver/encryption.h"
#include "kit/sqlserver/freetdsconf.h"
#include "kit/sqlserver/hints.h"

#include <algorithm>

namespace kit {

namespace {

// Another FreeTDS build, the system's say, takes a server's answer that it
// will encrypt the login only as leave to send the rest in clear.
std::string DriverToLoad(const TConnectionTarget& t, std::optional<TSqlServerDriver> kind)
{
    if (kind != TSqlServerDriver::FreeTds)
        return t.Driver;
    if (!t.DriverLibrary.empty())
        return t.DriverLibrary;
#ifndef _WIN32
    if (t.Encryption.Encrypt != TEncrypt::No)
        throw EConnectionString("The FreeTDS driver is used encrypted only as this program's own build, which "
                                "never goes on in clear once encryption was asked for, and that build is not "
                                "installed with this program. Reinstall the program, or set Encrypt=no.");
#endif
    return t.Driver;
}

// A driver whose keys are not known here could only be left to its own
// defaults, which may not encrypt or not check: refused, unless nothing is
// asked of it.
TDriverEncryption EncryptionKeys(const TConnectionTarget& t, std::optional<TSqlServerDriver> kind)
{
    if (kind)
        return DriverEncryption(*kind, ServerAt(t), t.Encryption);
    if (t.Encryption.Asked())
        throw EConnectionString("The ODBC driver \"" + t.Driver +
                                "\" is not one whose encryption keys are known here (FreeTDS, ODBC Driver 17 or 18 "
                                "for SQL Server, SQL Server), so it cannot be told to encrypt and check the "
                                "server's certificate. Name one of those, or set Encrypt=no and Trust=unchecked.");
    return {};
}

class TFreeTdsScope : public TConnectScope {
public:
    explicit TFreeTdsScope(const TOdbcConnect& odbc) : conf_(odbc) {}

private:
    TFreeTdsConfScope conf_;
};

class TSqlServerHook final : public TServerHook {
public:
    void Identify(TConnectionTarget& t) const override
    {
        const std::optional<TSqlServerDriver> kind = ServerDriverKind(t.Driver);
        SetServerDriver(t, kind);
        if (kind == TSqlServerDriver::FreeTds)
            t.DriverLibrary = OwnFreeTdsDriver();
    }

    TOdbcConnect DriverKeys(const TConnectionTarget& t) const override
    {
        const std::optional<TSqlServerDriver> kind = ServerDriverOf(t);
        const TDriverEncryption tls = EncryptionKeys(t, kind);
        TOdbcConnect out;
        out.DriverConf = tls.FreeTdsConf;
        out.CaFile = tls.CaFile;
        out.BrowserInstance = tls.BrowserInstance;
        out.ConnectionString = "Driver=" + Braced(DriverToLoad(t, kind));
        // The freetds.conf section names the server then. FreeTDS reads no
        // "tcp:" or brackets in Server=; the other drivers take the value as
        // written, in their own syntax.
        const std::string server = kind == TSqlServerDriver::FreeTds ? ServerAt(t).Text() : t.Server;
        out.ConnectionString +=
            tls.FreeTdsConf.empty() ? ";Server=" + OdbcValue(server) : ";Servername=" + OdbcValue(tls.FreeTdsSection);
        out.ConnectionString += LoginKeys(t);
        // A hint only: text travels through the wide calls whatever the driver.
        if (TakesFreeTdsKeys(kind, t.Driver))
            out.ConnectionString += ";TDS_Version=7.4;ClientCharset=UTF-8";
        out.ConnectionString += tls.Keys;
        out.ConnectionString += ';';
        return out;
    }

    unsigned InstancePort(const TServerName& at, std::chrono::milliseconds wait,
                          const std::atomic<bool>& stop) const override
    {
        const std::chrono::milliseconds bound = wait.count() > 0
                                                    ? std::min<std::chrono::milliseconds>(kBrowserWait, wait)
                                                    : std::chrono::milliseconds(kBrowserWait);
        return AskBrowser(at.Host, at.Instance, bound, stop);
    }

    std::unique_ptr<TConnectScope> WhileConnecting(const TOdbcConnect& odbc) const override
    {
        return std::make_unique<TFreeTdsScope>(odbc);
    }

    // FreeTDS does not say why TLS failed; the probe asks the server.
    std::string WhyNotEncrypted(const TConnectionTarget& t, const std::vector<long>& natives) const override
    {
        if (ServerDriverOf(t) != TSqlServerDriver::FreeTds || !t.Encryption.Asked() || !FailedAsTlsFails(natives))
            return {};
        const int timeout = std::max(1, std::min(t.ConnectionTimeout > 0 ? t.ConnectionTimeout : 15, 15));
        return kit::WhyNotEncrypted(ServerAt(t).Text(), t.Encryption, timeout);
    }

    // The keys went by what the registration says the driver is; the driver
    // itself must agree before anything is asked of the server.
    void CheckAnswer(const TConnectionTarget& t, const std::string& answer) const override
    {
        const std::optional<TSqlServerDriver> kind = ServerDriverOf(t);
        if (!kind)
            return;
        const std::optional<TSqlServerDriver> is = SqlServerDriverOfLibrary(answer);
        if (is != kind)
            throw EDatabaseError("The ODBC driver \"" + t.Driver + "\" is registered as " + SqlServerDriverName(*kind) +
                                 " and was given its keys, but says it is \"" + answer + "\" (" +
                                 (is ? SqlServerDriverName(*is) : "not a SQL Server driver known here") +
                                 "): the connection was closed before any statement.");
    }

    bool Serves(const std::string& name) const override { return ServerDriverKind(name).has_value(); }

    std::string Hint(const TConnectionTarget& t, const EDatabaseError& e, bool connecting) const override
    {
        if (connecting && !e.Encryption && t.IntegratedLogin && IntegratedLoginFailed(e.NativeErrors))
            return IntegratedLoginHint();
        if (connecting && !e.Encryption && LostWhileLoggingIn(e.NativeErrors))
            return ConnectionLostText();
        return {};
    }
};

} // namespace

// Never destroyed: a login given up may still ask it on its thread at exit.
const TServerHook& SqlServerHook()
{
    static const TSqlServerHook* const hook = new TSqlServerHook;
    return *hook;
}

std::optional<TSqlServerDriver> ServerDriverOf(const TConnectionTarget& t)
{
    if (t.IsFile || t.DriverKind < 0 || t.DriverKind > int(TSqlServerDriver::LegacySql))
        return std::nullopt;
    return TSqlServerDriver(t.DriverKind);
}

void SetServerDriver(TConnectionTarget& t, std::optional<TSqlServerDriver> kind)
{
    t.Hook = &SqlServerHook();
    t.DriverKind = kind ? int(*kind) : -1;
}

} // namespace kit
