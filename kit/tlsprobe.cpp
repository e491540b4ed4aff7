/*
 * Checks whether a SQL Server's certificate would be accepted, by one TLS handshake carried inside
 * TDS PRELOGIN packets. ProbeTls connects, asks by PRELOGIN whether the server encrypts, and with
 * a trust to check against lets Handshake load the authorities and drive GnuTLS. GnuTLS moves its
 * bytes through Push, Pull and PullTimeout, which share a TTransport, and has Verify judge the
 * certificate, which leaves its reason in a TVerdict. Both must outlive the session. Built without
 * GnuTLS, both overloads return a default TTlsProbe.
 */
#include "kit/tlsprobe.h"

#if defined(KORVALUN_HAVE_GNUTLS)

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/dberrors.h"
#include "kit/freetdsconf.h"
#include "kit/utf.h"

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
// The server's ENCRYPTION answer that ends the probe with NoEncryption; other values lead on
// towards TLS.
constexpr unsigned char kEncryptNotSupported = 0x02;

// Closes its descriptor on whichever return ProbeTls takes; -1 means none. Hand it on by
// reference, since a copy would close the descriptor twice.
struct TSocket {
    int fd = -1;
    ~TSocket()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Takes the first of the host's addresses that accepts a connection. Each address gets the full
// timeout, so several dead ones add up.
bool Connect(TSocket& s, const std::string& host, const std::string& port, int timeoutSeconds)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Opened non-blocking so that the wait for the connection is poll's, with the caller's
        // timeout.
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        bool up = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!up && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // Writable means decided, not connected: after a refusal poll returns 1 as well, and
            // SO_ERROR holds the error.
            up = poll(&p, 1, timeoutSeconds * 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                 err == 0;
        }
        if (!up) {
            close(fd);
            continue;
        }
        // The sends and receives that follow expect a blocking socket, each bounded by the
        // timeouts set here; one that runs out counts as failed.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval tv{timeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        s.fd = fd;
        break;
    }
    freeaddrinfo(found);
    return s.fd >= 0;
}

// Repeats after short writes and interruptions. A server that has hung up gives false, not a
// SIGPIPE, thanks to MSG_NOSIGNAL.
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

// Fills the n bytes or fails: the server closing half-way gives false, and p then holds only a
// part.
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

// Wraps data in one TDS packet marked as the last of its message. The length sent covers the
// 8-byte header, so 18 bytes of data are announced as 26, and more than 65527 bytes do not fit the
// 16-bit field.
bool SendPacket(int fd, const unsigned char* data, size_t n)
{
    const size_t len = n + 8;
    if (len > 0xFFFF)
        return false;
    std::vector<unsigned char> packet{
        kPrelogin, 0x01, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xFF), 0, 0, 1, 0};
    packet.insert(packet.end(), data, data + n);
    return SendAll(fd, packet.data(), packet.size());
}

// One whole packet's payload.
bool RecvPacket(int fd, std::vector<unsigned char>& payload)
{
    unsigned char head[8];
    if (!RecvAll(fd, head, 8))
        return false;
    const size_t len = static_cast<size_t>(head[2]) << 8 | head[3];
    // Guards the subtraction below, which is unsigned: a length of 7 would ask for a payload of
    // almost the whole address space.
    if (len < 8)
        return false;
    payload.resize(len - 8);
    return RecvAll(fd, payload.data(), payload.size());
}

// The TLS records of the handshake travel as PRELOGIN packets.
struct TTransport {
    // Belongs to ProbeTls's TSocket.
    int fd;
    // The last packet's payload; the bytes from pos on are still to be handed to GnuTLS.
    std::vector<unsigned char> in;
    size_t pos = 0;
};

// Sends one packet of at most 4096 bytes with its header and returns the payload bytes it took. Of
// 5000 bytes the first call takes 4088, and GnuTLS offers the remaining 912 again.
ssize_t Push(gnutls_transport_ptr_t ptr, const void* data, size_t n)
{
    auto* t = static_cast<TTransport*>(ptr);
    const size_t chunk = std::min<size_t>(n, 4096 - 8);
    return SendPacket(t->fd, static_cast<const unsigned char*>(data), chunk) ? static_cast<ssize_t>(chunk) : -1;
}

