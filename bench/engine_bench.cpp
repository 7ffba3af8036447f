// Timings of the smoothing on a benchmark site (see make_site.py): the
// engine on all cores and on one, the literal estimator on a sample of cells,
// and the memory-bandwidth floor of the pass (reading a DEM cell and a mask
// cell, writing a result cell). The site directory comes from the
// environment variable DORVELUNE_BENCH_SITE.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "MATRICES.h"
#include "cpus.h"
#include "literal_pass.h"
#include "smoother.h"
#include "state.h"

namespace {

struct Site {
  int lines = 0;
  int columns = 0;
  int **dem = nullptr;
  unsigned char **mask = nullptr;
  int **result = nullptr;
};

// The lines and columns of a descriptive file.
void read_size(const std::string &path, Site &s) {
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr || std::fscanf(f, "%d%d", &s.lines, &s.columns) != 2) {
    std::fprintf(stderr, "engine_bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

template <typename T>
void read_plane(const std::string &path, T **plane, int lines, int columns) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  for (int i = 0; i < lines; ++i)
    if (f == nullptr || std::fread(plane[i], sizeof(T), columns, f) != static_cast<std::size_t>(columns)) {
      std::fprintf(stderr, "engine_bench: cannot read %s\n", path.c_str());
      std::exit(1);
    }
  std::fclose(f);
}

const Site &site() {
  static const Site loaded = [] {
    const char *directory = std::getenv("DORVELUNE_BENCH_SITE");
    if (directory == nullptr) {
      std::fprintf(stderr, "engine_bench: set DORVELUNE_BENCH_SITE to a site made by make_site.py\n");
      std::exit(1);
    }
    const std::string base = std::string(directory) + "/";
    Site s;
    read_size(base + "dem_m2.txt", s);
    unsigned short **staging = usmatrice(s.columns, s.lines);
    read_plane(base + "dem_m2.raw", staging, s.lines, s.columns);
    s.dem = imatrice(s.columns, s.lines);
    for (int i = 0; i < s.lines; ++i)
      for (int j = 0; j < s.columns; ++j) s.dem[i][j] = staging[i][j];
    frusmatrice(staging, s.lines);
    s.mask = ucmatrice(s.columns, s.lines);
    read_plane(base + "mask.raw", s.mask, s.lines, s.columns);
    s.result = imatrice(s.columns, s.lines);
    return s;
  }();
  return loaded;
}

constexpr int mask_code_of_site = 1;

void set_cells(benchmark::State &state, long long cells) {
  state.SetItemsProcessed(state.iterations() * cells);
  state.counters["cells"] = static_cast<double>(cells);
}

// The engine over the whole plane as one band, from a smoother made once;
// threads 0 means all of them.
void BM_Engine(benchmark::State &state) {
  const Site &s = site();
  EngineStats stats;
  ShareOptions options;
  options.shares = static_cast<int>(state.range(1));
  const Smoother smoother(static_cast<int>(state.range(0)), s.lines, s.columns);
  for (auto _ : state) {
    stats = EngineStats();
    options.stats = &stats;
    smoother.smooth({s.dem, s.mask, mask_code_of_site, s.result, 0, s.lines, 0}, options);
  }
  set_cells(state, static_cast<long long>(s.lines) * s.columns);
  const double cells = static_cast<double>(s.lines) * s.columns;
  state.counters["sums_redone"] = static_cast<double>(stats.sums_redone) / cells;
  state.counters["sums_checked"] = static_cast<double>(stats.sums_checked) / cells;
  state.counters["estimates_checked"] = static_cast<double>(stats.estimates_checked) / cells;
  state.counters["estimates_redone"] = static_cast<double>(stats.estimates_redone) / cells;
}

// The literal estimator, one cell at a time as the reference pass calls it,
// on every 100th line (borders included): the time per cell of the plane.
void BM_Literal(benchmark::State &state) {
  const Site &s = site();
  const int n = static_cast<int>(state.range(0));
  itab = s.dem;
  tab = s.mask;
  mask_code = mask_code_of_site;
  nb_lig = s.lines;
  nb_col = s.columns;
  constexpr int every = 100;
  for (auto _ : state) literal_pass(n, s.result, 0, s.lines, every);
  set_cells(state, static_cast<long long>((s.lines + every - 1) / every) * s.columns);
}

// The least a pass can cost: read every DEM and mask cell and write every
// result cell once, in shares of lines on the given number of threads.
void BM_BandwidthFloor(benchmark::State &state) {
  const Site &s = site();
  int threads = static_cast<int>(state.range(0));
  if (threads == 0) threads = usable_cpus();
  auto share = [&](int b) {
    for (int i = s.lines * b / threads; i < s.lines * (b + 1) / threads; ++i) {
      const int *in = s.dem[i];
      const unsigned char *kept = s.mask[i];
      int *out = s.result[i];
      for (int j = 0; j < s.columns; ++j) out[j] = kept[j] == mask_code_of_site ? in[j] : in[j] + 1;
    }
  };
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int b = 1; b < threads; ++b) pool.emplace_back(share, b);
    share(0);
    for (std::thread &t : pool) t.join();
    benchmark::ClobberMemory();
  }
  set_cells(state, static_cast<long long>(s.lines) * s.columns);
}

constexpr int window_sizes[] = {2, 3, 4, 5, 8, 9, 16, 17, 33};

void engine_arguments(benchmark::internal::Benchmark *b) {
  for (int threads : {0, 1})
    for (int n : window_sizes) b->Args({n, threads});
}

void literal_arguments(benchmark::internal::Benchmark *b) {
  for (int n : window_sizes) b->Arg(n);
}

BENCHMARK(BM_Engine)->Apply(engine_arguments)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Literal)->Apply(literal_arguments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BandwidthFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
