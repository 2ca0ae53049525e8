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
    std::string Dir;
    std::string Sink = "null";
    int Rounds = 15;
    int Cpu = -1;
    std::uint64_t Addresses = 200000;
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

// Writes to Result the bytes of Whole after its first Skip bytes.
void CopyTail(const std::string& Whole, std::uint64_t Skip, const std::string& Result) {
    std::FILE* Out = std::fopen(Result.c_str(), "wb");
    if (Out == nullptr) Fail("can't write " + Result);
    std::uint64_t Seen = 0;
    ForEachChunk(Whole, [&](const char* Bytes, std::size_t Length) {
        std::uint64_t From = Seen >= Skip ? 0 : std::min<std::uint64_t>(Skip - Seen, Length);
        std::fwrite(Bytes + From, 1, Length - From, Out);
        Seen += Length;
    });
    if (std::fclose(Out) != 0) Fail("can't write " + Result);
}

bool StartsWithFile(const std::string& Whole, const std::string& Prefix) {
    std::string Head;
    ForEachChunk(Prefix,
                 [&](const char* Bytes, std::size_t Length) { Head.append(Bytes, Length); });
    std::string Got;
    ForEachChunk(Whole, [&](const char* Bytes, std::size_t Length) {
        if (Got.size() < Head.size()) Got.append(Bytes, std::min(Length, Head.size() - Got.size()));
    });
    return Got == Head;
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

// Prints one line of the figures table; Format describes the two measurements behind Ratio.
void PrintFigure(const char* Name, double Ratio, double Target, const char* Format, double First,
                 double Second) {
    char Measured[128];
    std::snprintf(Measured, sizeof Measured, Format, First, Second);
    std::printf("%-7s %-56s %6.2f %7s %s\n", Name, Measured, Ratio,
                ("<= " + std::to_string(Target).substr(0, 3)).c_str(),
                Ratio <= Target ? "met" : "MISSED");
}

void RunMain(const TOptions& O) {
    auto Quarnel = [&](const std::string& Base) {
        return std::vector<std::string>{O.Quarnel, Base};
    };

    // The floor writes exactly the result lines of the small run: its output less what the
    // header-only run writes (the banner and the progress lines).
    RunToFile(Quarnel("small"), "small.out");
    RunToFile(Quarnel("loadsmall"), "loadsmall.out");
    RunToFile(Quarnel("large"), "large.out");
    if (!StartsWithFile("small.out", "loadsmall.out"))
        Fail("the small run does not begin with the header-only run's output");
    CopyTail("small.out", FileSize("loadsmall.out"), "floor.lines");
    {
        std::FILE* Empty = std::fopen("empty.lines", "wb");
        if (Empty == nullptr || std::fclose(Empty) != 0) Fail("can't write empty.lines");
    }
    for (const char* Out : {"small.out", "large.out"})
        if (CountFileLines(Out) != O.Addresses)
            Fail(std::string(Out) + " does not hold one \"File: \" line per address");

    std::vector<TCase> Cases = {
        {"cat-large", {O.Cat, "large.MPP"}, {}, {}},
        {"quarnel-loadlarge", Quarnel("loadlarge"), {}, {}},
        {"quarnel-large", Quarnel("large"), {}, {}},
        {"quarnel-loadsmall", Quarnel("loadsmall"), {}, {}},
        {"quarnel-small", Quarnel("small"), {}, {}},
        {"floor-lines", {O.Floor, "floor.lines"}, {}, {}},
        {"floor-empty", {O.Floor, "empty.lines"}, {}, {}},
    };
    // Not a target: what reading the map into fresh memory costs, the least a loader pays.
    if (!O.ReadInto.empty()) Cases.push_back({"readinto-large", {O.ReadInto, "large.MPP"}, {}, {}});
    Measure(O, Cases);
    auto M = [&](std::size_t I) { return Median(Cases[I].Seconds); };
    const double N = static_cast<double>(O.Addresses);
    double Cat = M(0), LoadLarge = M(1), RunLarge = M(2), LoadSmall = M(3), RunSmall = M(4);
    double FloorLines = M(5), FloorEmpty = M(6);
    double PerLarge = (RunLarge - LoadLarge) / N, PerSmall = (RunSmall - LoadSmall) / N;
    double Floor = FloorLines - FloorEmpty;
    double MapBytes = static_cast<double>(FileSize("large.MPP"));
    double PeakBytes = static_cast<double>(MedianPeak(Cases[2])) * 1024;

    // Each ratio is taken within one round, whose runs lie a second or two apart, and the
    // median of the rounds' ratios is reported: a machine that is busier in some rounds than in
    // others then moves both sides of a ratio together.
    std::vector<double> Loads, Flats, Floors;
    for (int R = 0; R < O.Rounds; ++R) {
        auto T = [&](std::size_t I) { return Cases[I].Seconds[static_cast<std::size_t>(R)]; };
        Loads.push_back(T(1) / T(0));
        Flats.push_back((T(2) - T(1)) / (T(4) - T(3)));
        Floors.push_back((T(4) - T(3)) / (T(5) - T(6)));
    }
    double LoadRatio = Median(Loads), FlatRatio = Median(Flats), FloorRatio = Median(Floors);
    double MemoryRatio = PeakBytes / MapBytes;

    std::printf("sink: %s, rounds: %d, addresses: %llu, large map: %.0f bytes\n\n", O.Sink.c_str(),
                O.Rounds, static_cast<unsigned long long>(O.Addresses), MapBytes);
    PrintCases(Cases);
    std::printf("\n%-7s %-56s %6s %7s\n", "figure", "measured (medians of the runs)", "ratio",
                "target");
    PrintFigure("load", LoadRatio, 2.0, "%.1f ms header-only run vs %.1f ms cat", LoadLarge * 1e3,
                Cat * 1e3);
    PrintFigure("flat", FlatRatio, 1.2, "%.0f ns per address on the large map vs %.0f on the small",
                PerLarge * 1e9, PerSmall * 1e9);
    PrintFigure("floor", FloorRatio, 1.2, "%.1f ms resolving vs %.1f ms writing the same lines",
                (RunSmall - LoadSmall) * 1e3, Floor * 1e3);
    PrintFigure("memory", MemoryRatio, 1.3, "%.1f MiB peak resident vs %.1f MiB map file",
                PeakBytes / 1048576, MapBytes / 1048576);
    std::printf("(ratios: medians of the rounds' own ratios; quartiles: load %.2f-%.2f, flat "
                "%.2f-%.2f, floor %.2f-%.2f)\n",
                Quartile(Loads, 0.25), Quartile(Loads, 0.75), Quartile(Flats, 0.25),
                Quartile(Flats, 0.75), Quartile(Floors, 0.25), Quartile(Floors, 0.75));
    double ReadInto = O.ReadInto.empty() ? 0 : M(7);
    if (ReadInto != 0)
        std::printf("\n(no target) reading the map into fresh memory: %.1f ms, %.2f times cat; "
                    "the header-only run takes %.2f times that\n",
                    ReadInto * 1e3, ReadInto / Cat, LoadLarge / ReadInto);

    std::FILE* Figures = std::fopen("figures.txt", "w");
    if (Figures == nullptr) Fail("can't write figures.txt");
    std::fprintf(Figures,
                 "sink %s\nrounds %d\naddresses %llu\nmap_bytes %.0f\ncat_ms %.3f\nload_ms %.3f\n"
                 "load_ratio %.3f\nlarge_ns_per_address %.1f\nsmall_ns_per_address %.1f\n"
                 "flat_ratio %.3f\nresolve_small_ms %.3f\nfloor_ms %.3f\nfloor_ratio %.3f\n"
                 "peak_bytes %.0f\nmemory_ratio %.3f\nreadinto_ms %.3f\n"
                 "load_ratio_q1 %.3f\nload_ratio_q3 %.3f\nflat_ratio_q1 %.3f\nflat_ratio_q3 %.3f\n"
                 "floor_ratio_q1 %.3f\nfloor_ratio_q3 %.3f\n",
                 O.Sink.c_str(), O.Rounds, static_cast<unsigned long long>(O.Addresses), MapBytes,
                 Cat * 1e3, LoadLarge * 1e3, LoadRatio, PerLarge * 1e9, PerSmall * 1e9, FlatRatio,
                 (RunSmall - LoadSmall) * 1e3, Floor * 1e3, FloorRatio, PeakBytes, MemoryRatio,
                 ReadInto * 1e3, Quartile(Loads, 0.25), Quartile(Loads, 0.75),
                 Quartile(Flats, 0.25), Quartile(Flats, 0.75), Quartile(Floors, 0.25),
                 Quartile(Floors, 0.75));
    std::fclose(Figures);
}

// Time per address against the number of line records: sweep-N maps with the same report.
void RunSweep(const TOptions& O) {
    std::vector<TCase> Cases;
    for (std::uint64_t Size : O.Sizes) {
        std::string S = std::to_string(Size);
        Cases.push_back({"load-" + S, {O.Quarnel, "loadsweep-" + S}, {}, {}});
        Cases.push_back({"run-" + S, {O.Quarnel, "sweep-" + S}, {}, {}});
    }
    Cases.push_back({"floor-lines", {O.Floor, "floor.lines"}, {}, {}});
    Cases.push_back({"floor-empty", {O.Floor, "empty.lines"}, {}, {}});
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
        Fail("usage: benchrun main|sweep --quarnel PATH --floor PATH --dir DIR [options]");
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
        else if (A == "--dir")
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
        O.Dir.empty() || O.Rounds < 1 || (O.Sink != "null" && O.Sink != "file"))
        Fail("usage: benchrun main|sweep --quarnel PATH --floor PATH --dir DIR [--sink null|file] "
             "[--rounds N] [--cpu N] [--addresses N] [SIZES...]");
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
