// How the tree filling compares with what it is built on and with the build
// a user might reach for first. Four ways of running the same query texts in
// the same order over the same catalog:
//
//   floor  the engine's own C API, copying every row
//   odbc   a bare ODBC loop through the same driver
//   ours   DM + FillTree into the tree control
//   naive  Qt SQL's ODBC driver + QTreeWidget items
//
// Ours reads a catalog file in one read transaction; floor_tx, odbc_tx and
// naive_tx do the same, for comparisons like for like.
//
// Every measurement runs in a child process of its own, so that its peak
// memory is its own; "base" is a child that only shows the empty window.
// Runs alternate between the ways, and the table shows medians.
//
//   korvalun_bench [--runs N] [--csv] CATALOG.db...
//   korvalun_bench [--runs N] --installation    (the catalog korvalun.ini names)
#include "UDM.h"
#include "UKorvalun.h"
#include "kit/connstr.h"
#include "kit/db.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <QApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTreeWidget>

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

double MicrosSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// --- The query texts, built as the filling builds them --------------------

std::string TopText()
{
    kit::TStrings s;
    s.Add("select MA001,MA002 from ADMMA");
    s.Add(" order by MA001");
    return s.Text();
}

std::string ModulesText(const std::string& code0)
{
    kit::TStrings s;
    s.Add("SELECT MC001,MC002 FROM FADMMC ");
    s.Add("WHERE MC001 IN ( SELECT MB003 FROM FADMMB ");
    s.Add("WHERE MB004=" + kit::QuotedStr(code0));
    s.Add("GROUP BY MB003) ");
    s.Add("ORDER BY MC001");
    return s.Text();
}

std::string EntriesText(const std::string& code1, const std::string& code0)
{
    kit::TStrings s;
    s.Add("select MB001,MB002 from FADMMB");
    s.Add(" where MB003=" + kit::QuotedStr(code1));
    s.Add(" and MB004=" + kit::QuotedStr(code0));
    s.Add(" order by MB001");
    return s.Text();
}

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
using Report = std::map<std::string, double>;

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
        Query(TopText(), top);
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
    const std::string uri = kit::ReadOnlyFileUri(
        std::filesystem::absolute(std::filesystem::path(inst.File)).lexically_normal().string());
    Report r;
    const auto t0 = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + uri + ": " + sqlite3_errmsg(db));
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
    sqlite3_close(db);
    r["fill_us"] = MicrosSince(t0);
    w.Put(r);
    r["peak_rss"] = PeakRss();
    return r;
}

// --- 2. a bare ODBC loop ---------------------------------------------------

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

