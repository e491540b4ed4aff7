// Walking the catalog with rows held in memory, for the bare ways (ways.h).
//
// The bare ways read each result whole before running the queries its rows
// lead to, as the query component does.
#pragma once

#include "harness.h"
#include "UQueries.h"

#include <functional>
#include <string>
#include <vector>

namespace bench {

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

} // namespace bench
