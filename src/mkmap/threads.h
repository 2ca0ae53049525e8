// SPDX-License-Identifier: MIT
// quarnel-mkmap's fan-out: the compilation units read on several threads, put together in order.
#pragma once

#include "open.h"
#include "walk.h"

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quarnel::mkmap {

// Threads that each run one shared piece of work, joined at the latest when this ends. A thread
// the system can't give (a limit of processes, a container's pids.max) is not an error: the
// caller does the work on the threads it got, or on its own.
class TThreads {
  public:
    // Room for Most threads is made here, so that a thread started is always joined.
    TThreads(const std::function<void()>& Work, std::size_t Most);
    ~TThreads();
    TThreads(const TThreads&) = delete;
    TThreads& operator=(const TThreads&) = delete;

    // Starts one more thread running the work, of the Most; false when the system gives none.
    bool Start();
    // Waits for the threads started to end.
    void Join();

  private:
    static void* RunWork(void* Work);

    const std::function<void()>& Work;
    std::vector<pthread_t> Started;
};

// The split files of a program's skeleton units: those not found, and those read.
struct TSplitFilesSeen {
    std::vector<std::string> Missing;
    std::vector<std::string> Found;
};

// Reads the units of the debug information on up to Options.Jobs threads, each over its own
// handles, and puts together what they read in the order of the units, so that Code is the same
// whatever the number of threads, and however many of them the system lets start (down to this
// one alone). False, with Error, where a reader of all units in order would have failed first;
// Serial set when it was not done here (one thread is enough, or the units can't be counted).
bool ReadUnitsInParallel(const TOpenedProgram& Opened, const TReadOptions& Options,
                         const TSymbolsByStart& SymbolsByStart, TProgramCode& Code,
                         TSplitFilesSeen& Split, TError& Error, bool& Serial);

} // namespace quarnel::mkmap
