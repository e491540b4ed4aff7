// Why an encrypted connection could not be opened, for a driver that does
// not say (FreeTDS reports every TLS failure as "connection failed"): asks
// the server what a TDS 7 client asks first, whether it encrypts (PRELOGIN),
// then runs the TLS handshake inside PRELOGIN packets, or, for strict
// encryption (TDS 8), TLS from the first byte with nothing in clear, with
// the checks of the TLS policy (tlspolicy.h) and of the installation's
// trust, and hangs up. Where the handshake fails on something other than
// the certificate, a second one that takes any version and suite tells what
// the server speaks. No login and nothing secret is ever sent. Needs
// GnuTLS; elsewhere it always answers NotAsked.
#pragma once

#include "kit/sqlserver/encryption.h"
#include "kit/data/servername.h"

#include <string>
#include <string_view>

namespace kit {

struct TTlsProbe {
    enum TOutcome {
        NotAsked,            // nothing to check, or no way to (an instance's port unknown, no GnuTLS)
        Unreachable,         // no answer from the server as a TDS server
        NoEncryption,        // the server says it cannot encrypt
        OldTls,              // the server offers only TLS older than 1.2
        Tls13InTds7,         // the server speaks TLS 1.3 inside a TDS 7 handshake
        WeakSuite,           // no TLS 1.2 suite of the policy's (Detail: the one it chose, and why not)
        NoTds8,              // strict, and the server did not answer TLS at all (a TDS 7 one)
        HandshakeFailed,     // otherwise (Detail: GnuTLS's words)
        CaFileUnusable,      // the CA file could not be taken (Detail says why)
        CertificateRejected, // the handshake failed on the certificate
        CertificateAccepted, // the handshake went through: the cause lies elsewhere
    };
    TOutcome Outcome = NotAsked;
    std::string Detail; // why, for all but NotAsked, Unreachable, NoEncryption and CertificateAccepted
    // Where it asked, as it asked: the host and the port (1433 unless given).
    std::string Host;
    std::string Port;
};

// `server` as the installation gives it (servername.h); a value that is
// none, or an instance whose port is not known (the browser's to say,
// browser.h), is NotAsked. Strictly when e asks for it; the certificate
// unchecked when e trusts any.
TTlsProbe ProbeTls(std::string_view server, const TEncryption& e, int timeoutSeconds);
TTlsProbe ProbeTls(const TServerName& server, const TEncryption& e, int timeoutSeconds);

} // namespace kit
