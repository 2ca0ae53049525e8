// SPDX-License-Identifier: MIT
// The benchmark's timer: runs the real quarnel and its baselines as whole processes, interleaved
// round by round, and prints medians and the ratios that the performance targets are set in.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct TOptions {
    std::string Mode;
    std::string Quarnel;
    std::string Floor;
    std::string Cat = "/bin/cat";
    std::string ReadInto;
    std::string Old; // quarnel built from an earlier commit, for the comparison of short runs
    std::string OldName = "old"; // that commit
    std::string Dir;
    std::string Sink = "null";
    int Rounds = 15;
    int Cpu = -1;
    std::uint64_t Addresses = 200000;
    std::vector<std::uint64_t> Counts = {100, 10000, 100000}; // report sizes of the figures
    std::vector<std::uint64_t> Sizes;
};

// One program run as a whole process, measured as often as there are rounds.
struct TCase {
    std::string Name;
    std::vector<std::string> Arguments; // the program first
    std::vector<double> Seconds;
    std::vector<long> PeakKiB;
};

[[noreturn]] void Fail(const std::string& What) {
    std::fprintf(stderr, "benchrun: %s\n", What.c_str());
    std::exit(1);
}

double Now() {
    timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

int OpenSink(const TOptions& Options, const std::string& CaseName) {
    // cat's output is the map itself: it goes to /dev/null whatever the sink, as the load figure
    // compares reading the file, not writing a copy of it.
    bool Null = Options.Sink == "null" || CaseName.starts_with("cat-");
    std::string Path = Null ? "/dev/null" : "out-" + CaseName + ".txt";
    // A file sink is emptied here, before the clock starts, so that no run pays for freeing the
    // pages of the previous run's output.
    int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Fd < 0) Fail("can't open " + Path + ": " + std::strerror(errno));
    return Fd;
}

// Runs Arguments with standard output on OutFd and standard input empty; returns the wall time
// from just before the start to the reaped end. Any status but 0 is a failure of the benchmark.
double RunOnce(const std::vector<std::string>& Arguments, int OutFd, long& PeakKiB) {
    std::vector<char*> Argv;
    Argv.reserve(Arguments.size() + 1);
    for (const std::string& A : Arguments)
        Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&Actions, OutFd, 1);
    double Start = Now();
    pid_t Child;
    int Error = posix_spawn(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Error != 0) Fail("can't start " + Arguments[0] + ": " + std::strerror(Error));
    int Status = 0;
    rusage Usage;
    while (wait4(Child, &Status, 0, &Usage) < 0)
        if (errno != EINTR) Fail("wait4: " + std::string(std::strerror(errno)));
    double Elapsed = Now() - Start;
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
        std::string Line;
        for (const std::string& A : Arguments)
            Line += " " + A;
        Fail("run failed (status " + std::to_string(Status) + "):" + Line);
    }
    PeakKiB = Usage.ru_maxrss;
    return Elapsed;
}

void RunToFile(const std::vector<std::string>& Arguments, const std::string& Path) {
    int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Fd < 0) Fail("can't open " + Path);
    long Peak = 0;
    RunOnce(Arguments, Fd, Peak);
    ::close(Fd);
}

// Streams a file through Visit(chunk, length) with a small buffer, so that the timer's own
// resident memory stays small (a child's peak memory count starts from its parent's).
template <class F> void ForEachChunk(const std::string& Path, F Visit) {
    int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) Fail("can't read " + Path);
    char Chunk[65536];
    for (;;) {
        ssize_t Got = ::read(Fd, Chunk, sizeof Chunk);
        if (Got < 0 && errno == EINTR) continue;
        if (Got < 0) Fail("can't read " + Path);
        if (Got == 0) break;
        Visit(Chunk, static_cast<std::size_t>(Got));
    }
    ::close(Fd);
}

std::uint64_t FileSize(const std::string& Path) {
    struct stat Info;
    if (::stat(Path.c_str(), &Info) != 0) Fail("can't stat " + Path);
    return static_cast<std::uint64_t>(Info.st_size);
}

// Counts the lines that begin "File: ", one per resolved address.
std::uint64_t CountFileLines(const std::string& Path) {
    std::uint64_t Count = 0;
    std::string Start; // the first bytes of the current line, up to six
    bool AtLineStart = true;
    ForEachChunk(Path, [&](const char* Bytes, std::size_t Length) {
        for (std::size_t I = 0; I < Length; ++I) {
            if (AtLineStart) Start.clear();
            AtLineStart = Bytes[I] == '\n';
            if (Start.size() < 6) {
                Start.push_back(Bytes[I]);
                if (Start == "File: ") ++Count;
            }
        }
    });
    return Count;
}