// Hands GnuTLS bytes from the buffered packet and reads the next packet only when that is used up.
// Failure gives 0, the end of the connection to GnuTLS, which ends the handshake and does not have
// it retried.
ssize_t Pull(gnutls_transport_ptr_t ptr, void* data, size_t n)
{
    auto* t = static_cast<TTransport*>(ptr);
    // Loops past packets without payload, since returning 0 for one would end the handshake.
    while (t->pos >= t->in.size()) {
        t->pos = 0;
        if (!RecvPacket(t->fd, t->in))
            return 0;
    }
    const size_t k = std::min(n, t->in.size() - t->pos);
    std::memcpy(data, t->in.data() + t->pos, k);
    t->pos += k;
    return static_cast<ssize_t>(k);
}

// Looks into the buffer first, because bytes already read no longer make the socket readable. The
// result is poll's: above 0 ready, 0 timeout, below 0 an error.
int PullTimeout(gnutls_transport_ptr_t ptr, unsigned int ms)
{
    auto* t = static_cast<TTransport*>(ptr);
    if (t->pos < t->in.size())
        return 1;
    pollfd p{t->fd, POLLIN, 0};
    return poll(&p, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms));
}

// Decides whether the certificate must carry an IP address or a DNS name, and whether a server
// name is sent.
bool IsAddress(const std::string& host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// What the checks of the certificate found, for the handshake's caller.
struct TVerdict {
    // Set before the handshake and read by Verify, which fills in why.
    std::string host;
    std::string why; // empty: accepted
};

std::string StatusText(unsigned status)
{
    // GnuTLS allocates the text, so it goes back through gnutls_free once copied. Trailing blanks
    // and newlines are cut for use inside a message.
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

// The server's own certificate: the host in a subjectAltName of its kind,
// and a key strong enough.
std::string LeafFault(const gnutls_datum_t& der, const std::string& host)
{
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0)
        return "the certificate could not be read";
    // Declared once the certificate has been initialised, so that the returns below all release
    // it.
    struct Free {
        gnutls_x509_crt_t c;
        ~Free() { gnutls_x509_crt_deinit(c); }
    } freed{crt};
    if (gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) < 0)
        return "the certificate could not be read";

    const bool ip = IsAddress(host);
    // GnuTLS's host name check falls back to the subject's CN when there is no DNS name among the
    // alternative ones. Requiring an entry of the wanted kind here closes that way; whether the
    // entry fits the host was settled by GnuTLS in Verify.
    const int wanted = ip ? GNUTLS_SAN_IPADDRESS : GNUTLS_SAN_DNSNAME;
    bool named = false;
    // Ends at the first entry of the wanted kind. For a host given by name, a certificate with an
    // IP entry followed by a DNS entry passes at i = 1.
    for (unsigned i = 0; !named && i < 256; ++i) {
        char san[1024];
        size_t size = sizeof san;
        unsigned critical = 0;
        const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, san, &size, &critical);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        named = type == wanted;
    }
    if (!named)
        return std::string("the certificate names no ") + (ip ? "IP address" : "DNS name") +
               " in a subjectAltName (a host in the subject's CN alone is not taken)";

    unsigned bits = 0;
    const int pk = gnutls_x509_crt_get_pk_algorithm(crt, &bits);
    // Stays 0 for a kind of key not listed below, and such a key is not refused for its size.
    unsigned least = 0;
    const char* kind = "";
    if (pk == GNUTLS_PK_RSA || pk == GNUTLS_PK_RSA_PSS || pk == GNUTLS_PK_DSA) {
        least = 2048;
        kind = pk == GNUTLS_PK_DSA ? "DSA" : "RSA";
    } else if (pk == GNUTLS_PK_ECDSA) {
        least = 256;
        kind = "elliptic-curve";
    }
    // An RSA key of 1024 bits is refused against 2048; a P-256 key just meets its 256.
    if (bits < least)
        return "the certificate's " + std::string(kind) + " key has " + std::to_string(bits) + " bits; at least " +
               std::to_string(least) + " are taken";
    return {};
}

