/*
 * Runs a TLS client handshake of its own against a SQL Server and sorts how it ends into one
 * TTlsProbe outcome. ProbeTls has Open connect and, for TDS 7, exchange PRELOGIN; Handshake then
 * loads the trust and has Shake drive GnuTLS under the policy's priorities. GnuTLS calls back into
 * Push, Pull and PullTimeout for bytes, through a TTransport, and into Verify for the certificate,
 * through a TSeen; both must outlive the session that points at them. When the handshake fails
 * without a refusal by Verify, Diagnose shakes hands again over fresh connections. Built without
 * GnuTLS, both overloads return a default TTlsProbe.
 */
#include "kit/sqlserver/tlsprobe.h"

#if defined(KORVALUN_HAVE_GNUTLS)

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/core/dberrors.h"
#include "kit/sqlserver/freetdsconf.h"
#include "kit/sqlserver/tlspolicy.h"
#include "kit/core/utf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kit {

namespace {

constexpr unsigned char kPrelogin = 0x12;
// The ENCRYPTION value that makes Open give up; with another value, "off" included, the probe goes
// on to TLS.
constexpr unsigned char kEncryptNotSupported = 0x02;

// Owns one descriptor, so that the early returns of Diagnose and ProbeTls close it too. Pass it by
// reference: a copy would close the same descriptor a second time.
struct TSocket {
    int fd = -1;
    ~TSocket()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Tries the host's addresses in the resolver's order and keeps the first that answers. The timeout
// holds for one address, so three silent ones at 5 seconds take 15, and name resolution comes on
// top.
bool Connect(TSocket& s, const std::string& host, const std::string& port, int timeoutSeconds)
{
    addrinfo hints{};
    // The family stays unspecified, which lets IPv4 and IPv6 addresses both come back; naming the
    // socket type keeps one address from being listed once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking for the connect alone, so that poll can bound the wait instead of the
        // system's much longer default.
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        bool up = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!up && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // A refused connection makes the socket writable too, so poll returning 1 proves
            // nothing yet: SO_ERROR tells success (0) from, say, ECONNREFUSED. A poll of 0 is the
            // timeout.
            up = poll(&p, 1, timeoutSeconds * 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                 err == 0;
        }
        if (!up) {
            close(fd);
            continue;
        }
        // Blocking again, since SendAll and RecvAll take EAGAIN as a failure. From here the two
        // socket timeouts bound each single send and recv.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval tv{timeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // From here s owns the descriptor; the failed ones before it were closed in the loop.
        s.fd = fd;
        break;
    }
    freeaddrinfo(found);
    return s.fd >= 0;
}

// Goes on after short writes until n bytes are out. MSG_NOSIGNAL turns a connection the server has
// closed into an error here instead of a SIGPIPE that would end the program.
bool SendAll(int fd, const unsigned char* p, size_t n)
{
    while (n) {
        const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Succeeds only with exactly n bytes. A recv of 0 is the server hanging up, a negative one an
// error or the receive timeout; n of 0 succeeds without reading.
bool RecvAll(int fd, unsigned char* p, size_t n)
{
    while (n) {
        const ssize_t k = recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Puts the 8-byte TDS header before the data. The length field counts the header too and has 16
// bits, high byte first: the 18 bytes of Open's PRELOGIN give 26, sent as 00 1A.
bool SendPacket(int fd, const unsigned char* data, size_t n)
{
    const size_t len = n + 8;
    if (len > 0xFFFF)
        return false;
    // After the type come the status (0x01, last packet of the message), the length, two bytes of
    // process id, the packet number and an unused window byte.
    std::vector<unsigned char> packet{
        kPrelogin, 0x01, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xFF), 0, 0, 1, 0};
    packet.insert(packet.end(), data, data + n);
    return SendAll(fd, packet.data(), packet.size());
}

// One whole packet's payload.
bool RecvPacket(int fd, std::vector<unsigned char>& payload)
{
    // The type in head[0] is not compared with kPrelogin, as a server answers PRELOGIN with a
    // packet of another type.
    unsigned char head[8];
    if (!RecvAll(fd, head, 8))
        return false;
    const size_t len = static_cast<size_t>(head[2]) << 8 | head[3];
    // The length includes the header just read. A smaller value would wrap len - 8 round to a huge
    // size in the resize below.
    if (len < 8)
        return false;
    payload.resize(len - 8);
    return RecvAll(fd, payload.data(), payload.size());
}

// The TLS records of the handshake travel as PRELOGIN packets in TDS 7,
// on the connection itself in TDS 8.
struct TTransport {
    // Borrowed from the caller's TSocket, which closes it.
    int fd;
    bool packets;
    // The payload of the last packet read, of which the bytes before pos have been handed to
    // GnuTLS; pos at in.size() means it is used up. Both stay untouched in TDS 8.
    std::vector<unsigned char> in;
    size_t pos = 0;
    size_t received = 0; // bytes the server sent, in all
};

// GnuTLS's way to send. In packets it takes at most 4088 bytes a call, so that a packet with its
// header stays within 4096, and returns how many it took; GnuTLS comes back with the rest. 5000
// bytes go as 4088 and then 912.
ssize_t Push(gnutls_transport_ptr_t ptr, const void* data, size_t n)
{
    auto* t = static_cast<TTransport*>(ptr);
    if (!t->packets)
        return SendAll(t->fd, static_cast<const unsigned char*>(data), n) ? static_cast<ssize_t>(n) : -1;
    const size_t chunk = std::min<size_t>(n, 4096 - 8);
    return SendPacket(t->fd, static_cast<const unsigned char*>(data), chunk) ? static_cast<ssize_t>(chunk) : -1;
}

// GnuTLS's way to receive: up to n bytes, or 0, which GnuTLS takes as the end of the connection.
ssize_t Pull(gnutls_transport_ptr_t ptr, void* data, size_t n)
{
    auto* t = static_cast<TTransport*>(ptr);
    if (!t->packets) {
        ssize_t k;
        do
            k = recv(t->fd, data, n, 0);
        while (k < 0 && errno == EINTR);
        t->received += k > 0 ? static_cast<size_t>(k) : 0;
        // Errors become 0 as well. A receive timeout passed on as -1 with EAGAIN would count as
        // non-fatal, and Shake's loop would try again.
        return std::max<ssize_t>(k, 0);
    }
    // A loop and not an if, because a packet with an empty payload gives nothing to hand out, and
    // returning 0 for it would look like a hang-up.
    while (t->pos >= t->in.size()) {
        t->pos = 0;
        if (!RecvPacket(t->fd, t->in))
            return 0;
        t->received += t->in.size();
    }
    // TLS records and packets need not line up. When GnuTLS asks for a 5-byte record header and
    // the packet holds 100 bytes, 95 stay in the buffer for the next calls.
    const size_t k = std::min(n, t->in.size() - t->pos);
    std::memcpy(data, t->in.data() + t->pos, k);
    t->pos += k;
    return static_cast<ssize_t>(k);
}

int PullTimeout(gnutls_transport_ptr_t ptr, unsigned int ms)
{
    auto* t = static_cast<TTransport*>(ptr);
    // Buffered bytes have to be reported before polling: they have already left the socket, so
    // poll could wait in vain for what is at hand.
    if (t->pos < t->in.size())
        return 1;
    pollfd p{t->fd, POLLIN, 0};
    return poll(&p, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms));
}

// Tells a literal address from a name. Shake sends no server name for an address, and NameFault
// compares it with the certificate's IP addresses. Sixteen bytes hold the larger of the two forms,
// IPv6.
bool IsAddress(const std::string& host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Where the probe asks, and how.
struct TTarget {
    std::string host, port;
    bool tds8;
    int timeoutSeconds;
};

// What one handshake saw of the server, whatever its end.
struct TSeen {
    // What the certificate must name; Verify gets at it through the session's pointer.
    std::string host;
    bool check = true; // the certificate checked: else only looked at
    std::string why;   // the check's refusal; empty: none
    std::string key;   // what is wrong with the server's key; empty: nothing
    // Set by Remember when a handshake went through, so that UNKNOWN tells Diagnose that none has.
    gnutls_protocol_t version = GNUTLS_VERSION_UNKNOWN;
    std::string suite;    // as IANA names it
    std::string weakness; // why the suite is not one of the policy's; empty: it is
    int rc = 0;
    int alert = -1; // the server's, or -1
    // Bytes that came through Pull. For a strict probe 0 means that the server did not answer TLS
    // at all.
    size_t received = 0;
};

// Puts GnuTLS's verification status bits into words. The text is GnuTLS's allocation and is freed
// here after the copy; the general sentence stays if it cannot be made.
std::string StatusText(unsigned status)
{
    gnutls_datum_t text{};
    std::string out = "the certificate could not be verified";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        out.assign(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
        while (!out.empty() && (out.back() == ' ' || out.back() == '\n'))
            out.pop_back();
    }
    return out;
}

// Owns a parsed certificate. Where it could not be read, an empty datum included, crt is null,
// which is what Verify tests.
struct TCertificate {
    gnutls_x509_crt_t crt = nullptr;
    explicit TCertificate(const gnutls_datum_t& der)
    {
        if (gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) < 0) {
            gnutls_x509_crt_deinit(crt);
            crt = nullptr;
        }
    }
    ~TCertificate()
    {
        if (crt)
            gnutls_x509_crt_deinit(crt);
    }
    TCertificate(const TCertificate&) = delete;
    TCertificate& operator=(const TCertificate&) = delete;
};

// The host among the subjectAltName's names of its kind, as the policy
// matches them (never the subject's CN).
std::string NameFault(gnutls_x509_crt_t crt, const std::string& host)
{
    // An address is looked for among the IP entries alone and a name among the DNS entries alone,
    // so an address written as a DNS name does not count.
    const bool ip = IsAddress(host);
    unsigned char address[16];
    const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const size_t length = ip && inet_pton(family, host.c_str(), address) == 1 ? (family == AF_INET6 ? 16 : 4) : 0;
    std::string names;
    for (unsigned i = 0; i < 256; ++i) {
        char san[1024];
        // Set anew for each entry, because the call overwrites it with the size of the name it
        // returned.
        size_t size = sizeof san;
        const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, san, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        if (type == GNUTLS_SAN_IPADDRESS && ip && size == length && std::memcmp(san, address, length) == 0)
            return {};
        // Other kinds of entry are skipped here, and so is one that GnuTLS could not return, whose
        // type is a negative error code.
        if (type != GNUTLS_SAN_DNSNAME || ip)
            continue;
        const std::string_view name(san, size);
        if (DnsNameMatches(name, host))
            return {};
        // Names that did not match are kept for the reason, which lists them beside the host asked
        // for.
        names.append(names.empty() ? "" : ", ").append(name);
    }
    if (names.empty() && !ip)
        return "the certificate names no DNS name in a subjectAltName (a host in the subject's CN alone is not taken)";
    if (ip)
        return "the certificate names no IP address " + host + " in a subjectAltName";
    return "the host " + host + " is not among the names of its subjectAltName (" + names +
           "; a star stands for one whole left-most label only)";
}

std::string KeyFault(gnutls_x509_crt_t crt)
{
    unsigned bits = 0;
    const int pk = gnutls_x509_crt_get_pk_algorithm(crt, &bits);
    // Includes DSA, as the flag picks the 2048-bit limit that both share. Other kinds are held to
    // 256: a P-256 key passes, a 224-bit one is refused.
    const bool rsa = pk == GNUTLS_PK_RSA || pk == GNUTLS_PK_RSA_PSS || pk == GNUTLS_PK_DSA;
    const unsigned least = rsa ? kLeastRsaBits : kLeastEcBits;
    if (bits >= least)
        return {};
    const char* kind = pk == GNUTLS_PK_DSA ? "DSA" : rsa ? "RSA" : "elliptic-curve";
    return "the certificate's " + std::string(kind) + " key has " + std::to_string(bits) + " bits; at least " +
           std::to_string(least) + " are taken";
}

// The chain from a trusted CA, for server authentication; then the leaf's
// name and key.
std::string CertificateFault(gnutls_session_t session, gnutls_x509_crt_t leaf, const std::string& host)
{
    // Asks GnuTLS about the key purpose but gives it no host name: the name is NameFault's to
    // match, under the policy's own wildcard rule.
    gnutls_typed_vdata_st purpose{};
    purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
    purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    unsigned status = 0;
    // A negative result means that no verification took place; a verification that ran and failed
    // returns 0 and sets bits in status. Both have to be looked at.
    if (gnutls_certificate_verify_peers(session, &purpose, 1, &status) < 0)
        return "the server sent no certificate that could be verified";
    if (status != 0)
        return StatusText(status);
    // The first fault found is the one reported: chain, then name, then key.
    std::string why = NameFault(leaf, host);
    return why.empty() ? KeyFault(leaf) : why;
}

// Called by GnuTLS once the server's certificate has come, so that a
// refusal ends the handshake with an alert the server sees.
int Verify(gnutls_session_t session)
{
    // The TSeen that Shake set on the session; the only way for this callback to hand its finding
    // back.
    auto* seen = static_cast<TSeen*>(gnutls_session_get_ptr(session));
    unsigned n = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &n);
    // The server's own certificate comes first in the chain. Without one, the empty datum fails to
    // parse and leaves leaf.crt null.
    const TCertificate leaf(chain && n ? chain[0] : gnutls_datum_t{});
    if (!leaf.crt) {
        seen->why = seen->check ? "the server sent no certificate" : "";
        return seen->why.empty() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Noted even when nothing is checked, so that Diagnose can blame a weak key after its own
    // handshake.
    seen->key = KeyFault(leaf.crt);
    if (seen->check)
        seen->why = CertificateFault(session, leaf.crt, seen->host);
    // A non-empty why and a failing return go together; Handshake tells a refusal from other
    // failures by why.
    return seen->why.empty() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// Why a TLS 1.2 suite is not one of the policy's; empty when it is.
std::string Weakness(gnutls_session_t session, const std::string& suite)
{
    for (const TTlsSuite& s : kTls12Suites)
        if (suite == s.Name)
            return {};
    // The order decides which reason is given. TLS_RSA_WITH_AES_128_GCM_SHA256 stops at "no
    // forward secrecy"; TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256 passes that test and ends as "not
    // AEAD".
    const gnutls_kx_algorithm_t kx = gnutls_kx_get(session);
    if (kx == GNUTLS_KX_ANON_DH || kx == GNUTLS_KX_ANON_ECDH)
        return "no authentication (anonymous)";
    if (gnutls_cipher_get(session) == GNUTLS_CIPHER_NULL)
        return "no encryption";
    if (kx != GNUTLS_KX_ECDHE_RSA && kx != GNUTLS_KX_ECDHE_ECDSA && kx != GNUTLS_KX_DHE_RSA)
        return "no forward secrecy";
    return "not AEAD";
}

// Any version and suite: what the server speaks, for a failure's reason;
// then the NULL ciphers too, with which GnuTLS leaves TLS 1.3 out.
constexpr const char* kAnything[] = {
    "NORMAL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0:+RSA:+ANON-ECDH:+CIPHER-ALL:+CAMELLIA-128-CBC:"
    "+CAMELLIA-256-CBC:+MAC-ALL:+SHA1:+SHA256:+SHA384:+GROUP-ALL:+GROUP-SECP224R1",
    "NORMAL:+VERS-TLS1.2:+RSA:+ANON-ECDH:+NULL:+MAC-ALL:+SHA1:+SHA256:+SHA384:+GROUP-ALL",
};

// What was agreed, once a handshake went through.
void Remember(gnutls_session_t session, TSeen& seen)
{
    // Has to run before the session is freed, which holds the alert and the agreed suite.
    if (seen.rc == GNUTLS_E_FATAL_ALERT_RECEIVED)
        seen.alert = gnutls_alert_get(session);
    if (seen.rc != 0)
        return;
    seen.version = gnutls_protocol_get_version(session);
    const char* suite = seen.version == GNUTLS_VERSION_UNKNOWN ? nullptr : gnutls_ciphersuite_get(session);
    seen.suite = suite ? suite : "";
    // Only TLS 1.2 suites are judged: TLS 1.3 has no others than the policy's kind, and older
    // versions are reported for their version.
    if (seen.version == GNUTLS_TLS1_2 && !seen.suite.empty())
        seen.weakness = Weakness(session, seen.suite);
}

// One handshake on fd with the priorities given; what it saw into seen.
void Shake(int fd, const TTarget& to, const char* priority, gnutls_certificate_credentials_t cred, TSeen& seen)
{
    gnutls_session_t session = nullptr;
    gnutls_anon_client_credentials_t anon = nullptr;
    if (gnutls_init(&session, GNUTLS_CLIENT) != 0) {
        seen.rc = GNUTLS_E_MEMORY_ERROR;
        return;
    }
    // Lives on this stack frame while the session keeps a pointer to it; the session is freed
    // before the function returns.
    TTransport t{fd, !to.tds8, {}, 0, 0};
    gnutls_priority_set_direct(session, priority, nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    // Anonymous suites need credentials of their own. They are given only when the certificate is
    // merely looked at, so a checked handshake cannot end without one.
    if (!seen.check && gnutls_anon_allocate_client_credentials(&anon) == 0)
        gnutls_credentials_set(session, GNUTLS_CRD_ANON, anon);
    gnutls_session_set_ptr(session, &seen);
    // The server name extension carries DNS names, not literal addresses.
    if (!IsAddress(to.host))
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, to.host.data(), to.host.size());
    if (to.tds8) {
        // TDS 8 announces itself by this protocol name, 7 characters long. With flags 0, a server
        // that does not pick it does not fail the handshake for that.
        const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("tds/8.0")), 7};
        gnutls_alpn_set_protocols(session, &alpn, 1, 0);
    }
    gnutls_transport_set_ptr(session, &t);
    gnutls_transport_set_push_function(session, Push);
    gnutls_transport_set_pull_function(session, Pull);
    gnutls_transport_set_pull_timeout_function(session, PullTimeout);
    // Bounds the handshake as a whole, in milliseconds; the socket's timeouts bound only one read
    // or write.
    gnutls_handshake_set_timeout(session, static_cast<unsigned>(to.timeoutSeconds) * 1000);
    do
        seen.rc = gnutls_handshake(session);
    while (seen.rc < 0 && !gnutls_error_is_fatal(seen.rc));
    Remember(session, seen);
    seen.received = t.received;
    // Verify's refusal has only ended gnutls_handshake on this side; the alert tells the server,
    // and must go out while the session exists.
    if (!seen.why.empty())
        gnutls_alert_send_appropriate(session, seen.rc);
    gnutls_deinit(session);
    // After the session, which refers to these credentials.
    if (anon)
        gnutls_anon_free_client_credentials(anon);
}

// Declared ahead because Diagnose needs a new connection for each of its handshakes.
bool Open(TSocket& s, const TTarget& to, TTlsProbe* out);

// What says the server's TLS is too old: the version it chose when asked
// once more (old), else how it refused TLS 1.2.
std::string OldTlsDetail(bool old, const TSeen& seen, const TSeen& failed)
{
    if (old)
        return std::string("it chose ") + gnutls_protocol_get_name(seen.version);
    // This alert comes from the first handshake, under the policy; the second one did not end in
    // an old version.
    if (failed.alert >= 0)
        return std::string("it answered TLS 1.2 with the alert \"") +
               gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(failed.alert)) + "\"";
    return gnutls_strerror(failed.rc);
}

// A failed handshake's reason, once more asked of the server with any
// version and suite taken.
TTlsProbe Diagnose(const TTarget& to, const TSeen& failed, gnutls_certificate_credentials_t cred)
{
    TTlsProbe out;
    TSeen seen;
    seen.host = to.host;
    // Lets Verify accept whatever certificate comes, so that the handshake can get far enough to
    // show version, key and suite.
    seen.check = false;
    for (const char* anything : kAnything) {
        TSocket s;
        // Stops once a handshake has gone through, or when a strict server sent no byte the first
        // time and would not now. Each turn needs its own connection, as a failed handshake leaves
        // the old one unusable.
        if (seen.version != GNUTLS_VERSION_UNKNOWN || (to.tds8 && failed.received == 0) || !Open(s, to, nullptr))
            break;
        Shake(s.fd, to, anything, cred, seen);
    }
    const bool old = seen.version == GNUTLS_SSL3 || seen.version == GNUTLS_TLS1_0 || seen.version == GNUTLS_TLS1_1;
    const bool refusedVersion =
        failed.rc == GNUTLS_E_UNSUPPORTED_VERSION_PACKET ||
        (failed.rc == GNUTLS_E_FATAL_ALERT_RECEIVED && failed.alert == GNUTLS_A_PROTOCOL_VERSION);
    // Comes before refusedVersion: a server that speaks TLS 1.3 alone may refuse the offer of 1.2
    // with the same protocol-version alert as one that is too old.
    if (seen.version == GNUTLS_TLS1_3 && !to.tds8) {
        out.Outcome = TTlsProbe::Tls13InTds7;
        out.Detail = "it chose TLS 1.3";
    } else if (old || refusedVersion) {
        out.Outcome = TTlsProbe::OldTls;
        out.Detail = OldTlsDetail(old, seen, failed);
    } else if (!seen.key.empty()) {
        // Before the suite, so a server with both a weak key and a weak suite is reported for its
        // key. The key is known even if the second handshake failed after the certificate came.
        out.Outcome = TTlsProbe::CertificateRejected;
        out.Detail = seen.key;
    } else if (!seen.weakness.empty()) {
        out.Outcome = TTlsProbe::WeakSuite;
        out.Detail = seen.suite + ", " + seen.weakness;
    } else if (to.tds8 && (failed.received == 0 || seen.version == GNUTLS_VERSION_UNKNOWN)) {
        // Strict only: in TDS 7 the server has already answered PRELOGIN, and a failure without a
        // version falls to HandshakeFailed.
        out.Outcome = TTlsProbe::NoTds8;
    } else {
        out.Outcome = TTlsProbe::HandshakeFailed;
        out.Detail = gnutls_strerror(failed.rc);
        if (!out.Detail.empty() && out.Detail.back() == '.')
            out.Detail.pop_back();
    }
    return out;
}

// The trust the installation chose; false, with out set, when it cannot be had.
bool LoadTrust(gnutls_certificate_credentials_t cred, const TEncryption& e, TTlsProbe& out)
{
    // Without a check no authority is needed, and the handshake still runs to test version and
    // suite.
    if (e.Trust == TServerTrust::Unchecked)
        return true;
    std::string cas;
    if (e.Trust == TServerTrust::CaFile) {
        try {
            cas = TCaFile(e.CaFile).Read();
        } catch (const EDatabaseError& failure) {
            out.Outcome = TTlsProbe::CaFileUnusable;
            out.Detail = failure.what();
            return false;
        }
    }
    // Points into cas, which has to live until the load below is done; for the system's
    // authorities it is empty and not used.
    gnutls_datum_t pem{reinterpret_cast<unsigned char*>(cas.data()), static_cast<unsigned>(cas.size())};
    const int loaded = e.Trust == TServerTrust::SystemCAs
                           ? gnutls_certificate_set_x509_system_trust(cred)
                           : gnutls_certificate_set_x509_trust_mem(cred, &pem, GNUTLS_X509_FMT_PEM);
    // The loaders return the number of certificates taken. Zero is no error to GnuTLS, yet with no
    // authority no chain could be verified, so it fails here like a negative code.
    if (loaded > 0)
        return true;
    out.Outcome = e.Trust == TServerTrust::SystemCAs ? TTlsProbe::CertificateRejected : TTlsProbe::CaFileUnusable;
    out.Detail = e.Trust == TServerTrust::SystemCAs
                     ? "the system's certificate authorities could not be read"
                     : "The CA file " + DisplayPath(e.CaFile) + " holds no CA certificate that could be read (PEM).";
    return false;
}

TTlsProbe Handshake(int fd, const TTarget& to, const TEncryption& e)
{
    // Starts as NotAsked, which is the answer if GnuTLS cannot even allocate credentials.
    TTlsProbe out;
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0)
        return out;
    if (LoadTrust(cred, e, out)) {
        gnutls_certificate_set_verify_function(cred, Verify);
        TSeen seen;
        seen.host = to.host;
        seen.check = e.Trust != TServerTrust::Unchecked;
        const std::string priority = GnuTlsPriority(to.tds8);
        Shake(fd, to, priority.c_str(), cred, seen);
        // Also reached with trust Unchecked, where it says only that version, suite and handshake
        // were in order.
        if (seen.rc == 0) {
            out.Outcome = TTlsProbe::CertificateAccepted;
        } else if (!seen.why.empty()) {
            out.Outcome = TTlsProbe::CertificateRejected;
            out.Detail = seen.why;
        } else {
            // Reuses the credentials with Verify still set on them; the check is switched off in
            // Diagnose's own TSeen.
            out = Diagnose(to, seen, cred);
        }
    }
    gnutls_certificate_free_credentials(cred);
    return out;
}