// Counts the lines that begin with Start.
std::uint64_t CountLinesStarting(const std::string& Path, const std::string& Start) {
    std::uint64_t Count = 0;
    std::size_t Matched = 0; // how much of Start the current line has begun with
    bool AtLineStart = true;
    ForEachChunk(Path, [&](const char* Bytes, std::size_t Length) {
        for (std::size_t I = 0; I < Length; ++I) {
            if (AtLineStart) Matched = 0;
            AtLineStart = Bytes[I] == '\n';
            if (Matched == std::string::npos) continue;
            if (Matched < Start.size() && Bytes[I] == Start[Matched]) {
                if (++Matched == Start.size()) {
                    ++Count;
                    Matched = std::string::npos;
                }
            } else {
                Matched = std::string::npos;
            }
        }
    });
    return Count;
}

double Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    std::size_t N = Values.size();
    return N % 2 != 0 ? Values[N / 2] : (Values[N / 2 - 1] + Values[N / 2]) / 2;
}

double Quartile(std::vector<double> Values, double Where) {
    std::sort(Values.begin(), Values.end());
    return Values[static_cast<std::size_t>(
        std::lround(Where * static_cast<double>(Values.size() - 1)))];
}

long MedianPeak(const TCase& Case) {
    std::vector<double> Peaks(Case.PeakKiB.begin(), Case.PeakKiB.end());
    return static_cast<long>(Median(Peaks));
}

// Runs every case once per round, in an order shuffled afresh each round so that no case always
// follows the same neighbour; the first round only warms the page cache and is dropped.
void Measure(const TOptions& Options, std::vector<TCase>& Cases) {
    std::mt19937 Random(20240601);
    std::vector<std::size_t> Order(Cases.size());
    for (std::size_t I = 0; I < Order.size(); ++I)
        Order[I] = I;
    for (int Round = -1; Round < Options.Rounds; ++Round) {
        std::shuffle(Order.begin(), Order.end(), Random);
        for (std::size_t I : Order) {
            TCase& Case = Cases[I];
            int Fd = OpenSink(Options, Case.Name);
            long Peak = 0;
            double Seconds = RunOnce(Case.Arguments, Fd, Peak);
            ::close(Fd);
            if (Round < 0) continue;
            Case.Seconds.push_back(Seconds);
            Case.PeakKiB.push_back(Peak);
        }
        std::fprintf(stderr, "\rround %d/%d", Round + 1, Options.Rounds);
    }
    std::fprintf(stderr, "\n");
}

void PrintCases(const std::vector<TCase>& Cases) {
    std::printf("%-18s %10s %10s %10s %10s\n", "run", "median ms", "q1 ms", "q3 ms", "peak KiB");
    for (const TCase& Case : Cases)
        std::printf("%-18s %10.2f %10.2f %10.2f %10ld\n", Case.Name.c_str(),
                    Median(Case.Seconds) * 1e3, Quartile(Case.Seconds, 0.25) * 1e3,
                    Quartile(Case.Seconds, 0.75) * 1e3, MedianPeak(Case));
}

// Tells whether two files hold the same bytes, reading both in small pieces.
bool SameFiles(const std::string& A, const std::string& B) {
    if (FileSize(A) != FileSize(B)) return false;
    int Fa = ::open(A.c_str(), O_RDONLY | O_CLOEXEC), Fb = ::open(B.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fa < 0 || Fb < 0) Fail("can't read " + A + " or " + B);
    bool Same = true;
    bool Unreadable = false;
    char Ca[65536], Cb[65536];
    for (;;) {
        ssize_t Ga = ::read(Fa, Ca, sizeof Ca), Gb = ::read(Fb, Cb, sizeof Cb);
        Unreadable = Ga < 0 || Gb < 0;
        if (Unreadable || Ga != Gb || std::memcmp(Ca, Cb, static_cast<std::size_t>(Ga)) != 0)
            Same = false;
        if (!Same || Ga == 0) break;
    }
    if (Unreadable) Fail("can't read " + A + " or " + B + ": " + std::strerror(errno));
    ::close(Fa);
    ::close(Fb);
    return Same;
}