// Called by GnuTLS once the server's certificate has come, so that a
// refusal ends the handshake with an alert the server sees.
int Verify(gnutls_session_t session)
{
    auto* v = static_cast<TVerdict*>(gnutls_session_get_ptr(session));
    // Two conditions go with the chain: that the certificate fits the host and that it may
    // authenticate a server. Failing either sets bits in status, as an untrusted chain does.
    gnutls_typed_vdata_st data[2] = {};
    data[0].type = GNUTLS_DT_DNS_HOSTNAME;
    data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(v->host.c_str()));
    data[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    unsigned status = 0;
    // Below 0 there was nothing to verify, and status says nothing; the verdict on a certificate
    // that was examined is in status.
    if (gnutls_certificate_verify_peers(session, data, 2, &status) < 0) {
        v->why = "the server sent no certificate that could be verified";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (status != 0) {
        v->why = StatusText(status);
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    unsigned n = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &n);
    // Last, once GnuTLS is content with chain, name and purpose. The first certificate of the
    // chain is the server's own.
    v->why = chain && n ? LeafFault(chain[0], v->host) : "the server sent no certificate";
    // An error here makes gnutls_handshake fail; Handshake then takes the wording from why.
    return v->why.empty() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

TTlsProbe Handshake(int fd, const std::string& host, const TEncryption& e, int timeoutSeconds)
{
    // NotAsked until something better is known, and still so at the end if GnuTLS cannot be set up
    // or the handshake fails in a way that no branch below names.
    TTlsProbe out;
    std::string cas;
    // Read before GnuTLS allocates anything, so that this return has nothing to free.
    if (e.Trust == TServerTrust::CaFile) {
        try {
            cas = TCaFile(e.CaFile).Read();
        } catch (const EDatabaseError& failure) {
            out.Outcome = TTlsProbe::CaFileUnusable;
            out.Detail = failure.what();
            return out;
        }
    }
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t session = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0)
        return out;
    // Refers to the bytes in cas without owning them; used only for a CA file.
    gnutls_datum_t pem{reinterpret_cast<unsigned char*>(cas.data()), static_cast<unsigned>(cas.size())};
    const int loaded = e.Trust == TServerTrust::SystemCAs
                           ? gnutls_certificate_set_x509_system_trust(cred)
                           : gnutls_certificate_set_x509_trust_mem(cred, &pem, GNUTLS_X509_FMT_PEM);
    TVerdict verdict{host, {}};
    // The loaders return how many certificates they took, so 0 fails as well: a file without a PEM
    // certificate in it is unusable even though it could be read.
    if (loaded <= 0) {
        out.Outcome = e.Trust == TServerTrust::SystemCAs ? TTlsProbe::CertificateRejected : TTlsProbe::CaFileUnusable;
        out.Detail = e.Trust == TServerTrust::SystemCAs ? "the system's certificate authorities could not be read"
                                                        : "The CA file " + DisplayPath(e.CaFile) +
                                                              " holds no CA certificate that could be read (PEM).";
    } else if (gnutls_init(&session, GNUTLS_CLIENT) == 0) {
        // The session keeps a pointer to t, which is why gnutls_deinit stands inside this block.
        TTransport t{fd, {}, 0};
        // Keeps GnuTLS's default priorities but takes out the versions below TLS 1.2, so an older
        // server shows up as a version failure.
        gnutls_set_default_priority_append(session, "-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1", nullptr, 0);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_certificate_set_verify_function(cred, Verify);
        gnutls_session_set_ptr(session, &verdict);
        // The server name extension is for DNS names; a literal address is not sent.
        if (!IsAddress(host))
            gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
        gnutls_transport_set_ptr(session, &t);
        gnutls_transport_set_push_function(session, Push);
        gnutls_transport_set_pull_function(session, Pull);
        gnutls_transport_set_pull_timeout_function(session, PullTimeout);
        gnutls_handshake_set_timeout(session, static_cast<unsigned>(timeoutSeconds) * 1000);
        int rc;
        // Repeats while GnuTLS reports something that does not end the session, such as a warning
        // alert.
        do {
            rc = gnutls_handshake(session);
        } while (rc < 0 && !gnutls_error_is_fatal(rc));
        // An old server shows itself in two ways: it answers with a version not offered, or it
        // refuses with a protocol-version alert. Tested before the certificate branch, so that the
        // version is named as the cause.
        const bool oldTls =
            rc == GNUTLS_E_UNSUPPORTED_VERSION_PACKET ||
            (rc == GNUTLS_E_FATAL_ALERT_RECEIVED && gnutls_alert_get(session) == GNUTLS_A_PROTOCOL_VERSION);
        if (rc == 0) {
            out.Outcome = TTlsProbe::CertificateAccepted;
        } else if (oldTls) {
            out.Outcome = TTlsProbe::OldTls;
            out.Detail = rc == GNUTLS_E_FATAL_ALERT_RECEIVED
                             ? std::string("it answered TLS 1.2 with the alert \"") +
                                   gnutls_alert_get_name(gnutls_alert_get(session)) + "\""
                             : gnutls_strerror(rc);
        } else if (!verdict.why.empty() || rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR ||
                   rc == GNUTLS_E_CERTIFICATE_ERROR || rc == GNUTLS_E_INSUFFICIENT_SECURITY) {
            out.Outcome = TTlsProbe::CertificateRejected;
            // Without a reason from Verify the failure was GnuTLS's own, such as a security level
            // not met, and its error text serves.
            out.Detail = verdict.why.empty() ? gnutls_strerror(rc) : verdict.why;
            // Tells the server why the connection ends; it needs the session, so it comes before
            // gnutls_deinit.
            gnutls_alert_send_appropriate(session, rc);
        }
        gnutls_deinit(session);
    }
    // After the session that uses them, and also when no session was made.
    gnutls_certificate_free_credentials(cred);
    return out;
}

} // namespace

