// How the tree filling compares with what it is built on and with the build
// a user might reach for first. The same query texts in the same order over
// the same catalog, run these ways:
//
//   floor  the engine's own C API, copying every row
//   odbc   a bare ODBC loop through the same driver, narrow calls
//   odbcw  the same loop on the wide calls (UTF-16, converted to UTF-8)
//   ours   DM + FillTree into the tree control (batched: its batched filling)
//   naive  Qt SQL's ODBC driver + QTreeWidget items
//   find   ours filled, then the find box's answers (catalog files only)
//
// Ours reads a catalog file in one read transaction; the _tx ways do the
// same, and the verdicts compare ours with those only. On a server ours holds
// no transaction, nor do the others.
//
// Every measurement runs in a child process of its own, so that its peak
// memory is its own; "base" is a child that only shows the empty window.
// Runs alternate between the ways, and the table shows medians. Connecting is
// done before the clock starts, in every way. Peak memory is read after
// expandAll, and the teardown is timed whole: records, node store, model and
// control, on both sides.
//
//   korvalun_bench [--runs N] CATALOG.db...
//   korvalun_bench [--runs N] --installation    (the catalog korvalun.ini names)
//   korvalun_bench [--runs N] --server HOST,PORT [--latency MS]
//       a server (bench/run.sh starts the loopback one); MS only labels it
#include "UDM.h"
#include "UKorvalun.h"
#include "UQueries.h"
#include "kit/data/connstr.h"
#include "kit/data/db.h"
#include "kit/ui/findbox.h"
#include "kit/sqlserver/freetdsconf.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <QApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QLineEdit>
#include <QShortcut>
#include <QTreeWidget>

#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Report = std::map<std::string, double>;

double MicrosSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// This process's CPU time so far, user and system, in microseconds: on a
// server, the client's share of the work.
double CpuMicros()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
}

// Wall and CPU time of one stretch of work.
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double cpu = CpuMicros();
    void Put(Report& r, const char* wallKey, const char* cpuKey) const
    {
        r[wallKey] = MicrosSince(wall);
        r[cpuKey] = CpuMicros() - cpu;
    }
};

// FNV-1a over a sequence of fields, to check that every way sends the same
// texts and yields the same nodes in the same order.
struct Digest {
    uint64_t h = 1469598103934665603ull;
    void Add(std::string_view s)
    {
        for (unsigned char c : s)
            h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xFF) * 1099511628211ull; // field end
    }
    void AddNode(int level, int kind, std::string_view code, std::string_view name)
    {
        Add(std::to_string(level));
        Add(std::to_string(kind));
        Add(code);
        Add(name);
    }
};

// What a child reports: "key value" lines.

void Emit(const Report& r)
{
    for (const auto& [k, v] : r)
        std::printf("%s %.17g\n", k.c_str(), v);
    std::fflush(stdout);
}

// Peak resident set so far, in bytes.
double PeakRss()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) * 1024.0;
    return 0;
}

// Heap in use now (small blocks and mapped ones), in bytes.
double HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

// --- Walking the catalog with rows held in memory --------------------------
//
// The bare ways read each result whole before running the queries its rows
// lead to, as the query component does.

struct Rows {
    std::vector<std::string> cells; // row-major, two columns
    size_t Count() const { return cells.size() / 2; }
    const std::string& At(size_t row, size_t col) const { return cells[row * 2 + col]; }
};

struct Walk {
    std::function<void(const std::string& text, Rows& out)> run;
    bool verify = false;
    Digest texts, nodes;
    double queries = 0, rows = 0;

    void Query(const std::string& text, Rows& out)
    {
        if (verify)
            texts.Add(text);
        ++queries;
        out.cells.clear();
        run(text, out);
        rows += static_cast<double>(out.Count());
    }

    void All()
    {
        Rows top, mods, entries;
        Query(GroupsText(), top);
        for (size_t i = 0; i < top.Count(); ++i) {
            if (verify)
                nodes.AddNode(0, 0, top.At(i, 0), top.At(i, 1));
            Query(ModulesText(top.At(i, 0)), mods);
            for (size_t j = 0; j < mods.Count(); ++j) {
                if (verify)
                    nodes.AddNode(1, 1, mods.At(j, 0), mods.At(j, 1));
                Query(EntriesText(mods.At(j, 0), top.At(i, 0)), entries);
                if (verify)
                    for (size_t k = 0; k < entries.Count(); ++k)
                        nodes.AddNode(2, 2, entries.At(k, 0), entries.At(k, 1));
            }
        }
    }

