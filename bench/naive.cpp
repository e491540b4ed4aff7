// Naive: what a user might reach for first, Qt SQL's ODBC driver and
// QTreeWidget items.
#include "ways.h"
#include "UQueries.h"

#include "kit/data/connstr.h"
#include "kit/sqlserver/freetdsconf.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <stdexcept>

namespace bench {

namespace {

// The rows of one query, read whole before the queries they lead to: a
// server connection has one result open at a time.
struct NaiveRows {
    // Held by reference, so the connection object in Fill must outlive this.
    QSqlDatabase& db;
    bool verify;
    Digest texts;
    double queries = 0;

    QList<std::pair<QString, QString>> operator()(const std::string& text)
    {
        // Hashing is left out of runs that do not verify, since this happens while the clock runs.
        if (verify)
            texts.Add(text);
        ++queries;
        QSqlQuery q(db);
        // Rows are read once from first to last, which spares Qt from caching them for moving
        // back.
        q.setForwardOnly(true);
        if (!q.exec(QString::fromStdString(text)))
            throw std::runtime_error("QODBC: " + q.lastError().text().toStdString());
        QList<std::pair<QString, QString>> out;
        while (q.next())
            out.append({q.value(0).toString(), q.value(1).toString()});
        return out;
    }
};

// The code and the kind are kept under two user roles, from which PutNodes reads them back for the
// digest.
QTreeWidgetItem* Item(QTreeWidgetItem* n, const QString& code, int kind)
{
    n->setData(0, Qt::UserRole, code);
    n->setData(0, Qt::UserRole + 1, kind);
    return n;
}

// Fills tree over its own QODBC connection, timed; the texts sent counted
// (and their digest, to verify) in r.
void Fill(QTreeWidget& tree, const kit::TOdbcConnect& odbc, bool verify, bool oneTransaction, Report& r)
{
    // The connection is registered under a name, and RunNaive removes it by that name after Fill
    // has returned. By then db and the queries on it are gone, as Qt requires before a removal.
    QSqlDatabase db = QSqlDatabase::addDatabase("QODBC", "naive");
    db.setDatabaseName(QString::fromStdString(odbc.ConnectionString));
    bool opened;
    {
        const kit::TFreeTdsConfScope conf(odbc);
        opened = db.open();
    }
    if (!opened)
        throw std::runtime_error("QODBC: " + db.lastError().text().toStdString());
    const Stopwatch fill;
    if (oneTransaction)
        db.transaction();
    NaiveRows rows{db, verify, Digest{}, 0};
    // One query for the groups, one for each group and one for each module: 2 groups of 3 modules
    // make 1 + 2 + 6 = 9. Each item is built with its parent, which appends it and owns it, so the
    // tree keeps the order of the rows.
    for (const auto& [code0, name0] : rows(GroupsText())) {
        auto* n0 = Item(new QTreeWidgetItem(&tree, QStringList(name0)), code0, 0);
        for (const auto& [code1, name1] : rows(ModulesText(code0.toStdString()))) {
            auto* n1 = Item(new QTreeWidgetItem(n0, QStringList(name1)), code1, 1);
            for (const auto& [code2, name2] : rows(EntriesText(code1.toStdString(), code0.toStdString())))
                Item(new QTreeWidgetItem(n1, QStringList(name2)), code2, 2);
        }
    }
    if (oneTransaction)
        db.commit();
    fill.Put(r, "fill_us", "cpu_us");
    r["queries"] = rows.queries;
    // The shift leaves 52 bits, which a double holds exactly; the full 64 could be rounded, and
    // different digests might then look equal.
    if (verify)
        r["texts_digest"] = static_cast<double>(rows.texts.h >> 12);
}

// The nodes counted, and their digest to verify, in r.
void PutNodes(const QTreeWidget& tree, bool verify, Report& r)
{
    double count = 0;
    Digest nodes;
    // A std::function, so that the lambda can call itself. A node is added before its children,
    // which makes the order part of the digest.
    std::function<void(QTreeWidgetItem*, int)> visit = [&](QTreeWidgetItem* it, int level) {
        ++count;
        if (verify)
            nodes.AddNode(level, it->data(0, Qt::UserRole + 1).toInt(),
                          it->data(0, Qt::UserRole).toString().toStdString(), it->text(0).toStdString());
        for (int i = 0; i < it->childCount(); ++i)
            visit(it->child(i), level + 1);
    };
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        visit(tree.topLevelItem(i), 0);
    r["nodes"] = count;
    if (verify)
        r["nodes_digest"] = static_cast<double>(nodes.h >> 12);
}

} // namespace

Report RunNaive(const TInstallation& inst, bool verify, bool oneTransaction)
{
    Report r;
    kit::TOdbcConnect odbc;
    {
        // This data module serves only to obtain the connection settings and is gone before the
        // tree is built.
        TDM dm(nullptr, inst);
        odbc = dm.Con1->OdbcConnect();
    }
    {
        auto owned = std::make_unique<QTreeWidget>();
        QTreeWidget& tree = *owned;
        tree.setHeaderHidden(true);
        tree.setUniformRowHeights(true);
        tree.resize(305, 453); // as large as the window's tree
        // An item view paints on its viewport, so the paint events are watched there and not on
        // the tree itself.
        PaintWatch watch(tree.viewport());
        Fill(tree, odbc, verify, oneTransaction, r);
        QSqlDatabase::removeDatabase("naive");

        auto t0 = Clock::now();
        tree.show();
        watch.WaitForPaint();
        r["paint_us"] = MicrosSince(t0);
        // Counting stands between two timed stretches, so its cost enters neither.
        PutNodes(tree, verify, r);

        t0 = Clock::now();
        tree.expandAll();
        watch.WaitForPaint();
        r["expand_us"] = MicrosSince(t0);
        // Memory is read with all nodes expanded and before clear releases them.
        r["peak_rss"] = PeakRss();
        r["heap"] = HeapInUse();

        t0 = Clock::now();
        tree.clear();
        r["free_us"] = MicrosSince(t0);
        owned.reset();
        // Measured from the same start as free_us, so it includes that figure as well as the
        // destruction of the widget.
        r["teardown_us"] = MicrosSince(t0);
    }
    return r;
}

} // namespace bench
