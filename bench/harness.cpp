/*
 * Times work, reads this process's memory, and runs a way in a child process whose printed figures
 * become a report. RunChild starts this same executable with --child and reads its standard output
 * through a pipe to the end. The child's Emit writes one key and one number to a line, and
 * RunChild parses these back, so a key must hold no white space. The remaining functions reduce
 * samples to a median and turn figures into text.
 */
#include "harness.h"

#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bench {

double MicrosSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double CpuMicros()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
}

void Emit(const Report& r)
{
    // 17 significant digits bring a double back unchanged when the parent parses it.
    for (const auto& [k, v] : r)
        std::printf("%s %.17g\n", k.c_str(), v);
    std::fflush(stdout);
}

double PeakRss()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    // The kernel gives this figure in kB: "VmHWM: 2048 kB" yields 2048 * 1024 = 2097152. Without
    // such a line the result is 0.
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) * 1024.0;
    return 0;
}

double HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

Report RunChild(const std::string& way, const std::string& where, bool verify)
{
    char exe[4096];
    // readlink adds no terminator, so one byte is kept for it. If it fails, the path is empty and
    // the spawn below reports the error.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::vector<std::string> args = {exe, "--child", way, where};
    if (verify)
        args.push_back("--verify");
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay unchanged until the spawn.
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
    // The parent's write end must go before the reading starts, or read would never see the end of
    // the output. Reading comes before waitpid because a child facing a full pipe would block and
    // never exit.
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

// Inserts commas from the right: 1234567 becomes 1,234,567, and the sign test keeps -123456 from
// becoming -,123,456.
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

} // namespace bench