TTlsProbe ProbeTls(std::string_view server, const TEncryption& e, int timeoutSeconds)
{
    try {
        // A text the parser rejects ends as NotAsked, not as an exception for the caller.
        return ProbeTls(ParseServerName(server), e, timeoutSeconds);
    } catch (const EConnectionString&) {
        return {};
    }
}

TTlsProbe ProbeTls(const TServerName& server, const TEncryption& e, int timeoutSeconds)
{
    TTlsProbe out;
    // Without a known port there is no one to ask; the result keeps its empty Host and Port.
    if (!server.TcpPort())
        return out;
    const std::string& host = server.Host;
    const std::string port = std::to_string(server.TcpPort());

    out.Host = host;
    out.Port = port;
    TSocket s;
    // Holds for the returns up to the ENCRYPTION answer: no connection, no whole reply, or a reply
    // without that option.
    out.Outcome = TTlsProbe::Unreachable;
    if (!Connect(s, host, port, timeoutSeconds))
        return out;
    // VERSION (6 bytes) and ENCRYPTION (1 byte, "on"), then the terminator.
    const unsigned char prelogin[] = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00,
                                      0x01, 0xFF, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::vector<unsigned char> reply;
    if (!SendPacket(s.fd, prelogin, sizeof prelogin) || !RecvPacket(s.fd, reply))
        return out;
    int encryption = -1;
    // Walks the 5-byte option entries up to the 0xFF terminator. Offsets count from the start of
    // the payload: in the request above, the entry 01 00 11 00 01 says that one byte stands at 17.
    // Offsets beyond the reply are passed over.
    for (size_t i = 0; i + 5 <= reply.size() && reply[i] != 0xFF; i += 5) {
        const size_t off = static_cast<size_t>(reply[i + 1]) << 8 | reply[i + 2];
        const size_t len = static_cast<size_t>(reply[i + 3]) << 8 | reply[i + 4];
        if (reply[i] == 0x01 && len >= 1 && off < reply.size())
            encryption = reply[off];
    }
    if (encryption < 0)
        return out;
    if (encryption == kEncryptNotSupported) {
        out.Outcome = TTlsProbe::NoEncryption;
        return out;
    }
    // Placed after the PRELOGIN, so a server that is unreachable or cannot encrypt is still
    // reported when its certificate does not matter. Handshake therefore sees only the two trusts
    // that load authorities.
    if (e.Trust == TServerTrust::Unchecked) {
        out.Outcome = TTlsProbe::NotAsked;
        return out;
    }
    TTlsProbe shook = Handshake(s.fd, host, e, timeoutSeconds);
    // Handshake's result knows nothing of where it asked, so host and port are filled in here.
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