    void Put(Report& r) const
    {
        r["queries"] = queries;
        r["nodes"] = rows;
        if (verify) {
            r["texts_digest"] = static_cast<double>(texts.h >> 12); // exact in a double
            r["nodes_digest"] = static_cast<double>(nodes.h >> 12);
        }
    }
};

// --- 1. floor: the engine's C API -----------------------------------------

Report RunFloor(const TInstallation& inst, bool verify, bool oneTransaction)
{
    if (inst.File.empty())
        throw std::runtime_error("the floor needs a catalog file");
    const std::string uri =
        kit::ReadOnlyFileUri(std::filesystem::absolute(std::filesystem::path(inst.File)).lexically_normal().string());
    Report r;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + uri + ": " + sqlite3_errmsg(db));
    const Stopwatch clock;
    Walk w;
    w.verify = verify;
    w.run = [db](const std::string& text, Rows& out) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        const int n = sqlite3_column_count(st);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            for (int c = 0; c < n; ++c) {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                out.cells.emplace_back(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
            }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(db));
    };
    if (oneTransaction)
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    w.All();
    if (oneTransaction)
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    clock.Put(r, "fill_us", "cpu_us");
    sqlite3_close(db);
    w.Put(r);
    r["peak_rss"] = PeakRss();
    return r;
}

// --- 2. a bare ODBC loop, narrow or wide ----------------------------------

[[noreturn]] void OdbcFail(SQLSMALLINT type, SQLHANDLE h, const char* what)
{
    SQLCHAR state[6], msg[512];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    std::string text = what;
    if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len)))
        text += std::string(": ") + reinterpret_cast<char*>(msg);
    throw std::runtime_error(text);
}

// The conversions the wide loop needs, as plain as they come: input from
// our own texts and the driver is well formed.
std::u16string Utf16(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        int n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (int k = 1; k < n && i + static_cast<size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
        i += static_cast<size_t>(n);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else
            out += static_cast<char16_t>(cp);
    }
    return out;
}

void AppendUtf8(const char16_t* p, size_t n, std::string& out)
{
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = p[i];
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[++i] - 0xDC00);
        }
        if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager's SQLWCHAR is UTF-16");

// One column of the current row, narrow: pieces of 512 bytes.
void ReadNarrow(SQLHSTMT st, SQLUSMALLINT c, std::string& cell)
{
    char buf[512];
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA)
            return;
        if (!SQL_SUCCEEDED(rc))
            OdbcFail(SQL_HANDLE_STMT, st, "SQLGetData");
        const bool whole = ind != SQL_NO_TOTAL && ind < static_cast<SQLLEN>(sizeof buf);
        cell.append(buf, whole ? static_cast<size_t>(ind) : strnlen(buf, sizeof buf - 1));
        if (rc == SQL_SUCCESS)
            return;
    }
}

// The same, wide: UTF-16 pieces of 1,024 units gathered, then converted once.
void ReadWide(SQLHSTMT st, SQLUSMALLINT c, std::string& cell)
{
    static std::u16string units;
    units.clear();
    char16_t buf[1024];
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(st, c, SQL_C_WCHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA)
            break;
        if (!SQL_SUCCEEDED(rc))
            OdbcFail(SQL_HANDLE_STMT, st, "SQLGetData");
        const bool whole = ind != SQL_NO_TOTAL && ind < static_cast<SQLLEN>(sizeof buf);
        const size_t n = whole ? static_cast<size_t>(ind) / 2
                               : std::char_traits<char16_t>::length(buf); // a piece ends at its terminator
        if (rc == SQL_SUCCESS && whole && units.empty()) {
            AppendUtf8(buf, n, cell);
            return;
        }
        units.append(buf, n);
        if (rc == SQL_SUCCESS)
            break;
    }
    AppendUtf8(units.data(), units.size(), cell);
}

