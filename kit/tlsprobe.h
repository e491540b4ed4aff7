// Why an encrypted connection could not be opened, for a driver that does
// not say (FreeTDS reports every TLS failure as "connection failed"): asks
// the server what a TDS 7 client asks first, whether it encrypts (PRELOGIN),
// then runs the TLS handshake inside PRELOGIN packets with the certificate
// checks the installation chose, and hangs up. No login and nothing secret
// is ever sent. Needs GnuTLS; elsewhere it always answers NotAsked.
#pragma once

#include "kit/encryption.h"

#include <string>
#include <string_view>

namespace kit {

struct TTlsProbe {
    enum TOutcome {
        NotAsked,            // nothing to check, or no way to (named instance, no GnuTLS)
        Unreachable,         // no answer from the server as a TDS server
        NoEncryption,        // the server says it cannot encrypt
        CertificateRejected, // the handshake failed on the certificate
        CertificateAccepted, // the handshake went through: the cause lies elsewhere
    };
    TOutcome Outcome = NotAsked;
    std::string Detail; // for CertificateRejected: the reason, in GnuTLS's words
};

// `server` as the installation gives it: host, host,port, tcp:host,port
// (host\instance needs the browser service: NotAsked).
TTlsProbe ProbeTls(std::string_view server, const TEncryption& e, int timeoutSeconds);

} // namespace kit