Report RunOdbc(const TInstallation& inst, bool verify, bool oneTransaction)
{
    TDM dm(nullptr, inst);
    const std::string cs = dm.Con1->OdbcConnectionString();
    Report r;
    const auto t0 = Clock::now();
    SQLHENV env;
    SQLHDBC dbc;
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(cs.c_str())),
                                        SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
        OdbcFail(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
    // Each result is read whole before the next query, so one statement
    // handle serves them all.
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    Walk w;
    w.verify = verify;
    w.run = [st](const std::string& text, Rows& out) {
        if (!SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                                         static_cast<SQLINTEGER>(text.size()))))
            OdbcFail(SQL_HANDLE_STMT, st, "SQLExecDirect");
        SQLSMALLINT ncols = 0;
        SQLNumResultCols(st, &ncols);
        SQLRETURN rc;
        while ((rc = SQLFetch(st)) != SQL_NO_DATA) {
            if (!SQL_SUCCEEDED(rc))
                OdbcFail(SQL_HANDLE_STMT, st, "SQLFetch");
            for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
                std::string& cell = out.cells.emplace_back();
                char buf[512];
                for (;;) {
                    SQLLEN ind = 0;
                    rc = SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
                    if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA)
                        break;
                    if (!SQL_SUCCEEDED(rc))
                        OdbcFail(SQL_HANDLE_STMT, st, "SQLGetData");
                    const bool whole = ind != SQL_NO_TOTAL && ind < static_cast<SQLLEN>(sizeof buf);
                    cell.append(buf, whole ? static_cast<size_t>(ind) : strnlen(buf, sizeof buf - 1));
                    if (rc == SQL_SUCCESS)
                        break;
                }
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
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    r["fill_us"] = MicrosSince(t0);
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
    {
        TFTreeView w(nullptr);
        PaintWatch watch(w.tr->viewport());

        auto t0 = Clock::now();
        w.DoCreate(); // FormCreate: the filling
        r["fill_us"] = MicrosSince(t0);

        t0 = Clock::now();
        w.show();
        watch.WaitForPaint();
        r["paint_us"] = MicrosSince(t0);
        r["peak_rss"] = PeakRss();
        r["heap"] = HeapInUse();

        const kit::TTreeNodes& items = w.tr->Items;
        r["nodes"] = items.Count();
        if (verify) {
            Digest nodes;
            for (int i = 0; i < items.Count(); ++i) {
                const kit::TTreeNode n = items.Item(i);
                const auto* rec = static_cast<const trec*>(n.Data());
                nodes.AddNode(n.Level(), rec->Kind, rec->Code, n.Text());
            }
            r["queries"] = queries;
            r["texts_digest"] = static_cast<double>(texts.h >> 12);
            r["nodes_digest"] = static_cast<double>(nodes.h >> 12);
        }

        t0 = Clock::now();
        w.tr->expandAll();
        watch.WaitForPaint();
        r["expand_us"] = MicrosSince(t0);

        t0 = Clock::now();
        kit::TCloseAction action = kit::TCloseAction::caHide;
        w.FormClose(&w, action); // FreeNodeData
        r["free_us"] = MicrosSince(t0);
        r["alive_after_free"] = static_cast<double>(RecordPool().Live());
    }
    delete DM;
    DM = nullptr;
    return r;
}

// --- 4. naive: Qt SQL over ODBC, QTreeWidget items -------------------------

Report RunNaive(const TInstallation& inst, bool verify, bool oneTransaction)
{
    Report r;
    std::string cs;
    {
        TDM dm(nullptr, inst);
        cs = dm.Con1->OdbcConnectionString();
    }
    Digest texts;
    double queries = 0;
    {
        QTreeWidget tree;
        tree.setHeaderHidden(true);
        tree.setUniformRowHeights(true);
        tree.resize(305, 453); // as large as the window's tree
        PaintWatch watch(tree.viewport());

        auto t0 = Clock::now();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QODBC", "naive");
            db.setDatabaseName(QString::fromStdString(cs));
            if (!db.open())
                throw std::runtime_error("QODBC: " + db.lastError().text().toStdString());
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
            for (const auto& [code0, name0] : rows(TopText())) {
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
        }
        QSqlDatabase::removeDatabase("naive");
        r["fill_us"] = MicrosSince(t0);

        t0 = Clock::now();
        tree.show();
        watch.WaitForPaint();
        r["paint_us"] = MicrosSince(t0);
        r["peak_rss"] = PeakRss();
        r["heap"] = HeapInUse();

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

        t0 = Clock::now();
        tree.clear();
        r["free_us"] = MicrosSince(t0);
    }
    return r;
}

// --- The parent ------------------------------------------------------------

const char* const kWays[] = {"base", "floor", "floor_tx", "odbc", "odbc_tx", "ours", "naive", "naive_tx"};

struct Source {
    std::string label;
    std::string where; // "file:PATH" or "installation"
    TInstallation inst;
};

