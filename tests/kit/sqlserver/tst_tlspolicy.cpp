// The TLS policy in the words each library reads: OpenSSL (the program's
// FreeTDS, through its freetds.conf) and GnuTLS (the probe) must take
// exactly the policy's suites, and OpenSSL's name check with the patch's
// flags must match hosts as the probe's does. Each library is asked itself.
#include "kit/sqlserver/encryption.h"
#include "kit/sqlserver/tlspolicy.h"

#include <QtTest>

#include <gnutls/gnutls.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <set>

namespace {

using TIds = std::set<unsigned>;

// The TLS 1.2 suites (and with tls13, the 1.3 ones) OpenSSL takes for a rule.
TIds OpenSslIds(const std::string& rule, bool tls13 = false)
{
    TIds ids;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx && SSL_CTX_set_cipher_list(ctx, rule.c_str()) == 1) {
        STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
        for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
            const unsigned id = SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i));
            if (tls13 || id >> 8 != 0x13)
                ids.insert(id);
        }
    }
    SSL_CTX_free(ctx);
    return ids;
}

TIds GnuTlsIds(const std::string& priority)
{
    TIds ids;
    gnutls_priority_t p = nullptr;
    if (gnutls_priority_init(&p, priority.c_str(), nullptr) < 0)
        return ids;
    unsigned index = 0;
    for (unsigned i = 0;; ++i) {
        const int rc = gnutls_priority_get_cipher_suite_index(p, i, &index);
        if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        unsigned char id[2];
        if (rc == 0 && gnutls_cipher_suite_info(index, id, nullptr, nullptr, nullptr, nullptr))
            ids.insert(unsigned(id[0]) << 8 | id[1]);
    }
    gnutls_priority_deinit(p);
    return ids;
}

// The policy's suites that this machine's library has at all (a system may
// turn some off, as some turn off finite-field DH).
TIds PolicyIds(const TIds& available)
{
    TIds ids;
    for (const kit::TTlsSuite& s : kit::kTls12Suites) {
        const TIds one = OpenSslIds(s.OpenSsl);
        if (one.size() == 1 && available.count(*one.begin()))
            ids.insert(*one.begin());
    }
    return ids;
}

} // namespace

class TestTlsPolicy : public QObject {
    Q_OBJECT
private slots:
    void namesOfTheSuites();
    void suitesAsOpenSsl();
    void suitesAsGnuTls();
    void namesAsOpenSsl_data();
    void namesAsOpenSsl();
};

// Each row's names are of one and the same suite.
void TestTlsPolicy::namesOfTheSuites()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    for (const kit::TTlsSuite& s : kit::kTls12Suites) {
        if (SSL_CTX_set_cipher_list(ctx, s.OpenSsl) != 1)
            continue; // not in this OpenSSL at all: suitesAsOpenSsl says so
        // TLS 1.3's come first, whatever the list.
        STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, sk_SSL_CIPHER_num(list) - 1);
        QCOMPARE(QString(SSL_CIPHER_standard_name(c)), QString(s.Name));
        QVERIFY2(OpenSslIds(s.OpenSslAll).count(SSL_CIPHER_get_protocol_id(c)), s.OpenSslAll);
    }
    SSL_CTX_free(ctx);
}

// What the program's FreeTDS is given takes the policy's suites and no
// other, and fits the one line of freetds.conf it goes into.
void TestTlsPolicy::suitesAsOpenSsl()
{
    const std::string rule = kit::OpenSslTls12Ciphers();
    const TIds available = OpenSslIds("ALL:COMPLEMENTOFALL");
    QVERIFY(!PolicyIds(available).empty());
    QVERIFY(OpenSslIds(rule) == PolicyIds(available));
    QVERIFY(!kit::FreeTdsConfLine("openssl ciphers", "TLS suites", rule).empty());
}

// What the probe offers: the same suites, and TLS 1.3's only with TDS 8.
void TestTlsPolicy::suitesAsGnuTls()
{
    const TIds available =
        GnuTlsIds("NORMAL:-VERS-ALL:+VERS-TLS1.2:+ECDHE-RSA:+ECDHE-ECDSA:+DHE-RSA:+RSA:+CIPHER-ALL:+MAC-ALL");
    QVERIFY(!PolicyIds(available).empty());
    QVERIFY(GnuTlsIds(kit::GnuTlsPriority(false)) == PolicyIds(available));
    TIds tds8 = GnuTlsIds(kit::GnuTlsPriority(true));
    QVERIFY(std::erase_if(tds8, [](unsigned id) { return id >> 8 == 0x13; }) > 0);
    QVERIFY(tds8 == PolicyIds(available));
}

void TestTlsPolicy::namesAsOpenSsl_data()
{
    QTest::addColumn<QString>("name"); // in the certificate's subjectAltName
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("matches");
    QTest::newRow("the name") << "db.korvalun.test"
                              << "db.korvalun.test" << true;
    QTest::newRow("in another case") << "DB.Korvalun.TEST"
                                     << "db.korvalun.test" << true;
    QTest::newRow("another name") << "db.korvalun.test"
                                  << "dc.korvalun.test" << false;
    QTest::newRow("a star for one label") << "*.korvalun.test"
                                          << "db.korvalun.test" << true;
    QTest::newRow("a star for an IDN's label") << "*.korvalun.test"
                                               << "xn--bcher-kva.korvalun.test" << true;
    QTest::newRow("a star for two labels") << "*.korvalun.test"
                                           << "a.db.korvalun.test" << false;
    QTest::newRow("a star for no label") << "*.korvalun.test"
                                         << "korvalun.test" << false;
    QTest::newRow("a star over a top-level name") << "*.test"
                                                  << "korvalun.test" << false;
    QTest::newRow("a star for part of a label") << "d*.korvalun.test"
                                                << "db.korvalun.test" << false;
    QTest::newRow("a star ending a label") << "*b.korvalun.test"
                                           << "db.korvalun.test" << false;
    QTest::newRow("a star in an IDN's label") << "xn--*.korvalun.test"
                                              << "xn--a.korvalun.test" << false;
    QTest::newRow("a star not left-most") << "db.*.test"
                                          << "db.korvalun.test" << false;
    QTest::newRow("two stars") << "*.*.test"
                               << "db.korvalun.test" << false;
    QTest::newRow("a star for what no label holds") << "*.korvalun.test"
                                                    << "d_b.korvalun.test" << false;
}

// The patch's name check (OpenSSL's, with its flags) and the probe's.
void TestTlsPolicy::namesAsOpenSsl()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(bool, matches);
    QCOMPARE(kit::DnsNameMatches(name.toStdString(), host.toStdString()), matches);

    X509* cert = X509_new();
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    const QByteArray n = name.toLatin1();
    ASN1_STRING_set(text, n.constData(), int(n.size()));
    GENERAL_NAME_set0_value(dns, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, dns);
    QCOMPARE(X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, 0), 1);
    const int checked =
        X509_check_host(cert, host.toLatin1().constData(), 0,
                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    GENERAL_NAMES_free(names);
    X509_free(cert);
    QCOMPARE(checked == 1, matches);
}

QTEST_MAIN(TestTlsPolicy)
#include "tst_tlspolicy.moc"