// Connected and, in TDS 7, past PRELOGIN with a server that encrypts; out,
// when given, says otherwise.
bool Open(TSocket& s, const TTarget& to, TTlsProbe* out)
{
    // A false here leaves *out as it was, so ProbeTls's Unreachable stands.
    if (!Connect(s, to.host, to.port, to.timeoutSeconds))
        return false;
    // In TDS 8 nothing goes before TLS, so a server's lack of it shows only in the handshake.
    if (to.tds8)
        return true;
    // VERSION (6 bytes) and ENCRYPTION (1 byte, "on"), then the terminator.
    const unsigned char prelogin[] = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00,
                                      0x01, 0xFF, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::vector<unsigned char> reply;
    if (!SendPacket(s.fd, prelogin, sizeof prelogin) || !RecvPacket(s.fd, reply))
        return false;
    // Stays -1 when the reply has no ENCRYPTION option; Open then fails without an outcome of its
    // own.
    int encryption = -1;
    // An option's entry has 5 bytes: token, offset and length, the last two high byte first and
    // the offset counted from the payload's start. In the request above, 01 00 11 00 01 points at
    // byte 17, the final 01. The bounds keep a short or false reply from being read past its end.
    for (size_t i = 0; i + 5 <= reply.size() && reply[i] != 0xFF; i += 5) {
        const size_t off = static_cast<size_t>(reply[i + 1]) << 8 | reply[i + 2];
        const size_t len = static_cast<size_t>(reply[i + 3]) << 8 | reply[i + 4];
        if (reply[i] == 0x01 && len >= 1 && off < reply.size())
            encryption = reply[off];
    }
    // Diagnose passes no out, since it only wants the connection.
    if (encryption == kEncryptNotSupported && out)
        out->Outcome = TTlsProbe::NoEncryption;
    return encryption >= 0 && encryption != kEncryptNotSupported;
}

} // namespace

