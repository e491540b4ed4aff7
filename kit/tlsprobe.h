// Why an encrypted connection could not be opened, for a driver that does
// not say (FreeTDS reports every TLS failure as "connection failed"): asks
// the server what a TDS 7 client asks first, whether it encrypts (PRELOGIN),
// then runs the TLS handshake inside PRELOGIN packets with the certificate
// checks the installation chose, and hangs up. No login and nothing secret
// is ever sent. Needs GnuTLS; elsewhere it always answers NotAsked.
//
// What it takes is what an encrypted connection must have: TLS 1.2 or
// later; a certificate that a trusted CA vouches for, whose extended key
// usage, where it has one, allows server authentication (none allows any
// use); the host named in its subjectAltName (a DNS name for a host name,
// an IP address for an address), never in its subject's CN alone; and a key
// of at least 2048 bits for RSA or DSA, 256 for elliptic curves.
#pragma once

#include "kit/encryption.h"
#include "kit/servername.h"

#include <string>
#include <string_view>

namespace kit {

struct TTlsProbe {
    enum TOutcome {
        NotAsked,            // nothing to check, or no way to (an instance's port unknown, no GnuTLS)
        Unreachable,         // no answer from the server as a TDS server
        NoEncryption,        // the server says it cannot encrypt
        OldTls,              // the server offers only TLS older than 1.2
        CaFileUnusable,      // the CA file could not be taken (Detail says why)
        CertificateRejected, // the handshake failed on the certificate
        CertificateAccepted, // the handshake went through: the cause lies elsewhere
    };
    TOutcome Outcome = NotAsked;
    std::string Detail; // why, for OldTls, CaFileUnusable and CertificateRejected
    // Where it asked, as it asked: the host and the port (1433 unless given).
    std::string Host;
    std::string Port;
};

// `server` as the installation gives it (servername.h); a value that is
// none, or an instance whose port is not known (the browser's to say,
// browser.h), is NotAsked.
TTlsProbe ProbeTls(std::string_view server, const TEncryption& e, int timeoutSeconds);
TTlsProbe ProbeTls(const TServerName& server, const TEncryption& e, int timeoutSeconds);

} // namespace kit