Report RunOdbc(const TInstallation& inst, bool verify, bool oneTransaction, bool wide)
{
    TDM dm(nullptr, inst);
    const kit::TOdbcConnect odbc = dm.Con1->OdbcConnect();
    const std::string& cs = odbc.ConnectionString;
    Report r;
    SQLHENV env;
    SQLHDBC dbc;
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLRETURN connected;
    const kit::TFreeTdsConfScope conf(odbc); // as our connection has it
    if (wide) {
        std::u16string w = Utf16(cs);
        connected = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS, nullptr, 0, nullptr,
                                      SQL_DRIVER_NOPROMPT);
    } else {
        connected = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(cs.c_str())), SQL_NTS,
                                     nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    }
    if (!SQL_SUCCEEDED(connected))
        OdbcFail(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
    const Stopwatch clock;
    // Each result is read whole before the next query, so one statement
    // handle serves them all.
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    Walk w;
    w.verify = verify;
    w.run = [st, wide](const std::string& text, Rows& out) {
        SQLRETURN rc;
        if (wide) {
            std::u16string t = Utf16(text);
            rc = SQLExecDirectW(st, reinterpret_cast<SQLWCHAR*>(t.data()), static_cast<SQLINTEGER>(t.size()));
        } else {
            rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                               static_cast<SQLINTEGER>(text.size()));
        }
        if (!SQL_SUCCEEDED(rc))
            OdbcFail(SQL_HANDLE_STMT, st, "SQLExecDirect");
        SQLSMALLINT ncols = 0;
        SQLNumResultCols(st, &ncols);
        while ((rc = SQLFetch(st)) != SQL_NO_DATA) {
            if (!SQL_SUCCEEDED(rc))
                OdbcFail(SQL_HANDLE_STMT, st, "SQLFetch");
            for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
                std::string& cell = out.cells.emplace_back();
                if (wide)
                    ReadWide(st, c, cell);
                else
                    ReadNarrow(st, c, cell);
            }
        }
        SQLFreeStmt(st, SQL_CLOSE);
    };
    if (oneTransaction)
        SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    w.All();
    if (oneTransaction) {
        SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
        SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    clock.Put(r, "fill_us", "cpu_us");
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    w.Put(r);
    r["peak_rss"] = PeakRss();
    return r;
}

// --- Windows: shown, and waited on until painted ---------------------------

class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* w) : w_(w) { w->installEventFilter(this); }
    // Runs events until the watched widget has been painted once more.
    void WaitForPaint()
    {
        painted_ = false;
        while (!painted_)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The paint event itself has been handled once processEvents returns.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 0);
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (o == w_ && e->type() == QEvent::Paint)
            painted_ = true;
        return false;
    }

private:
    QWidget* w_;
    bool painted_ = false;
};

// --- base: the empty window ------------------------------------------------

Report RunBase()
{
    TFTreeView w(nullptr);
    PaintWatch watch(w.tr->viewport());
    w.show();
    watch.WaitForPaint();
    Report r;
    r["peak_rss"] = PeakRss();
    r["heap"] = HeapInUse();
    return r;
}

// --- 3. ours ---------------------------------------------------------------

Report RunOurs(const TInstallation& inst, bool verify)
{
    Report r;
    DM = new TDM(nullptr, inst);
    Digest texts;
    double queries = 0;
    if (verify)
        DM->Con1->OnCommand = [&](std::string_view t) {
            texts.Add(t);
            ++queries;
        };
    else
        DM->Con1->OnCommand = [&](std::string_view) { ++queries; };
    DM->Con1->Open();
    {
        auto w = std::make_unique<TFTreeView>(nullptr);
        PaintWatch watch(w->tr->viewport());

        const Stopwatch fill;
        w->DoCreate(); // FormCreate: the filling
        fill.Put(r, "fill_us", "cpu_us");

        auto t0 = Clock::now();
        w->show();
        watch.WaitForPaint();
        r["paint_us"] = MicrosSince(t0);

        const kit::TTreeNodes& items = w->tr->Items;
        r["nodes"] = items.Count();
        r["requests"] = queries;
        if (verify) {
            Digest nodes;
            for (int i = 0; i < items.Count(); ++i) {
                const kit::TTreeNode n = items.Item(i);
                const trec* rec = RecordOf(n);
                nodes.AddNode(n.Level(), int(rec->Kind), rec->Code(), n.Text());
            }
            r["queries"] = queries;
            r["texts_digest"] = static_cast<double>(texts.h >> 12);
            r["nodes_digest"] = static_cast<double>(nodes.h >> 12);
        }

        t0 = Clock::now();
        w->tr->expandAll();
        watch.WaitForPaint();
        r["expand_us"] = MicrosSince(t0);
        r["peak_rss"] = PeakRss();
        r["heap"] = HeapInUse();

        // The whole teardown: the records (FormClose), then the window with
        // its tree control, node store and model.
        t0 = Clock::now();
        kit::TCloseAction action = kit::TCloseAction::caHide;
        w->FormClose(w.get(), action); // FreeNodeData
        r["free_us"] = MicrosSince(t0);
        r["alive_after_free"] = static_cast<double>(RecordPool().Live());
        w.reset();
        r["teardown_us"] = MicrosSince(t0);
    }
    delete DM;
    DM = nullptr;
    return r;
}

