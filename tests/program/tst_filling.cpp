// Filling a node store from real catalog files, without a window: the tree
// each catalog gives, the exact command texts sent, and what a failure
// leaves behind.
#include "testkit.h"

#include "UFilling.h"

#include <QFileInfo>
#include <QtTest>

using namespace testkit;

namespace {

// The one-by-one filling into items: the failure's message, empty when none.
QString Fill(kit::TTreeNodes& items)
{
    // Only a database error becomes a result here. An exception of another kind leaves the helper
    // and ends the calling test as an unexpected one, so an empty string means that the run came
    // to its end.
    try {
        TFilling(*DM->Con1, items, nullptr, false).Run();
    } catch (const kit::EDatabaseError& e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

} // namespace

class TestFilling : public QObject {
    Q_OBJECT
private slots:
    void tree_data();
    void tree();
    void commandTexts();
    void failureMidway_data();
    void failureMidway();
    void missingCatalogFile();
    void serverUnreachable();

private:
    QTemporaryDir dir_;
};

void TestFilling::tree_data() { AddFillingCases(); }

void TestFilling::tree()
{
    QFETCH(QString, rows);
    QFETCH(QString, expected);
    QFETCH(int, queries);
    // The row's tag names the database file, so the rows can share dir_ without writing into one
    // another's catalog.
    const std::string file =
        MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), std::string(kSchema) + rows.toStdString());
    DataModule dm(FileCatalog(file));
    {
        // The store gets a scope of its own inside the data module's life. Its going is then a
        // step of the test, and the record count can be taken before and after it.
        kit::TTreeNodes items;
        QCOMPARE(Fill(items), QString());
        QCOMPARE(PrintTree(items), expected);
        QCOMPARE(int(dm.commands.size()), queries);
        QVERIFY(DM->Con1->Connected());
        // One live record for each node: a larger count would be a record no node holds, a smaller
        // one a node without its record.
        QCOMPARE(RecordPool().Live(), long(items.Count()));
    }
    // The store releases its records as it goes.
    QCOMPARE(RecordPool().Live(), 0L);
}

void TestFilling::commandTexts()
{
    // Both tables are filled out of order and one key holds a quote. A'1 sorts before A2, so its
    // group query comes second. C2 has two members under A'1 yet is asked for once, and A2 has
    // none, so no member query follows its group query: five texts in all.
    const std::string file = MakeCatalog(dir_, "commands.db", std::string(kSchema) + R"(
        INSERT INTO ADMMA VALUES ('A2','Beta'),('A''1','Alpha');
        INSERT INTO FADMMC VALUES ('C1','One'),('C2','Two');
        INSERT INTO FADMMB VALUES ('B1','x','C1','A''1'),('B2','y','C2','A''1'),('B3','z','C2','A''1');
    )");
    DataModule dm(FileCatalog(file));
    kit::TTreeNodes items;
    QCOMPARE(Fill(items), QString());
    // The longer texts are split over lines, not missing a comma.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    const std::vector<std::string> expected = {
        "select MA001,MA002 from ADMMA\r\n order by MA001\r\n",
        "SELECT MC001,MC002 FROM FADMMC \r\nWHERE MC001 IN ( SELECT MB003 FROM FADMMB \r\nWHERE MB004='A''1'\r\n"
        "GROUP BY MB003) \r\nORDER BY MC001\r\n",
        "select MB001,MB002 from FADMMB\r\n where MB003='C1'\r\n and MB004='A''1'\r\n order by MB001\r\n",
        "select MB001,MB002 from FADMMB\r\n where MB003='C2'\r\n and MB004='A''1'\r\n order by MB001\r\n",
        "SELECT MC001,MC002 FROM FADMMC \r\nWHERE MC001 IN ( SELECT MB003 FROM FADMMB \r\nWHERE MB004='A2'\r\n"
        "GROUP BY MB003) \r\nORDER BY MC001\r\n",
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    QCOMPARE(dm.commands, expected);
}

void TestFilling::failureMidway_data() { AddFailureCases(); }

void TestFilling::failureMidway()
{
    QFETCH(QString, sql);
    QFETCH(QString, message);
    QFETCH(QString, kept);
    // The row's SQL is the whole script here; tree() puts kSchema in front of its rows, this test
    // does not.
    const std::string file = MakeCatalog(dir_, QTest::currentDataTag() + std::string(".db"), sql.toStdString());
    DataModule dm(FileCatalog(file));
    {
        kit::TTreeNodes items;
        const QString caught = Fill(items);
        QVERIFY2(caught.contains(message), qPrintable(caught));
        // What was added before the failure stays in the store, and the record count must match
        // that partial tree too.
        QCOMPARE(PrintTree(items), kept);
        QCOMPARE(RecordPool().Live(), long(items.Count()));
        // The records the filling kept are released once: the store's
        // going afterwards finds none left to release.
        items.FreeAllData();
        // FreeAllData releases the records but leaves the nodes, so the loop below can ask each of
        // them for its cleared pointer.
        QCOMPARE(RecordPool().Live(), 0L);
        for (int i = 0; i < items.Count(); ++i)
            QVERIFY(!items.Item(i).Data());
    }
    QCOMPARE(RecordPool().Live(), 0L);
}

void TestFilling::missingCatalogFile()
{
    // The folder "absent" is not there either, so this covers a missing folder; path2 below covers
    // a missing file in a folder that exists.
    const QString path = dir_.filePath("absent/none.db");
    DataModule dm(FileCatalog(path.toStdString()));
    kit::TTreeNodes items;
    const QString caught = Fill(items);
    qInfo().noquote() << caught;
    QVERIFY2(!caught.isEmpty(), "no failure raised");
    QVERIFY2(caught.startsWith("The catalog file " + QDir::toNativeSeparators(path) + " does not exist\n"),
             qPrintable(caught));
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(items.Count(), 0);
    QVERIFY(!DM->Con1->Connected());
    // Nothing is created beside an existing folder either.
    const QString path2 = dir_.filePath("none.db");
    // The same connection is pointed at the second path, and opened directly this time, without a
    // filling around it.
    DM->Con1->SetTarget(FileCatalog(path2.toStdString()).Target());
    QVERIFY_THROWS_EXCEPTION(kit::EDatabaseError, DM->Con1->Open());
    QVERIFY(!QFileInfo::exists(path2));
}

void TestFilling::serverUnreachable()
{
    // Declared first so that it outlives the data module: the port it gives has to stay closed
    // while the connection is tried.
    const ClosedPort closed;
    TInstallation inst;
    inst.Server = "127.0.0.1," + std::to_string(closed.Port());
    inst.Encryption.Trust = kit::TServerTrust::Unchecked; // as in tst_query's
    DataModule dm(inst);
    kit::TTreeNodes items;
    const QString caught = Fill(items);
    qInfo().noquote() << caught;
    QVERIFY2(caught.contains("Unable to connect", Qt::CaseInsensitive), qPrintable(caught));
    QCOMPARE(items.Count(), 0);
    QVERIFY(!DM->Con1->Connected());
    QVERIFY(dm.commands.empty()); // no text was sent
}

QTEST_MAIN(TestFilling)
#include "tst_filling.moc"