// One figure: a ratio taken within each round, its target, and what its two sides measured.
struct TFigure {
    std::string Key;
    std::string Measured;
    std::vector<double> Ratios;
    double Target = 0; // 0: no target, shown for information
};

void PrintFigures(const std::vector<TFigure>& Figures) {
    std::printf("\n%-22s %-56s %6s %11s %7s\n", "figure", "measured (medians of the runs)", "ratio",
                "q1-q3", "target");
    for (const TFigure& F : Figures) {
        double Ratio = Median(F.Ratios);
        char Target[32] = "";
        if (F.Target != 0)
            std::snprintf(Target, sizeof Target, "<= %.2f %s", F.Target,
                          Ratio <= F.Target ? "met" : "MISSED");
        char Spread[32];
        std::snprintf(Spread, sizeof Spread, "%.2f-%.2f", Quartile(F.Ratios, 0.25),
                      Quartile(F.Ratios, 0.75));
        std::printf("%-22s %-56s %6.2f %11s %s\n", F.Key.c_str(), F.Measured.c_str(), Ratio, Spread,
                    Target);
    }
}

std::string Format(const char* Pattern, double First, double Second) {
    char Text[128];
    std::snprintf(Text, sizeof Text, Pattern, First, Second);
    return Text;
}

void RunMain(const TOptions& O) {
    // Inputs made by bench/run.sh: MAP-N.MPP and MAP-N.ERR for each map and report size N (0:
    // the header-only report), all links to the same few files.
    const std::vector<std::string> Maps = {"small", "mid", "large"};
    std::vector<std::uint64_t> Counts = {0};
    Counts.insert(Counts.end(), O.Counts.begin(), O.Counts.end());
    const std::uint64_t Most = Counts.back();
    auto Base = [](const std::string& Map, std::uint64_t N) {
        return Map + "-" + std::to_string(N);
    };

    std::vector<TCase> Cases = {
        {"cat-large", {O.Cat, "large.MPP"}, {}, {}},
        {"readinto-large", {O.ReadInto, "large.MPP"}, {}, {}},
    };
    // Quarnel's output of every run is captured first: the floor repeats it, and it is checked
    // here to hold one result per address and to match the floor's and the older build's.
    for (const std::string& Map : Maps)
        for (std::uint64_t N : Counts) {
            std::string B = Base(Map, N);
            RunToFile({O.Quarnel, B}, B + ".out");
            if (CountFileLines(B + ".out") != N)
                Fail(B + ".out does not hold one \"File: \" line per address");
            std::vector<std::string> Floor = {O.Floor, B + ".MPP", B + ".ERR", B + ".out"};
            RunToFile(Floor, B + ".floor");
            if (!SameFiles(B + ".out", B + ".floor")) Fail("the floor's output differs from " + B);
            if (!O.Old.empty()) {
                RunToFile({O.Old, B}, B + ".old");
                if (!SameFiles(B + ".out", B + ".old"))
                    Fail("the older build's output differs on " + B);
            }
            Cases.push_back({"quarnel-" + B, {O.Quarnel, B}, {}, {}});
            Cases.push_back({"floor-" + B, Floor, {}, {}});
        }
    // The crash-sized reports, 1 and 20 addresses, against the older build and the floor.
    const std::vector<std::string> OldMaps = {"mid", "large"};
    const std::vector<std::uint64_t> Short = {1, 20};
    for (const std::string& Map : OldMaps)
        for (std::uint64_t N : Short) {
            std::string B = Base(Map, N);
            RunToFile({O.Quarnel, B}, B + ".out");
            if (CountFileLines(B + ".out") != N) Fail(B + ".out does not hold its results");
            Cases.push_back({"quarnel-" + B, {O.Quarnel, B}, {}, {}});
            std::vector<std::string> Floor = {O.Floor, B + ".MPP", B + ".ERR", B + ".out"};
            RunToFile(Floor, B + ".floor");
            if (!SameFiles(B + ".out", B + ".floor")) Fail("the floor's output differs from " + B);
            Cases.push_back({"floor-" + B, Floor, {}, {}});
            if (O.Old.empty()) continue;
            RunToFile({O.Old, B}, B + ".old");
            if (!SameFiles(B + ".out", B + ".old")) Fail("the older build's output differs on " + B);
            Cases.push_back({"old-" + B, {O.Old, B}, {}, {}});
        }

    // The printers for people and programs, on a crash-sized report and on the largest, against
    // the tool's lines of the same runs. The JSON holds one frame a line for each address.
    const std::vector<std::string> Printers = {"backtrace", "json"};
    const std::vector<std::uint64_t> Printed = {20, Most};
    for (const std::string& Map : OldMaps)
        for (std::uint64_t N : Printed)
            for (const std::string& Printer : Printers) {
                const std::string B = Base(Map, N);
                std::string Option = "--format=";
                Option += Printer;
                std::string Output = B;
                Output += '.';
                Output += Printer;
                std::string Name = Printer;
                Name += '-';
                Name += B;
                const std::vector<std::string> Run = {O.Quarnel, Option, B};
                RunToFile(Run, Output);
                if (Printer == "json" && CountLinesStarting(Output, "{\"number\":") != N)
                    Fail(Output + " does not hold one frame per address");
                if (FileSize(Output) == 0) Fail(Output + " is empty");
                Cases.push_back({Name, Run, {}, {}});
            }

    Measure(O, Cases);
    auto Index = [&](const std::string& Name) {
        for (std::size_t I = 0; I < Cases.size(); ++I)
            if (Cases[I].Name == Name) return I;
        Fail("no case " + Name);
    };
    auto T = [&](const std::string& Name, int R) {
        return Cases[Index(Name)].Seconds[static_cast<std::size_t>(R)];
    };
    auto Ms = [&](const std::string& Name) { return Median(Cases[Index(Name)].Seconds) * 1e3; };
    // Each ratio is taken within one round, whose runs lie a second or two apart, and the
    // median of the rounds' ratios is reported: a machine that is busier in some rounds than in
    // others then moves both sides of a ratio together.
    auto PerRound = [&](auto Ratio) {
        std::vector<double> Ratios;
        Ratios.reserve(static_cast<std::size_t>(O.Rounds));
        for (int R = 0; R < O.Rounds; ++R)
            Ratios.push_back(Ratio(R));
        return Ratios;
    };
    auto Divide = [&](const std::string& A, const std::string& B) {
        return PerRound([&](int R) { return T(A, R) / T(B, R); });
    };

    std::vector<TFigure> Figures;
    for (const std::string& Map : Maps)
        for (std::uint64_t N : Counts) {
            std::string B = Base(Map, N);
            Figures.push_back(
                {"floor-" + B,
                 Format("%.2f ms whole run vs %.2f ms floor", Ms("quarnel-" + B), Ms("floor-" + B)),
                 Divide("quarnel-" + B, "floor-" + B), N != 0 ? 1.25 : 0});
        }
    const std::string LoadLarge = "quarnel-" + Base("large", 0);
    Figures.push_back({"load-vs-readinto",
                       Format("%.1f ms header-only run vs %.1f ms aligned read", Ms(LoadLarge),
                              Ms("readinto-large")),
                       Divide(LoadLarge, "readinto-large"), 1.15});
    Figures.push_back(
        {"load-vs-cat",
         Format("%.1f ms header-only run vs %.1f ms cat", Ms(LoadLarge), Ms("cat-large")),
         Divide(LoadLarge, "cat-large"), 2.0});
    Figures.push_back(
        {"readinto-vs-cat",
         Format("%.1f ms aligned read vs %.1f ms cat", Ms("readinto-large"), Ms("cat-large")),
         Divide("readinto-large", "cat-large"), 0});
    for (const std::string& Map : OldMaps)
        for (std::uint64_t N : Short) {
            std::string B = Base(Map, N);
            // One address: start-up, the map mapped populated and the same writes, at most 1.5x.
            Figures.push_back(
                {"floor-" + B,
                 Format("%.2f ms whole run vs %.2f ms floor", Ms("quarnel-" + B), Ms("floor-" + B)),
                 Divide("quarnel-" + B, "floor-" + B), N == 1 ? 1.5 : 0});
            if (O.Old.empty()) continue;
            Figures.push_back({"vs-" + O.OldName + "-" + B,
                               Format("%.2f ms now vs %.2f ms at ", Ms("quarnel-" + B),
                                      Ms("old-" + B)) +
                                   O.OldName,
                               Divide("quarnel-" + B, "old-" + B), 0.5});
        }
    for (const std::string& Map : OldMaps)
        for (std::uint64_t N : Printed)
            for (const std::string& Printer : Printers) {
                const std::string B = Base(Map, N);
                std::string Name = Printer;
                Name += '-';
                Name += B;
                std::string Key = Printer;
                Key += "-vs-text-";
                Key += B;
                const std::string Text = "quarnel-" + B;
                Figures.push_back({Key,
                                   Format("%.2f ms vs %.2f ms the tool's lines", Ms(Name), Ms(Text)),
                                   Divide(Name, Text), 1.5});
            }
    const double N = static_cast<double>(Most);
    std::string RunLarge = "quarnel-" + Base("large", Most),
                RunSmall = "quarnel-" + Base("small", Most);
    std::string LoadSmall = "quarnel-" + Base("small", 0);
    Figures.push_back(
        {"flat",
         Format("%.0f ns per address on the large map vs %.0f on the small",
                (Ms(RunLarge) - Ms(LoadLarge)) / N * 1e6, (Ms(RunSmall) - Ms(LoadSmall)) / N * 1e6),
         PerRound([&](int R) {
             return (T(RunLarge, R) - T(LoadLarge, R)) / (T(RunSmall, R) - T(LoadSmall, R));
         }),
         1.3});
    double MapBytes = static_cast<double>(FileSize("large.MPP"));
    double PeakBytes = static_cast<double>(MedianPeak(Cases[Index(RunLarge)])) * 1024;
    Figures.push_back({"memory",
                       Format("%.1f MiB peak resident vs %.1f MiB map file", PeakBytes / 1048576,
                              MapBytes / 1048576),
                       {PeakBytes / MapBytes},
                       1.1});

    std::printf("sink: %s, rounds: %d, large map: %.0f bytes\n\n", O.Sink.c_str(), O.Rounds,
                MapBytes);
    PrintCases(Cases);
    PrintFigures(Figures);
    std::printf("(ratios: medians of the rounds' own ratios, with their first and third quartiles;"
                " no target: for information)\n");

    std::FILE* Out = std::fopen("figures.txt", "w");
    if (Out == nullptr) Fail("can't write figures.txt");
    std::fprintf(Out, "sink %s\nrounds %d\nmap_bytes %.0f\npeak_bytes %.0f\n", O.Sink.c_str(),
                 O.Rounds, MapBytes, PeakBytes);
    for (const TCase& Case : Cases)
        std::fprintf(Out, "ms %s %.3f\n", Case.Name.c_str(), Median(Case.Seconds) * 1e3);
    for (const TFigure& F : Figures)
        std::fprintf(Out, "ratio %s %.3f %.3f %.3f target %.2f\n", F.Key.c_str(), Median(F.Ratios),
                     Quartile(F.Ratios, 0.25), Quartile(F.Ratios, 0.75), F.Target);
    std::fclose(Out);
}