// --- find: the find box on the filled, collapsed tree ----------------------

// Each answer timed from the text or the key to the tree painted again.
Report RunFind(const TInstallation& inst)
{
    Report r;
    DM = new TDM(nullptr, inst);
    DM->Con1->Open();
    {
        auto w = std::make_unique<TFTreeView>(nullptr);
        PaintWatch watch(w->tr->viewport());
        w->DoCreate();
        w->show();
        watch.WaitForPaint();
        // Ctrl+F, as the key does it.
        for (QShortcut* s : w->findChildren<QShortcut*>())
            if (s->key() == QKeySequence(Qt::CTRL | Qt::Key_F))
                emit s->activated();
        kit::TFindBox* box = kit::TFindBox::Of(w.get());
        if (!box)
            throw std::runtime_error("no find box after Ctrl+F");
        QLineEdit* edit = box->Edit();
        auto timed = [&](auto&& act) {
            const auto t0 = Clock::now();
            act();
            w->tr->viewport()->repaint();
            return MicrosSince(t0);
        };
        auto restart = [&] {
            edit->clear();
            w->tr->collapseAll();
            w->tr->setCurrentIndex(w->tr->Items.index(0, 0));
        };
        auto expect = [&](const QString& status) {
            if (!box->Status().startsWith(status))
                throw std::runtime_error("find said \"" + box->Status().toStdString() + "\", not \"" +
                                         status.toStdString() + "\"");
        };
        // One entry of a group near the end: every node read, one hit.
        const QString rare = QString("Print %1.3").arg(w->tr->Items.TopCount() * 8 / 9);
        restart();
        r["find_paste_us"] = timed([&] { edit->setText(rare); });
        expect("1 of 1");
        restart();
        double worst = 0;
        for (const QChar c : rare)
            worst = std::max(worst, timed([&] { edit->insert(QString(c)); }));
        expect("1 of 1");
        r["find_typed_max_us"] = worst;
        // A text in most nodes: as long a scan, and the most hits kept.
        restart();
        r["find_all_us"] = timed([&] { edit->setText("e"); });
        expect("1 of ");
        r["find_all_hits"] = box->Status().section(' ', 2, 2).toInt();
        // Next hits spread over the tree, each in a group of its own.
        restart();
        edit->setText("release 77");
        const int hits = box->Status().section(' ', 2, 2).toInt();
        if (hits < 10)
            throw std::runtime_error("find: too few hits for \"release 77\"");
        std::vector<double> next;
        for (int i = 0; i < 200; ++i)
            next.push_back(timed([&] { box->FindNext(); }));
        expect(QString("%1 of %2").arg(200 % hits + 1).arg(hits));
        r["find_next_hits"] = hits;
        std::sort(next.begin(), next.end());
        r["find_next_med_us"] = next[next.size() / 2];
        r["find_next_max_us"] = next.back();
        kit::TCloseAction action = kit::TCloseAction::caHide;
        w->FormClose(w.get(), action);
    }
    delete DM;
    DM = nullptr;
    return r;
}

// --- 4. naive: Qt SQL over ODBC, QTreeWidget items -------------------------

