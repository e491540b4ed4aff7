// The one TLS policy of every encrypted connection to a SQL Server, as data
// both sides read: the TLS probe (tlsprobe) holds a server to it, and the
// program's own FreeTDS gets its TLS 1.2 suites in its freetds.conf
// ("openssl ciphers") and holds the rest in freetds.patch, which
// tst_encryption runs side by side with the probe so that the two cannot
// drift apart.
//
// - TLS 1.2 at least; inside a TDS 7 handshake (TLS in PRELOGIN packets) 1.2
//   at most, as a TDS 7 server has it; TLS 1.3 only with TDS 8 (strict);
// - in TLS 1.2 only the suites below: forward secrecy (ECDHE or DHE) and
//   AEAD (AES-GCM or ChaCha20-Poly1305), the server signing with RSA or
//   ECDSA; TLS 1.3's suites are all of that kind;
// - the server's key: RSA or DSA of 2048 bits at least, elliptic curves of
//   256 (the driver offers no smaller curve, and TLS takes none it did not
//   offer);
// - the certificate from a trusted CA, allowing server authentication where
//   it has an extended key usage, and naming the host in a subjectAltName
//   (DnsNameMatches), never in its subject's CN alone.
#pragma once

#include <string>
#include <string_view>

namespace kit {

struct TTlsSuite {
    const char* Name;       // as IANA names it
    const char* OpenSsl;    // as OpenSSL names it
    const char* OpenSslAll; // an OpenSSL rule taking it and its kin in this table, no other
    const char* GnuTlsKx;   // GnuTLS's names of its key exchange and cipher
    const char* GnuTlsCipher;
};

inline constexpr TTlsSuite kTls12Suites[] = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE+aECDSA+AESGCM", "ECDHE-ECDSA",
     "AES-128-GCM"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE+aECDSA+AESGCM", "ECDHE-ECDSA",
     "AES-256-GCM"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE+aECDSA+CHACHA20",
     "ECDHE-ECDSA", "CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE+aRSA+AESGCM", "ECDHE-RSA",
     "AES-128-GCM"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE+aRSA+AESGCM", "ECDHE-RSA",
     "AES-256-GCM"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE+aRSA+CHACHA20", "ECDHE-RSA",
     "CHACHA20-POLY1305"},
    {"TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", "DHE-RSA-AES128-GCM-SHA256", "DHE+aRSA+AESGCM", "DHE-RSA", "AES-128-GCM"},
    {"TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", "DHE-RSA-AES256-GCM-SHA384", "DHE+aRSA+AESGCM", "DHE-RSA", "AES-256-GCM"},
    {"TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "DHE-RSA-CHACHA20-POLY1305", "DHE+aRSA+CHACHA20", "DHE-RSA",
     "CHACHA20-POLY1305"},
};

inline constexpr unsigned kLeastRsaBits = 2048; // RSA and DSA
inline constexpr unsigned kLeastEcBits = 256;   // elliptic curves

// The TLS 1.2 suites in OpenSSL's words, short enough for a freetds.conf
// line (a whole list of names is not).
std::string OpenSslTls12Ciphers();

// The suites and versions in GnuTLS's words: TLS 1.2, and 1.3 with TDS 8.
std::string GnuTlsPriority(bool tds8);

// Whether a subjectAltName's DNS name names host, case-insensitively: the
// name itself, or a wildcard as RFC 6125 has it at its strictest, "*" as the
// whole left-most label of a name of three labels or more, standing for one
// label of letters, digits and '-'. Any other star names nothing.
bool DnsNameMatches(std::string_view pattern, std::string_view host);

} // namespace kit
