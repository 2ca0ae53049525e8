// SPDX-License-Identifier: MIT
// The benchmark's timer of short runs: runs each case of a list as a whole process once a round,
// in an order shuffled anew every round, and prints each case's median time and the median of
// its per-round ratios to a base case, so that a slow stretch of the machine moves a case and
// its base together, for the wall time and for the processor time.
//
//   pairs ROUNDS BASE CASES-FILE
//
// Each line of CASES-FILE is NAME, then the file standard input reads (- for none), then the
// program and its arguments, separated by blanks. Output goes to /dev/null; a run that does not
// exit with status 0 fails the benchmark, but for a NAME that ends in '~', whose tool reports
// an address it can't place in its status (eu-addr2line's 1). A program without a / is looked for
// in PATH.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct TCase {
    std::string Name;
    std::string Input;
    std::vector<std::string> Arguments;
    std::vector<double> Seconds;
    std::vector<double> Processor; // user and system time of each run
};

[[noreturn]] void Fail(const std::string& What) {
    std::fprintf(stderr, "pairs: %s\n", What.c_str());
    std::exit(1);
}

double Now() {
    timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

// The wall time of one run of Case, from just before its start to its reaped end; its user and
// system time in Processor.
double RunOnce(const TCase& Case, double& Processor) {
    std::vector<char*> Argv;
    for (const std::string& A : Case.Arguments)
        Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(
        &Actions, 0, Case.Input == "-" ? "/dev/null" : Case.Input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    const double Start = Now();
    pid_t Child;
    const int Error = posix_spawnp(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Error != 0) Fail("can't start " + Case.Arguments[0] + ": " + std::strerror(Error));
    int Status = 0;
    rusage Usage;
    while (wait4(Child, &Status, 0, &Usage) < 0)
        if (errno != EINTR) Fail("wait4: " + std::string(std::strerror(errno)));
    const double Elapsed = Now() - Start;
    auto Seconds = [](const timeval& T) {
        return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_usec) * 1e-6;
    };
    Processor = Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
    const bool AnyStatus = Case.Name.ends_with('~');
    if (!WIFEXITED(Status) || (WEXITSTATUS(Status) != 0 && !AnyStatus))
        Fail("run of " + Case.Name + " failed");
    return Elapsed;
}

double Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    const std::size_t N = Values.size();
    return N % 2 != 0 ? Values[N / 2] : (Values[N / 2 - 1] + Values[N / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) Fail("usage: pairs ROUNDS BASE CASES-FILE");
    const int Rounds = std::atoi(argv[1]);
    const std::string Base = argv[2];
    std::ifstream List(argv[3]);
    std::vector<TCase> Cases;
    for (std::string Line; std::getline(List, Line);) {
        std::istringstream Words(Line);
        TCase Case;
        if (!(Words >> Case.Name >> Case.Input)) continue;
        for (std::string Word; Words >> Word;)
            Case.Arguments.push_back(Word);
        if (Case.Arguments.empty()) Fail("no program for " + Case.Name);
        Cases.push_back(Case);
    }
    const auto Found =
        std::find_if(Cases.begin(), Cases.end(), [&](const TCase& C) { return C.Name == Base; });
    if (Rounds < 1 || Found == Cases.end()) Fail("no rounds or no base case " + Base);
    const std::size_t BaseAt = static_cast<std::size_t>(Found - Cases.begin());
    // One warm-up run each, not counted: the files are then in the page cache for every round.
    double Unused = 0;
    for (const TCase& Case : Cases)
        RunOnce(Case, Unused);
    std::mt19937 Random(20261222);
    std::vector<std::size_t> Order(Cases.size());
    for (std::size_t I = 0; I < Order.size(); ++I)
        Order[I] = I;
    for (int Round = 0; Round < Rounds; ++Round) {
        std::shuffle(Order.begin(), Order.end(), Random);
        for (const std::size_t I : Order) {
            double Processor = 0;
            Cases[I].Seconds.push_back(RunOnce(Cases[I], Processor));
            Cases[I].Processor.push_back(Processor);
        }
    }
    // The processor time tells a process's own work from its waits (a kernel's grace period at
    // a close, another's load).
    std::printf("%-24s %10s %8s %10s %8s\n", "case", "wall ms", "/ base", "cpu ms", "/ base");
    auto RatioOf = [&](const TCase& Case, std::vector<double> TCase::*Times) {
        std::vector<double> Ratios;
        Ratios.reserve(static_cast<std::size_t>(Rounds));
        for (std::size_t Round = 0; Round < static_cast<std::size_t>(Rounds); ++Round)
            Ratios.push_back((Case.*Times)[Round] / (Cases[BaseAt].*Times)[Round]);
        return Median(Ratios);
    };
    for (const TCase& Case : Cases)
        std::printf("%-24s %10.3f %8.3f %10.3f %8.3f\n", Case.Name.c_str(),
                    1000 * Median(Case.Seconds), RatioOf(Case, &TCase::Seconds),
                    1000 * Median(Case.Processor), RatioOf(Case, &TCase::Processor));
    return 0;
}