Report RunNaive(const TInstallation& inst, bool verify, bool oneTransaction)
{
    Report r;
    kit::TOdbcConnect odbc;
    {
        TDM dm(nullptr, inst);
        odbc = dm.Con1->OdbcConnect();
    }
    const std::string& cs = odbc.ConnectionString;
    Digest texts;
    double queries = 0;
    {
        auto owned = std::make_unique<QTreeWidget>();
        QTreeWidget& tree = *owned;
        tree.setHeaderHidden(true);
        tree.setUniformRowHeights(true);
        tree.resize(305, 453); // as large as the window's tree
        PaintWatch watch(tree.viewport());

        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QODBC", "naive");
            db.setDatabaseName(QString::fromStdString(cs));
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
            // Each result is read whole before the queries its rows lead to:
            // a server connection has one result open at a time.
            auto rows = [&](const std::string& text) {
                if (verify)
                    texts.Add(text);
                ++queries;
                QSqlQuery q(db);
                q.setForwardOnly(true);
                if (!q.exec(QString::fromStdString(text)))
                    throw std::runtime_error("QODBC: " + q.lastError().text().toStdString());
                QList<std::pair<QString, QString>> out;
                while (q.next())
                    out.append({q.value(0).toString(), q.value(1).toString()});
                return out;
            };
            for (const auto& [code0, name0] : rows(GroupsText())) {
                auto* n0 = new QTreeWidgetItem(&tree, QStringList(name0));
                n0->setData(0, Qt::UserRole, code0);
                n0->setData(0, Qt::UserRole + 1, 0);
                for (const auto& [code1, name1] : rows(ModulesText(code0.toStdString()))) {
                    auto* n1 = new QTreeWidgetItem(n0, QStringList(name1));
                    n1->setData(0, Qt::UserRole, code1);
                    n1->setData(0, Qt::UserRole + 1, 1);
                    for (const auto& [code2, name2] : rows(EntriesText(code1.toStdString(), code0.toStdString()))) {
                        auto* n2 = new QTreeWidgetItem(n1, QStringList(name2));
                        n2->setData(0, Qt::UserRole, code2);
                        n2->setData(0, Qt::UserRole + 1, 2);
                    }
                }
            }
            if (oneTransaction)
                db.commit();
            fill.Put(r, "fill_us", "cpu_us");
        }
        QSqlDatabase::removeDatabase("naive");

        auto t0 = Clock::now();
        tree.show();
        watch.WaitForPaint();
        r["paint_us"] = MicrosSince(t0);

        double count = 0;
        Digest nodes;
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
        r["queries"] = queries;
        if (verify) {
            r["texts_digest"] = static_cast<double>(texts.h >> 12);
            r["nodes_digest"] = static_cast<double>(nodes.h >> 12);
        }

        t0 = Clock::now();
        tree.expandAll();
        watch.WaitForPaint();
        r["expand_us"] = MicrosSince(t0);
        r["peak_rss"] = PeakRss();
        r["heap"] = HeapInUse();

        t0 = Clock::now();
        tree.clear();
        r["free_us"] = MicrosSince(t0);
        owned.reset();
        r["teardown_us"] = MicrosSince(t0);
    }
    return r;
}

// --- The parent ------------------------------------------------------------

// Which ways run where: "f" on a catalog file, "s" on a server.
struct Way {
    const char* key;
    const char* where;
    const char* label;
};
const Way kWays[] = {
    {"base", "f", ""},
    {"floor", "f", "1 floor: sqlite3 C API"},
    {"floor_tx", "f", "1t  the same, one transaction"},
    {"odbc", "fs", "2 bare ODBC loop, narrow"},
    {"odbc_tx", "f", "2t  the same, one transaction"},
    {"odbcw", "s", "2w bare ODBC loop, wide"},
    {"odbcw_tx", "f", "2wt wide loop, one transaction"},
    {"ours", "fs", "3 ours: DM + FillTree"},
    {"batched", "s", "3b ours, batched filling"},
    {"naive", "fs", "4 naive: QODBC + QTreeWidget"},
    {"find", "f", ""},
    {"naive_tx", "f", "4t  the same, one transaction"},
};

struct Source {
    std::string label;
    std::string where; // "file:PATH", "server:HOST,PORT" or "installation"
    TInstallation inst;
};

TInstallation InstallationOf(const std::string& where)
{
    TInstallation inst;
    if (where.rfind("file:", 0) == 0)
        inst.File = where.substr(5);
    else if (where.rfind("server:", 0) == 0) {
        inst.Server = where.substr(7);
        // run.sh's fixture server has a certificate from a CA of its own.
        if (const char* ca = std::getenv("KORVALUN_BENCH_CA_FILE"))
            inst.Encryption = {kit::TEncrypt::Yes, kit::TServerTrust::CaFile, ca};
    } else
        inst = TInstallation::Load();
    return inst;
}

// Runs one way in a child process and returns its report.
Report RunChild(const std::string& way, const std::string& where, bool verify)
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::vector<std::string> args = {exe, "--child", way, where};
    if (verify)
        args.push_back("--verify");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, exe, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start a child");
    }
    std::string out;
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the " + way + " child failed on " + where);
    Report r;
    std::istringstream in(out);
    std::string key;
    double v;
    while (in >> key >> v)
        r[key] = v;
    return r;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string Fixed(double v, int decimals)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

std::string Grouped(double v)
{
    std::string s = Fixed(v, 0), out;
    int k = 0;
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        if (k && k % 3 == 0 && *it != '-')
            out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++k;
    }
    return out;
}

std::string Verdict(bool ok) { return ok ? "met" : "NOT MET"; }

// Runs of every way on one source: an untimed round that checks every way
// sends the same texts and yields the same nodes (and warms caches), then
// `runs` rounds, each starting one way later.
struct Runs {
    std::map<std::string, std::map<std::string, std::vector<double>>> m; // way -> key -> runs
    double nodes = 0, queries = 0;
    double med(const std::string& w, const std::string& key) { return Median(m[w][key]); }
    double lo(const std::string& w, const std::string& key)
    {
        return *std::min_element(m[w][key].begin(), m[w][key].end());
    }
    double hi(const std::string& w, const std::string& key)
    {
        return *std::max_element(m[w][key].begin(), m[w][key].end());
    }
};