TInstallation InstallationOf(const std::string& where)
{
    if (where.rfind("file:", 0) == 0) {
        TInstallation inst;
        inst.File = where.substr(5);
        return inst;
    }
    return TInstallation::Load();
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

int Measure(const std::vector<Source>& sources, int runs)
{
    int failures = 0;
    for (const Source& src : sources) {
        bool met = true;
        const bool file = !src.inst.File.empty();
        std::vector<std::string> ways;
        for (const char* w : kWays)
            if (file || std::string(w).rfind("floor", 0) != 0)
                ways.push_back(w);

        // One untimed round checks that every way sends the same texts and
        // yields the same nodes; it also warms the file cache.
        std::map<std::string, Report> check;
        for (const auto& w : ways)
            if (w != "base")
                check[w] = RunChild(w, src.where, true);
        const Report& ref = check.at("ours");
        for (const auto& [w, r] : check)
            for (const char* key : {"texts_digest", "nodes_digest", "queries", "nodes"})
                if (r.at(key) != ref.at(key)) {
                    std::fprintf(stderr, "%s: %s differs from ours in %s\n", src.label.c_str(), w.c_str(), key);
                    return 2;
                }
        if (ref.count("alive_after_free") && ref.at("alive_after_free") != 0) {
            std::fprintf(stderr, "%s: records left after FreeNodeData\n", src.label.c_str());
            return 2;
        }
        const double nodes = ref.at("nodes"), queries = ref.at("queries");

        std::map<std::string, std::map<std::string, std::vector<double>>> m; // way -> key -> runs
        for (int run = 0; run < runs; ++run) {
            for (size_t k = 0; k < ways.size(); ++k) {
                // Each round starts one way later, so no way always follows the same one.
                const std::string& w = ways[(k + static_cast<size_t>(run)) % ways.size()];
                const Report r = RunChild(w, src.where, false);
                for (const auto& [key, v] : r)
                    m[w][key].push_back(v);
            }
            std::fprintf(stderr, ".");
        }
        std::fprintf(stderr, "\n");
        auto med = [&](const std::string& w, const std::string& key) { return Median(m[w][key]); };
        auto lo = [&](const std::string& w, const std::string& key) {
            return *std::min_element(m[w][key].begin(), m[w][key].end());
        };
        auto hi = [&](const std::string& w, const std::string& key) {
            return *std::max_element(m[w][key].begin(), m[w][key].end());
        };

        std::printf("\n%s: %s nodes, %s queries, median of %d runs%s\n", src.label.c_str(), Grouped(nodes).c_str(),
                    Grouped(queries).c_str(), runs, runs < 5 ? " (too few to go by)" : "");
        std::printf("  %-30s %10s %15s %9s %9s %12s %12s\n", "", "fill ms", "(min-max)", "us/query", "us/node",
                    "peak B/node", "heap B/node");
        const double basePeak = med("base", "peak_rss"), baseHeap = med("base", "heap");
        const std::map<std::string, std::string> names = {{"floor", "1 floor: sqlite3 C API"},
                                                          {"floor_tx", "1t  the same, one transaction"},
                                                          {"odbc", "2 raw ODBC loop"},
                                                          {"odbc_tx", "2t  the same, one transaction"},
                                                          {"ours", "3 ours: DM + FillTree"},
                                                          {"naive", "4 naive: QODBC + QTreeWidget"},
                                                          {"naive_tx", "4t  the same, one transaction"}};
        for (const auto& w : ways) {
            if (w == "base")
                continue;
            const double fill = med(w, "fill_us");
            const bool window = w == "ours" || w.rfind("naive", 0) == 0;
            std::printf("  %-30s %10s %15s %9s %9s %12s %12s\n", names.at(w).c_str(), Fixed(fill / 1000, 1).c_str(),
                        (Fixed(lo(w, "fill_us") / 1000, 0) + "-" + Fixed(hi(w, "fill_us") / 1000, 0)).c_str(),
                        Fixed(fill / queries, 2).c_str(), Fixed(fill / nodes, 3).c_str(),
                        window ? Fixed((med(w, "peak_rss") - basePeak) / nodes, 0).c_str() : "-",
                        window ? Fixed((med(w, "heap") - baseHeap) / nodes, 0).c_str() : "-");
        }
        const double ours = med("ours", "fill_us");
        std::printf("  ratios:");
        if (file) {
            const double r31 = ours / med("floor", "fill_us");
            std::printf(" 3/1 = %.2f (<= 1.5 %s)", r31, Verdict(r31 <= 1.5).c_str());
            met = met && r31 <= 1.5;
        }
        const double r32 = ours / med("odbc", "fill_us"), r43 = med("naive", "fill_us") / ours;
        std::printf("  3/2 = %.3f (<= 1.05 %s)  4/3 = %.1f (>= 3 %s)\n", r32, Verdict(r32 <= 1.05).c_str(), r43,
                    Verdict(r43 >= 3).c_str());
        // Ours holds one read transaction; so do 1t and 2t, for a like-for-like view.
        std::printf("  like for like:");
        if (file)
            std::printf(" 3/1t = %.2f ", ours / med("floor_tx", "fill_us"));
        std::printf(" 3/2t = %.3f  4t/3 = %.1f\n", ours / med("odbc_tx", "fill_us"), med("naive_tx", "fill_us") / ours);
        const double peak = (med("ours", "peak_rss") - basePeak) / nodes;
        const double paint = med("ours", "paint_us") / 1000, expand = med("ours", "expand_us") / 1e6;
        const double freeShare = 100 * med("ours", "free_us") / ours;
        std::printf("  ours: peak %.0f B/node above the empty window (<= 160 %s); first paint %.1f ms after the "
                    "filling (<= 50 %s)\n",
                    peak, Verdict(peak <= 160).c_str(), paint, Verdict(paint <= 50).c_str());
        std::printf("        expandAll %.3f s (<= 1 %s); FreeNodeData %.1f ms = %.2f %% of the filling (<= 2 %s)\n",
                    expand, Verdict(expand <= 1).c_str(), med("ours", "free_us") / 1000, freeShare,
                    Verdict(freeShare <= 2).c_str());
        std::printf("  naive: first paint %.1f ms, expandAll %.3f s, clear %.1f ms\n",
                    med("naive", "paint_us") / 1000, med("naive", "expand_us") / 1e6,
                    med("naive", "free_us") / 1000);
        std::printf("  empty window: peak RSS %.1f MB, heap %.1f MB\n", basePeak / 1048576, baseHeap / 1048576);
        if (nodes < 1e6)
            std::printf("  (the targets are set for a million nodes or more; fixed costs weigh more here)\n");
        std::fflush(stdout);
        failures += !(met && r32 <= 1.05 && r43 >= 3 && peak <= 160 && paint <= 50 && expand <= 1 && freeShare <= 2);
    }
    return failures ? 1 : 0;
}

int Usage()
{
    std::fprintf(stderr, "usage: korvalun_bench [--runs N] CATALOG.db...\n"
                         "       korvalun_bench [--runs N] --installation\n");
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
    else if (way == "odbc" || way == "odbc_tx")
        r = RunOdbc(inst, verify, way == "odbc_tx");
    else if (way == "ours")
        r = RunOurs(inst, verify);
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
        std::vector<Source> sources;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--runs" && i + 1 < argc)
                runs = std::max(1, std::atoi(argv[++i]));
            else if (a == "--installation") {
                QCoreApplication app(argc, argv); // settings beside the program are found through it
                Source s{"installation", "installation", TInstallation::Load()};
                s.label = s.inst.File.empty() ? "server " + s.inst.Server + ", catalog " + s.inst.Catalog
                                              : "catalog file " + s.inst.File;
                sources.push_back(std::move(s));
            } else if (!a.empty() && a[0] != '-') {
                const std::string path = std::filesystem::absolute(a).lexically_normal().string();
                if (!std::filesystem::is_regular_file(path)) {
                    std::fprintf(stderr, "no catalog file %s\n", path.c_str());
                    return 2;
                }
                sources.push_back({std::filesystem::path(path).filename().string(), "file:" + path,
                                   InstallationOf("file:" + path)});
            } else
                return Usage();
        }
        if (sources.empty())
            return Usage();
        return Measure(sources, runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalun_bench: %s\n", e.what());
        return 1;
    }
}
