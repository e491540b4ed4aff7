// The one crossing between UTF-8 and UTF-16: exact both ways for every
// plane, a replacement (never a shortened text) for what is ill-formed,
// case folding of ASCII only, and paths that keep every character.
#include "kit/core/utf.h"

#include <QtTest>

#include <fstream>

class TestUtf : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void illFormedUtf8_data();
    void illFormedUtf8();
    void loneSurrogates_data();
    void loneSurrogates();
    void asciiCaseOnly();
    void pathsKeepEveryCharacter();
};

void TestUtf::roundTrip_data()
{
    // Qt Test runs this slot first and then roundTrip once for each row, so the column's name and
    // type must match the QFETCH there.
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("ascii and NUL-free controls") << QString("a\tb\r\nc\x7f");
    // The ends of each UTF-8 length, where a wrong bound shows: U+0080 and U+07FF take two bytes,
    // U+0800 and U+FFFF three. U+D7FF and U+E000 stand on either side of the surrogates.
    QTest::newRow("two-byte edges") << QString::fromUtf8("\u0080 \u07ff Ä ß ÿ");
    QTest::newRow("three-byte edges") << QString::fromUtf8("\u0800 倉 \ud7ff \ue000 \ufffd \uffff");
    QTest::newRow("four-byte edges") << QString::fromUtf8("\U00010000 😀 𠀋 \U0010FFFF");
    QString mixed;
    // Each turn adds 5 UTF-16 units (the emoji takes two) and 10 UTF-8 bytes, so the loop ends at
    // exactly 5000 units, 10000 bytes.
    while (mixed.size() < 5000)
        mixed += QString::fromUtf8("a倉😀Ü");
    QTest::newRow("mixed 5000") << mixed;
}

void TestUtf::roundTrip()
{
    // Qt's own codec is the reference both ways.
    QFETCH(QString, text);
    const QByteArray utf8 = text.toUtf8();
    // Starts as the wrong answer, so the check below also proves that the call sets it;
    // illFormedUtf8 starts from true for the same reason.
    bool ok = false;
    const std::u16string wide = kit::Utf16FromUtf8(std::string_view(utf8.constData(), size_t(utf8.size())), &ok);
    QVERIFY(ok);
    QCOMPARE(QString::fromStdU16String(wide), text);
    const std::string back = kit::Utf8FromUtf16(wide);
    QCOMPARE(QByteArray::fromStdString(back), utf8);
}

void TestUtf::illFormedUtf8_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    const QString r(QChar(0xFFFD));
    QTest::newRow("stray continuation") << QByteArray("a\x80z") << "a" + r + "z";
    QTest::newRow("lead at the end") << QByteArray("ab\xE5\x80") << "ab" + r;
    QTest::newRow("lead then ASCII") << QByteArray("\xC3z") << r + "z";
    // C0 can begin no valid sequence, so it and the stray AF are replaced one by one. In the next
    // row E0 is a real lead byte, and its whole three-byte sequence becomes a single U+FFFD.
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << r + r;
    QTest::newRow("overlong three-byte") << QByteArray("\xE0\x80\xAF.") << r + ".";
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80!") << r + "!";
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << r;
    QTest::newRow("Latin-1 bytes") << QByteArray("K\xE4se") << "K" + r + "se";
}

void TestUtf::illFormedUtf8()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    bool ok = true;
    const std::u16string wide = kit::Utf16FromUtf8(std::string_view(bytes.constData(), size_t(bytes.size())), &ok);
    QVERIFY(!ok);
    QCOMPARE(QString::fromStdU16String(wide), expected);
}

void TestUtf::loneSurrogates_data()
{
    QTest::addColumn<QString>("units");
    QTest::addColumn<QString>("expected");
    const QString r(QChar(0xFFFD));
    QTest::newRow("high at the end") << QString("a") + QChar(0xD83D) << "a" + r;
    QTest::newRow("low alone") << QString(QChar(0xDE00)) + "b" << r + "b";
    // The first high has no low after it and is replaced; the second pairs with DE00 to give
    // U+1F600.
    QTest::newRow("two highs") << QString(QChar(0xD83D)) + QChar(0xD83D) + QChar(0xDE00) << r + QString::fromUtf8("😀");
}

void TestUtf::loneSurrogates()
{
    QFETCH(QString, units);
    QFETCH(QString, expected);
    const std::string utf8 = kit::Utf8FromUtf16(reinterpret_cast<const char16_t*>(units.utf16()), size_t(units.size()));
    QCOMPARE(QString::fromStdString(utf8), expected);
}

void TestUtf::asciiCaseOnly()
{
    QVERIFY(kit::AsciiIEquals("MC001", "mc001"));
    QVERIFY(!kit::AsciiIEquals("MC001", "MC0010"));
    // Bytes of UTF-8 letters are not letters of some 8-bit code page.
    QVERIFY(!kit::AsciiIEquals("\xC3\x84", "\xC3\xA4")); // Ä, ä
    // The two bytes differ by 0x20, as ASCII capitals and small letters do, so folding that bit
    // without checking for A to Z would match them.
    QVERIFY(!kit::AsciiIEquals("\xC4", "\xE4"));
    QVERIFY(kit::AsciiIContains("libTDSodbc.so", "tdsodbc"));
    QVERIFY(!kit::AsciiIContains("\xC3\x9C", "\xC3\xBC"));
}

void TestUtf::pathsKeepEveryCharacter()
{
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    const std::string name = "目录 Ä 😀";
    const std::string folder = base + "/" + name;
    const std::filesystem::path p = kit::PathFromUtf8(folder);
    QVERIFY(std::filesystem::create_directory(p));
    {
        // The unnamed stream closes at the end of this statement, so the file is there before it
        // is looked for.
        std::ofstream(p / "x.db") << "x";
    }
    QCOMPARE(kit::Utf8FromPath(p), folder);
    // What the file system lists comes back as the same UTF-8 (by name: the
    // separator it joins with is the platform's own).
    int listed = 0;
    // Lists base without descending, so the one entry is the new folder and not x.db; the count
    // below also fails if the loop never ran.
    for (const auto& e : std::filesystem::directory_iterator(kit::PathFromUtf8(base))) {
        QCOMPARE(QString::fromStdString(kit::Utf8FromPath(e.path().filename())), QString::fromStdString(name));
        ++listed;
    }
    QCOMPARE(listed, 1);
    QVERIFY(QFileInfo::exists(QString::fromStdString(folder + "/x.db")));
}

QTEST_GUILESS_MAIN(TestUtf)
#include "tst_utf.moc"