bool Collect(const Source& src, const std::vector<std::string>& ways, int runs, Runs& out)
{
    std::map<std::string, Report> check;
    for (const auto& w : ways)
        if (w != "base" && w != "find") // neither fills a tree to compare
            check[w] = RunChild(w, src.where, true);
    const Report& ref = check.at("ours");
    for (const auto& [w, r] : check)
        for (const char* key : {"texts_digest", "nodes_digest", "queries", "nodes"})
            // The batched filling sends the same statements in fewer requests.
            if ((w != "batched" || key == std::string("nodes_digest") || key == std::string("nodes")) &&
                r.at(key) != ref.at(key)) {
                std::fprintf(stderr, "%s: %s differs from ours in %s\n", src.label.c_str(), w.c_str(), key);
                return false;
            }
    if (ref.at("alive_after_free") != 0) {
        std::fprintf(stderr, "%s: records left after FreeNodeData\n", src.label.c_str());
        return false;
    }
    out.nodes = ref.at("nodes");
    out.queries = ref.at("queries");
    for (int run = 0; run < runs; ++run) {
        for (size_t k = 0; k < ways.size(); ++k) {
            const std::string& w = ways[(k + static_cast<size_t>(run)) % ways.size()];
            for (const auto& [key, v] : RunChild(w, src.where, false))
                out.m[w][key].push_back(v);
        }
        std::fprintf(stderr, ".");
    }
    std::fprintf(stderr, "\n");
    return true;
}

std::string LabelOf(const std::string& way)
{
    for (const Way& w : kWays)
        if (way == w.key)
            return w.label;
    return way;
}