// Time per address against the number of line records: sweep-N maps with the same report.
void RunSweep(const TOptions& O) {
    if (O.Sizes.empty()) Fail("no sizes to sweep");
    std::vector<TCase> Cases;
    for (std::uint64_t Size : O.Sizes) {
        std::string S = std::to_string(Size);
        Cases.push_back({"load-" + S, {O.Quarnel, "loadsweep-" + S}, {}, {}});
        Cases.push_back({"run-" + S, {O.Quarnel, "sweep-" + S}, {}, {}});
    }
    // The floor of the plot: the result lines of the smallest map's run, written one a call,
    // less the floor of its header-only run.
    std::string First = std::to_string(O.Sizes.front());
    RunToFile({O.Quarnel, "sweep-" + First}, "sweep.out");
    RunToFile({O.Quarnel, "loadsweep-" + First}, "loadsweep.out");
    if (CountFileLines("sweep.out") != O.Addresses)
        Fail("sweep.out does not hold one \"File: \" line per address");
    Cases.push_back({"floor-lines",
                     {O.Floor, "sweep-" + First + ".MPP", "sweep-" + First + ".ERR", "sweep.out"},
                     {},
                     {}});
    Cases.push_back(
        {"floor-empty",
         {O.Floor, "loadsweep-" + First + ".MPP", "loadsweep-" + First + ".ERR", "loadsweep.out"},
         {},
         {}});
    Measure(O, Cases);
    PrintCases(Cases);
    const double N = static_cast<double>(O.Addresses);
    // As in the figures, differences are taken within a round and their median reported.
    auto PerAddressNs = [&](const TCase& Run, const TCase& Load) {
        std::vector<double> Differences;
        for (std::size_t R = 0; R < Run.Seconds.size(); ++R)
            Differences.push_back((Run.Seconds[R] - Load.Seconds[R]) / N * 1e9);
        return Differences;
    };
    std::vector<double> Floors = PerAddressNs(Cases[Cases.size() - 2], Cases.back());
    std::FILE* Data = std::fopen("sweep.dat", "w");
    if (Data == nullptr) Fail("can't write sweep.dat");
    std::fprintf(Data,
                 "# line_records ns_per_address ns_per_address_q1 ns_per_address_q3 floor_ns\n");
    for (std::size_t I = 0; I < O.Sizes.size(); ++I) {
        std::vector<double> Ns = PerAddressNs(Cases[2 * I + 1], Cases[2 * I]);
        std::fprintf(Data, "%llu %.1f %.1f %.1f %.1f\n",
                     static_cast<unsigned long long>(O.Sizes[I]), Median(Ns), Quartile(Ns, 0.25),
                     Quartile(Ns, 0.75), Median(Floors));
    }
    std::fclose(Data);
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions O;
    if (argc < 2)
        Fail("usage: benchrun main|sweep --quarnel PATH --floor PATH --readinto PATH --dir DIR "
             "[options]");
    O.Mode = argv[1];
    for (int I = 2; I < argc; ++I) {
        std::string A = argv[I];
        auto Value = [&]() -> std::string {
            if (I + 1 >= argc) Fail("missing value after " + A);
            return argv[++I];
        };
        if (A == "--quarnel")
            O.Quarnel = Value();
        else if (A == "--floor")
            O.Floor = Value();
        else if (A == "--cat")
            O.Cat = Value();
        else if (A == "--readinto")
            O.ReadInto = Value();
        else if (A == "--old")
            O.Old = Value();
        else if (A == "--old-name")
            O.OldName = Value();
        else if (A == "--counts") {
            O.Counts.clear();
            std::string List = Value();
            for (std::size_t At = 0; At < List.size();) {
                std::size_t Comma = std::min(List.find(',', At), List.size());
                O.Counts.push_back(std::strtoull(List.substr(At, Comma - At).c_str(), nullptr, 10));
                At = Comma + 1;
            }
        } else if (A == "--dir")
            O.Dir = Value();
        else if (A == "--sink")
            O.Sink = Value();
        else if (A == "--rounds")
            O.Rounds = std::atoi(Value().c_str());
        else if (A == "--cpu")
            O.Cpu = std::atoi(Value().c_str());
        else if (A == "--addresses")
            O.Addresses = std::strtoull(Value().c_str(), nullptr, 10);
        else if (!A.empty() && A[0] != '-')
            O.Sizes.push_back(std::strtoull(A.c_str(), nullptr, 10));
        else
            Fail("unknown option " + A);
    }
    if ((O.Mode != "main" && O.Mode != "sweep") || O.Quarnel.empty() || O.Floor.empty() ||
        O.Dir.empty() || O.Rounds < 1 || (O.Sink != "null" && O.Sink != "file") ||
        O.Counts.empty() || (O.Mode == "main" && O.ReadInto.empty()))
        Fail("usage: benchrun main|sweep --quarnel PATH --floor PATH --readinto PATH --dir DIR "
             "[--old PATH] [--old-name NAME] [--counts N,N,...] [--sink null|file] [--rounds N] [--cpu N] "
             "[--addresses N] [SIZES...]");
    return O;
}

} // namespace

int main(int argc, char** argv) {
    TOptions O = ParseOptions(argc, argv);
    if (::chdir(O.Dir.c_str()) != 0) Fail("can't enter " + O.Dir);
    // Children inherit the mask: every run, baseline or not, gets the same single processor.
    // Without --cpu it is the last one this process may use.
    cpu_set_t Allowed;
    CPU_ZERO(&Allowed);
    if (O.Cpu < 0 && sched_getaffinity(0, sizeof Allowed, &Allowed) == 0)
        for (int Cpu = 0; Cpu < CPU_SETSIZE; ++Cpu)
            if (CPU_ISSET(Cpu, &Allowed)) O.Cpu = Cpu;
    if (O.Cpu >= 0) {
        cpu_set_t Set;
        CPU_ZERO(&Set);
        CPU_SET(O.Cpu, &Set);
        if (sched_setaffinity(0, sizeof Set, &Set) != 0)
            Fail("can't pin to CPU " + std::to_string(O.Cpu));
        std::fprintf(stderr, "runs pinned to CPU %d\n", O.Cpu);
    }
    if (O.Mode == "main")
        RunMain(O);
    else
        RunSweep(O);
    return 0;
}
