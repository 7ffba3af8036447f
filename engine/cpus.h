// How many threads a pool of this program starts.
#pragma once

// The CPUs this process may run on: its affinity mask, which taskset, cgroup
// cpusets, containers and cluster schedulers set, where the system has one;
// otherwise the machine's hardware threads. Never less than 1. Every pool
// (the smoothing, the loading, the saving, the progress text, the readying of
// memory) sizes itself from it: a thread beyond these CPUs only waits for one.
int usable_cpus();