// A catalog file: time and memory per node against the engine, the bare
// loops and the naive build, judged like for like (all in one transaction).
int MeasureFile(const Source& src, int runs)
{
    std::vector<std::string> ways;
    for (const Way& w : kWays)
        if (std::strchr(w.where, 'f'))
            ways.push_back(w.key);
    Runs m;
    if (!Collect(src, ways, runs, m))
        return 2;
    const double nodes = m.nodes, queries = m.queries;

    std::printf("\n%s: %s nodes, %s queries, median of %d runs%s\n", src.label.c_str(), Grouped(nodes).c_str(),
                Grouped(queries).c_str(), runs, runs < 5 ? " (too few to go by)" : "");
    std::printf("  %-30s %10s %15s %9s %9s %12s %12s\n", "", "fill ms", "(min-max)", "us/query", "us/node",
                "peak B/node", "heap B/node");
    const double basePeak = m.med("base", "peak_rss"), baseHeap = m.med("base", "heap");
    for (const auto& w : ways) {
        if (w == "base" || w == "find")
            continue;
        const double fill = m.med(w, "fill_us");
        const bool window = w == "ours" || w.rfind("naive", 0) == 0;
        std::printf("  %-30s %10s %15s %9s %9s %12s %12s\n", LabelOf(w).c_str(), Fixed(fill / 1000, 1).c_str(),
                    (Fixed(m.lo(w, "fill_us") / 1000, 0) + "-" + Fixed(m.hi(w, "fill_us") / 1000, 0)).c_str(),
                    Fixed(fill / queries, 2).c_str(), Fixed(fill / nodes, 3).c_str(),
                    window ? Fixed((m.med(w, "peak_rss") - basePeak) / nodes, 0).c_str() : "-",
                    window ? Fixed((m.med(w, "heap") - baseHeap) / nodes, 0).c_str() : "-");
    }
    const double ours = m.med("ours", "fill_us");
    // Ours holds one read transaction and 1, 2 and 4 do not: shown, not judged.
    std::printf("  ratios: 3/1 = %.2f  3/2 = %.3f  4/3 = %.1f  (not like for like: not judged)\n",
                ours / m.med("floor", "fill_us"), ours / m.med("odbc", "fill_us"), m.med("naive", "fill_us") / ours);
    const double r31 = ours / m.med("floor_tx", "fill_us"), r32 = ours / m.med("odbc_tx", "fill_us");
    const double r32w = ours / m.med("odbcw_tx", "fill_us"), r43 = m.med("naive_tx", "fill_us") / ours;
    std::printf("  like for like: 3/1t = %.2f  3/2t = %.3f  4t/3 = %.1f  3/2wt = %.3f\n", r31, r32, r43, r32w);
    // The engine alone is what no ODBC loop gets below: the limit, not judged.
    std::printf("  verdicts: 3/2t <= 1.05 %s; 3/2wt <= 1.03 %s; 4t/3 >= 3 %s; the limit: 3/1t = %.2f\n",
                Verdict(r32 <= 1.05).c_str(), Verdict(r32w <= 1.03).c_str(), Verdict(r43 >= 3).c_str(), r31);
    const double peak = (m.med("ours", "peak_rss") - basePeak) / nodes;
    const double paint = m.med("ours", "paint_us") / 1000, expand = m.med("ours", "expand_us") / 1e6;
    const double teardown = m.med("ours", "teardown_us"), share = 100 * teardown / ours;
    std::printf("  ours: peak %.0f B/node after expandAll, above the empty window (<= 135 %s); first paint %.1f ms "
                "after the filling (<= 50 %s)\n",
                peak, Verdict(peak <= 135).c_str(), paint, Verdict(paint <= 50).c_str());
    std::printf("        expandAll %.3f s (<= 1 %s); teardown %.1f ms = %.2f %% of the filling (<= 2 %s), "
                "FreeNodeData %.1f ms of it\n",
                expand, Verdict(expand <= 1).c_str(), teardown / 1000, share, Verdict(share <= 2).c_str(),
                m.med("ours", "free_us") / 1000);
    std::printf("  naive: peak %.0f B/node after expandAll; first paint %.1f ms, expandAll %.3f s, teardown %.1f ms "
                "(clear %.1f ms of it)\n",
                (m.med("naive", "peak_rss") - basePeak) / nodes, m.med("naive", "paint_us") / 1000,
                m.med("naive", "expand_us") / 1e6, m.med("naive", "teardown_us") / 1000,
                m.med("naive", "free_us") / 1000);
    std::printf("  empty window: peak RSS %.1f MB, heap %.1f MB\n", basePeak / 1048576, baseHeap / 1048576);
    // No index: every answer that needs one reads every node's texts.
    const double pasted = m.med("find", "find_paste_us") / 1000, typed = m.med("find", "find_typed_max_us") / 1000;
    const double nextMed = m.med("find", "find_next_med_us") / 1000, nextMax = m.med("find", "find_next_max_us") / 1000;
    const bool findMet = std::max(pasted, typed) <= 100 && nextMax <= 100;
    std::printf("  find: a rare name's first answer %.1f ms pasted, %.1f ms at worst per key typed; next hit %.2f ms "
                "(worst %.2f) over %.0f hits; \"e\", %s hits, %.1f ms; all <= 100 ms %s\n",
                pasted, typed, nextMed, nextMax, m.med("find", "find_next_hits"),
                Grouped(m.med("find", "find_all_hits")).c_str(), m.med("find", "find_all_us") / 1000,
                Verdict(findMet).c_str());
    if (nodes < 1e6)
        std::printf("  (the targets are set for a million nodes or more; fixed costs weigh more here)\n");
    std::fflush(stdout);
    const bool met =
        r32 <= 1.05 && r32w <= 1.03 && r43 >= 3 && peak <= 135 && paint <= 50 && expand <= 1 && share <= 2 && findMet;
    return met ? 0 : 1;
}

// A server: wall and client CPU per query, where round trips dominate.
int MeasureServer(const Source& src, int runs, double latency)
{
    std::vector<std::string> ways;
    for (const Way& w : kWays)
        if (std::strchr(w.where, 's'))
            ways.push_back(w.key);
    Runs m;
    if (!Collect(src, ways, runs, m))
        return 2;
    const double nodes = m.nodes, queries = m.queries;
    std::printf("\n%s%s: %s nodes, %s queries, median of %d runs%s\n", src.label.c_str(),
                latency >= 0 ? (", " + Fixed(latency, 2) + " ms per answer").c_str() : "", Grouped(nodes).c_str(),
                Grouped(queries).c_str(), runs, runs < 5 ? " (too few to go by)" : "");
    std::printf("  %-30s %10s %15s %9s %12s %9s\n", "", "fill ms", "(min-max)", "us/query", "CPU us/query", "us/node");
    for (const auto& w : ways) {
        const double fill = m.med(w, "fill_us");
        std::printf("  %-30s %10s %15s %9s %12s %9s\n", LabelOf(w).c_str(), Fixed(fill / 1000, 1).c_str(),
                    (Fixed(m.lo(w, "fill_us") / 1000, 0) + "-" + Fixed(m.hi(w, "fill_us") / 1000, 0)).c_str(),
                    Fixed(fill / queries, 1).c_str(), Fixed(m.med(w, "cpu_us") / queries, 1).c_str(),
                    Fixed(fill / nodes, 2).c_str());
    }
    const double cpu = m.med("ours", "cpu_us");
    const double c2 = cpu / m.med("odbc", "cpu_us"), c2w = cpu / m.med("odbcw", "cpu_us");
    std::printf("  client CPU: 3/2 = %.3f  3/2w = %.3f  (<= 1.10: %s, %s)\n", c2, c2w, Verdict(c2 <= 1.10).c_str(),
                Verdict(c2w <= 1.10).c_str());
    const double batched = m.med("ours", "fill_us") / m.med("batched", "fill_us");
    std::printf("  batched: %.0f requests for the %s statements; >= 5x faster per node %s\n",
                m.med("batched", "requests"), Grouped(queries).c_str(), Verdict(batched >= 5).c_str());
    std::printf("server: sequential/batched per node = %.2f\n", batched);
    std::fflush(stdout);
    return c2 <= 1.10 && c2w <= 1.10 && batched >= 5 ? 0 : 1;
}