TTlsProbe ProbeTls(std::string_view server, const TEncryption& e, int timeoutSeconds)
{
    try {
        // Text that is no server name throws in the parser and becomes NotAsked with no host or
        // port.
        return ProbeTls(ParseServerName(server), e, timeoutSeconds);
    } catch (const EConnectionString&) {
        return {};
    }
}

TTlsProbe ProbeTls(const TServerName& server, const TEncryption& e, int timeoutSeconds)
{
    TTlsProbe out;
    // Port 0 stands for a port not known; Host and Port stay empty then, as nothing was asked.
    if (!server.TcpPort())
        return out;
    const std::string& host = server.Host;
    const std::string port = std::to_string(server.TcpPort());

    out.Host = host;
    out.Port = port;
    const TTarget to{host, port, e.Encrypt == TEncrypt::Strict, timeoutSeconds};
    TSocket s;
    // Set before Open, which replaces it only with NoEncryption, so the other failures there come
    // out as Unreachable.
    out.Outcome = TTlsProbe::Unreachable;
    if (!Open(s, to, &out))
        return out;
    TTlsProbe shook = Handshake(s.fd, to, e);
    // Handshake returns a fresh TTlsProbe, so the host and port set in out above have to be set
    // again.
    shook.Host = host;
    shook.Port = port;
    return shook;
}

} // namespace kit

#else

namespace kit {
TTlsProbe ProbeTls(std::string_view, const TEncryption&, int) { return {}; }
TTlsProbe ProbeTls(const TServerName&, const TEncryption&, int) { return {}; }
} // namespace kit

#endif
