// The benchmark's verdicts: every way run on one source by turns, the
// medians tabled, and judged against the targets (0 when met, 1 when not,
// 2 when the ways did not agree or a child failed).
#pragma once

#include "UDM.h"

#include <string>
#include <vector>

namespace bench {

struct Source {
    std::string label;
    std::string where; // "file:PATH", "server:HOST,PORT" or "installation"
    TInstallation inst;
};

// A catalog file by time and memory against the engine, the bare loops and
// the naive build; a server (the server path) by wall and client CPU per
// query. latency labels a server's figures, when not negative.
int Measure(const std::vector<Source>& sources, int runs, double latency);

} // namespace bench