int Measure(const std::vector<Source>& sources, int runs, double latency)
{
    int failures = 0;
    for (const Source& src : sources) {
        const int rc = src.inst.File.empty() ? MeasureServer(src, runs, latency) : MeasureFile(src, runs);
        if (rc == 2)
            return 2;
        failures += rc;
    }
    return failures ? 1 : 0;
}

int Usage()
{
    std::fprintf(stderr, "usage: korvalun_bench [--runs N] CATALOG.db...\n"
                         "       korvalun_bench [--runs N] --installation\n"
                         "       korvalun_bench [--runs N] --server HOST,PORT [--latency MS]\n");
    return 2;
}

int Child(int argc, char** argv)
{
    const std::string way = argv[2], where = argv[3];
    const bool verify = argc > 4 && std::string(argv[4]) == "--verify";
    QApplication app(argc, argv);
    const TInstallation inst = InstallationOf(where);
    Report r;
    if (way == "base")
        r = RunBase();
    else if (way == "floor" || way == "floor_tx")
        r = RunFloor(inst, verify, way == "floor_tx");
    else if (way.rfind("odbc", 0) == 0)
        r = RunOdbc(inst, verify, way.ends_with("_tx"), way.rfind("odbcw", 0) == 0);
    else if (way == "ours")
        r = RunOurs(inst, verify);
    else if (way == "batched") {
        TInstallation batched = inst;
        batched.Batched = true;
        r = RunOurs(batched, verify);
    } else if (way == "find")
        r = RunFind(inst);
    else if (way == "naive" || way == "naive_tx")
        r = RunNaive(inst, verify, way == "naive_tx");
    else
        return Usage();
    Emit(r);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!getenv("XDG_RUNTIME_DIR")) { // where Qt would fall back to, without its warning
        const std::string dir = "/tmp/runtime-" + std::to_string(getuid());
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    try {
        if (argc >= 4 && std::string(argv[1]) == "--child")
            return Child(argc, argv);

        int runs = 5;
        double latency = -1;
        std::vector<Source> sources;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--runs" && i + 1 < argc)
                runs = std::max(1, std::atoi(argv[++i]));
            else if (a == "--latency" && i + 1 < argc)
                latency = std::atof(argv[++i]);
            else if (a == "--server" && i + 1 < argc) {
                const std::string where = std::string("server:") + argv[++i];
                sources.push_back({"server " + where.substr(7), where, InstallationOf(where)});
            } else if (a == "--installation") {
                QCoreApplication app(argc, argv); // settings beside the program are found through it
                Source s{"installation", "installation", TInstallation::Load()};
                s.label = s.inst.File.empty() ? "server " + s.inst.Server + ", catalog " + s.inst.Database
                                              : "catalog file " + s.inst.File;
                sources.push_back(std::move(s));
            } else if (!a.empty() && a[0] != '-') {
                const std::string path = std::filesystem::absolute(a).lexically_normal().string();
                if (!std::filesystem::is_regular_file(path)) {
                    std::fprintf(stderr, "no catalog file %s\n", path.c_str());
                    return 2;
                }
                sources.push_back(
                    {std::filesystem::path(path).filename().string(), "file:" + path, InstallationOf("file:" + path)});
            } else
                return Usage();
        }
        if (sources.empty())
            return Usage();
        return Measure(sources, runs, latency);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalun_bench: %s\n", e.what());
        return 1;
    }
}
