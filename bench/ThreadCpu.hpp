#pragma once
// CPU time per thread, grouped by thread name, for benchmarks that must count one party's threads and
// not another's. A new thread inherits its creator's name, so a benchmark names its own thread before
// starting each party and every thread that party starts carries the name.

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kelpo::bench {

/// Names the calling thread (at most 15 characters); threads it starts from now on inherit the name.
inline void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ThreadCpu {
    std::string name;
    int64_t nanos = 0;   // on CPU so far
    int64_t slices = 0;  // times it was put on a CPU: about one per wake-up (0 where schedstat is missing)
    int64_t faults = 0;  // page faults, minor and major
};

/// One thread's CPU time, from schedstat, else from the tick counts of stat; its faults from stat.
inline ThreadCpu threadCpuOf(const std::filesystem::path& task) {
    ThreadCpu cpu;
    std::istringstream schedstat(readText(task / "schedstat"));
    int64_t waiting = 0;
    const bool scheduled = static_cast<bool>(schedstat >> cpu.nanos >> waiting >> cpu.slices);
    const std::string stat = readText(task / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return cpu;
    std::istringstream fields(stat.substr(close + 2));  // from the third field, the state
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 7 || i == 9) cpu.faults += std::stoll(field);  // minflt, majflt
        if (i == 11) utime = std::stoll(field);
        if (i == 12) stime = std::stoll(field);
    }
    if (!scheduled) cpu.nanos = (utime + stime) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
    return cpu;
}

/// Every live thread of the process by id, with its name and CPU time so far.
inline std::map<int, ThreadCpu> threadCpu() {
    std::map<int, ThreadCpu> threads;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string name = readText(entry.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        ThreadCpu cpu = threadCpuOf(entry.path());
        cpu.name = std::move(name);
        threads[std::stoi(entry.path().filename().string())] = std::move(cpu);
    }
    return threads;
}

/// What the threads named `names` used between two snapshots (threads that ended in between are not
/// counted). With `onlyThread` set, that thread alone.
inline ThreadCpu cpuBetween(const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after,
                            const std::vector<std::string>& names, int onlyThread = 0) {
    ThreadCpu sum;
    for (const auto& [tid, thread] : after) {
        if (std::find(names.begin(), names.end(), thread.name) == names.end()) continue;
        if (onlyThread != 0 && tid != onlyThread) continue;
        const auto earlier = before.find(tid);
        const bool same = earlier != before.end() && earlier->second.name == thread.name;
        sum.nanos += thread.nanos - (same ? earlier->second.nanos : 0);
        sum.slices += thread.slices - (same ? earlier->second.slices : 0);
        sum.faults += thread.faults - (same ? earlier->second.faults : 0);
    }
    return sum;
}

inline int64_t processCpuNanos() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

/// The one-minute load average.
inline double loadAverage() {
    std::istringstream in(readText("/proc/loadavg"));
    double load = 0;
    in >> load;
    return load;
}

}  // namespace kelpo::bench
