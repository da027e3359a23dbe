// Preloaded into a tool, makes it see 16 processors whatever the machine
// has, so that a test on a small machine runs as many threads as a large one.
#include <sched.h>

#include <cstring>

extern "C" int sched_getaffinity(pid_t, size_t size, cpu_set_t* set) {
    std::memset(set, 0, size);
    for (int cpu = 0; cpu < 16; ++cpu) CPU_SET_S(cpu, size, set);
    return 0;
}
