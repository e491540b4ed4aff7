/*
 * Runs every way of filling the tree on each source, takes medians over the runs and judges them
 * against fixed targets. For each source the ways are first picked by source kind, then run once
 * in verify mode to prove that they built the same tree, and only then timed by turns. The tables
 * and verdicts read nothing but the samples gathered in those timed runs, so an uneven comparison
 * is never printed. A return code carries the outcome up: 0 met, 1 missed, 2 not comparable, and 2
 * ends the whole measurement.
 */
#include "verdicts.h"

#include "harness.h"

#include <cstdio>
#include <cstring>

namespace bench {
namespace {

// Which ways run where: "f" on a catalog file, "s" on a server.
struct Way {
    // Names the way to RunChild and indexes its samples, so the literals in the ratios below must
    // match it exactly.
    const char* key;
    // Each letter is searched for on its own, so "fs" puts a way on both kinds of source.
    const char* where;
    // Empty for the two ways that get no row in a table.
    const char* label;
};
// The order here is the order of the table rows and of the first timed round.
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

// Fills out with one sample per run for each way and figure. False means the ways disagreed or
// records were left alive, and then nothing has been timed.
bool Collect(const Source& src, const std::vector<std::string>& ways, int runs, Runs& out)
{
    // The verifying pass is kept apart from out, as digesting texts and nodes costs time that must
    // not reach the medians.
    std::map<std::string, Report> check;
    for (const auto& w : ways)
        if (w != "base" && w != "find") // neither fills a tree to compare
            check[w] = RunChild(w, src.where, true);
    // Ours is the yardstick, so it has to be among the ways of every kind of source; at() throws
    // otherwise.
    const Report& ref = check.at("ours");
    // The figures are doubles compared exactly, which holds because the digests are shifted down
    // to fit a double without rounding. The key is made a std::string before it is compared, since
    // == on two char pointers would compare addresses.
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
    // Both counts come from ours, so each way's time per query is divided by the same number of
    // statements, even for the batched filling with its fewer requests.
    out.nodes = ref.at("nodes");
    out.queries = ref.at("queries");
    for (int run = 0; run < runs; ++run) {
        // Each run starts one way further on, so no way keeps the same place in the round. With
        // the five server ways, run 0 starts at odbc, run 1 at odbcw, and run 5 at odbc again.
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
    // A linear search will do for a dozen ways; a key not in the table stands as its own label.
    for (const Way& w : kWays)
        if (way == w.key)
            return w.label;
    return way;
}

// The table of a catalog file's ways, per query and per node.
void PrintFileTable(Runs& m, const std::vector<std::string>& ways, double basePeak, double baseHeap)
{
    const double nodes = m.nodes, queries = m.queries;
    std::printf("  %-30s %10s %15s %9s %9s %12s %12s\n", "", "fill ms", "(min-max)", "us/query", "us/node",
                "peak B/node", "heap B/node");
    for (const auto& w : ways) {
        if (w == "base" || w == "find")
            continue;
        // In microseconds: a fill of 2,000,000 over 40,000 queries and 1,000,000 nodes shows as
        // 2000.0 ms, 50.00 us/query and 2.000 us/node.
        const double fill = m.Med(w, "fill_us");
        // rfind from position 0 tests for a prefix, so naive_tx counts too. The bare loops show no
        // window, so taking the empty window's memory off theirs would mean nothing.
        const bool window = w == "ours" || w.rfind("naive", 0) == 0;
        std::printf("  %-30s %10s %15s %9s %9s %12s %12s\n", LabelOf(w).c_str(), Fixed(fill / 1000, 1).c_str(),
                    (Fixed(m.Low(w, "fill_us") / 1000, 0) + "-" + Fixed(m.High(w, "fill_us") / 1000, 0)).c_str(),
                    Fixed(fill / queries, 2).c_str(), Fixed(fill / nodes, 3).c_str(),
                    window ? Fixed((m.Med(w, "peak_rss") - basePeak) / nodes, 0).c_str() : "-",
                    window ? Fixed((m.Med(w, "heap") - baseHeap) / nodes, 0).c_str() : "-");
    }
}

// The find box's answers; whether they met their target.
bool PrintFind(Runs& m)
{
    // No index: every answer that needs one reads every node's texts.
    const double pasted = m.Med("find", "find_paste_us") / 1000, typed = m.Med("find", "find_typed_max_us") / 1000;
    const double nextMed = m.Med("find", "find_next_med_us") / 1000, nextMax = m.Med("find", "find_next_max_us") / 1000;
    // The slowest next hit is judged, not the median one. Each worst figure is the worst within
    // one run, and Med then takes the middle one of the runs.
    const bool met = std::max(pasted, typed) <= 100 && nextMax <= 100;
    std::printf("  find: a rare name's first answer %.1f ms pasted, %.1f ms at worst per key typed; next hit %.2f ms "
                "(worst %.2f) over %.0f hits; \"e\", %s hits, %.1f ms; all <= 100 ms %s\n",
                pasted, typed, nextMed, nextMax, m.Med("find", "find_next_hits"),
                Grouped(m.Med("find", "find_all_hits")).c_str(), m.Med("find", "find_all_us") / 1000,
                Verdict(met).c_str());
    return met;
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
    // 2 rather than 1, so that the caller can tell ways that disagree from a missed target.
    if (!Collect(src, ways, runs, m))
        return 2;
    const double nodes = m.nodes, queries = m.queries;

    std::printf("\n%s: %s nodes, %s queries, median of %d runs%s\n", src.label.c_str(), Grouped(nodes).c_str(),
                Grouped(queries).c_str(), runs, runs < 5 ? " (too few to go by)" : "");
    const double basePeak = m.Med("base", "peak_rss"), baseHeap = m.Med("base", "heap");
    PrintFileTable(m, ways, basePeak, baseHeap);
    const double ours = m.Med("ours", "fill_us");
    // Ours holds one read transaction and 1, 2 and 4 do not: shown, not judged.
    std::printf("  ratios: 3/1 = %.2f  3/2 = %.3f  4/3 = %.1f  (not like for like: not judged)\n",
                ours / m.Med("floor", "fill_us"), ours / m.Med("odbc", "fill_us"), m.Med("naive", "fill_us") / ours);
    // Ours is on top in all but r43, which is turned over: there a larger figure is better, hence
    // >= 3 below. Ours at 1040 ms against a bare loop at 1000 gives 1.04, within 1.05.
    const double r31 = ours / m.Med("floor_tx", "fill_us"), r32 = ours / m.Med("odbc_tx", "fill_us");
    const double r32w = ours / m.Med("odbcw_tx", "fill_us"), r43 = m.Med("naive_tx", "fill_us") / ours;
    std::printf("  like for like: 3/1t = %.2f  3/2t = %.3f  4t/3 = %.1f  3/2wt = %.3f\n", r31, r32, r43, r32w);
    // The engine alone is what no ODBC loop gets below: the limit, not judged.
    std::printf("  verdicts: 3/2t <= 1.05 %s; 3/2wt <= 1.03 %s; 4t/3 >= 3 %s; the limit: 3/1t = %.2f\n",
                Verdict(r32 <= 1.05).c_str(), Verdict(r32w <= 1.03).c_str(), Verdict(r43 >= 3).c_str(), r31);
    // Only what the nodes add: a peak of 205,000,000 bytes over an empty window of 70,000,000,
    // with a million nodes, is 135 B/node and just meets the target.
    const double peak = (m.Med("ours", "peak_rss") - basePeak) / nodes;
    const double paint = m.Med("ours", "paint_us") / 1000, expand = m.Med("ours", "expand_us") / 1e6;
    // Teardown stays in microseconds because the share divides it by the filling in the same unit:
    // 30,000 of 2,000,000 is 1.5 %. It already includes free_us, as both are timed from the same
    // start.
    const double teardown = m.Med("ours", "teardown_us"), share = 100 * teardown / ours;
    std::printf("  ours: peak %.0f B/node after expandAll, above the empty window (<= 135 %s); first paint %.1f ms "
                "after the filling (<= 50 %s)\n",
                peak, Verdict(peak <= 135).c_str(), paint, Verdict(paint <= 50).c_str());
    std::printf("        expandAll %.3f s (<= 1 %s); teardown %.1f ms = %.2f %% of the filling (<= 2 %s), "
                "FreeNodeData %.1f ms of it\n",
                expand, Verdict(expand <= 1).c_str(), teardown / 1000, share, Verdict(share <= 2).c_str(),
                m.Med("ours", "free_us") / 1000);
    std::printf("  naive: peak %.0f B/node after expandAll; first paint %.1f ms, expandAll %.3f s, teardown %.1f ms "
                "(clear %.1f ms of it)\n",
                (m.Med("naive", "peak_rss") - basePeak) / nodes, m.Med("naive", "paint_us") / 1000,
                m.Med("naive", "expand_us") / 1e6, m.Med("naive", "teardown_us") / 1000,
                m.Med("naive", "free_us") / 1000);
    std::printf("  empty window: peak RSS %.1f MB, heap %.1f MB\n", basePeak / 1048576, baseHeap / 1048576);
    const bool findMet = PrintFind(m);
    // Only a note: a small catalog is held to the same targets.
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
    // Nothing needs skipping here, as base and find run on files only.
    for (const auto& w : ways) {
        const double fill = m.Med(w, "fill_us");
        std::printf("  %-30s %10s %15s %9s %12s %9s\n", LabelOf(w).c_str(), Fixed(fill / 1000, 1).c_str(),
                    (Fixed(m.Low(w, "fill_us") / 1000, 0) + "-" + Fixed(m.High(w, "fill_us") / 1000, 0)).c_str(),
                    Fixed(fill / queries, 1).c_str(), Fixed(m.Med(w, "cpu_us") / queries, 1).c_str(),
                    Fixed(fill / nodes, 2).c_str());
    }
    const double cpu = m.Med("ours", "cpu_us");
    // CPU time rather than wall time, since waiting for the server would hide the client's own
    // cost. Totals can be compared directly because these ways sent the same statements.
    const double c2 = cpu / m.Med("odbc", "cpu_us"), c2w = cpu / m.Med("odbcw", "cpu_us");
    std::printf("  client CPU: 3/2 = %.3f  3/2w = %.3f  (<= 1.10: %s, %s)\n", c2, c2w, Verdict(c2 <= 1.10).c_str(),
                Verdict(c2w <= 1.10).c_str());
    // The plain ratio of the fills is also the ratio per node, because Collect has found the node
    // counts equal. 10 s one by one against 2 s batched is 5, just enough.
    const double batched = m.Med("ours", "fill_us") / m.Med("batched", "fill_us");
    std::printf("  batched: %.0f requests for the %s statements; >= 5x faster per node %s\n",
                m.Med("batched", "requests"), Grouped(queries).c_str(), Verdict(batched >= 5).c_str());
    std::printf("server: sequential/batched per node = %.2f\n", batched);
    std::fflush(stdout);
    return c2 <= 1.10 && c2w <= 1.10 && batched >= 5 ? 0 : 1;
}

} // namespace

int Measure(const std::vector<Source>& sources, int runs, double latency)
{
    int failures = 0;
    for (const Source& src : sources) {
        const int rc = src.inst.File.empty() ? MeasureServer(src, runs, latency) : MeasureFile(src, runs);
        // A missed target lets the remaining sources run, but ways that disagree stop everything.
        if (rc == 2)
            return 2;
        failures += rc;
    }
    // Folded to 1, as two sources that missed would otherwise add up to 2 and read as a
    // disagreement.
    return failures ? 1 : 0;
}

} // namespace bench
