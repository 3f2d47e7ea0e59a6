// Cost of the job-status watcher's pass with 1, 100 and 1000 subscribed jobs, against a bare
// libcups loop that sends the same Get-Job-Attributes requests over one connection, in the same
// run. CPU time is the benchmark thread's, which runs the pass; requests/s uses wall time.
// Needs the private cupsd: bench/jobstatus/run.sh.
#include <benchmark/benchmark.h>

#include <cups/cups.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "printing/cups_deleters.h"
#include "printing/cups_job_status_source.h"
#include "printing/print_jobs_watcher.h"

namespace {
constexpr int kMaxJobs = 1000;
std::vector<int> gJobs;  // held jobs: answered every pass, never final

struct TCounter {
  void OnUpdate(uint32_t, const TPrintJobStatus& status, bool last) {
    Reports += status.HasHolders() && !last;
  }
  long Reports = 0;
};

void WatcherPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TPrintJobsWatcher watcher(nullptr, TPrintJobsWatcher::kPassPause);
  auto counter = std::make_shared<TCounter>();
  for (int i = 0; i < count; ++i) watcher.SubscribeJob(gJobs[i], TPrintJobUpdateEvent(counter, &TCounter::OnUpdate));
  for (auto _ : state) watcher.RunPass();
  if (counter->Reports != count * static_cast<long>(state.iterations())) state.SkipWithError("a job was not reported");
  state.counters["requests/s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
}

void BareLibcupsLoop(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  THttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
  if (!http) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      TIppPtr response(cupsDoRequest(http.get(), NewJobStatusRequest(gJobs[i]).release(), "/"));
      benchmark::DoNotOptimize(response.get());
      if (!response || ippGetStatusCode(response.get()) != IPP_STATUS_OK) state.SkipWithError("request failed");
    }
  }
  state.counters["requests/s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BareLibcupsLoop)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WatcherPass)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

bool SubmitHeldJobs() {
  char path[] = "/tmp/vlmr-jobstatus-bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  const char text[] = "job status benchmark\n";
  bool ok = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  close(fd);
  TCupsOptions options;
  options.Set("job-hold-until", "indefinite");
  for (int i = 0; ok && i < kMaxJobs; ++i) {
    int id = cupsPrintFile2(CUPS_HTTP_DEFAULT, "vlmr_raw", path, "bench", options.Count(), options.Options());
    if (id <= 0) {
      std::fprintf(stderr, "job %d not submitted: %s\n", i, cupsLastErrorString());
      ok = false;
    }
    gJobs.push_back(id);
  }
  unlink(path);
  return ok;
}

// cupsd writes the new jobs' control files for a while after they were queued; the first
// requests about each job also cost more. Neither belongs to whichever benchmark runs first.
void WarmUp() {
  sleep(2);
  for (int id : gJobs) TIppPtr(cupsDoRequest(CUPS_HTTP_DEFAULT, NewJobStatusRequest(id).release(), "/"));
}
}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("CUPS_SERVER")) {
    std::fprintf(stderr, "Run through bench/jobstatus/run.sh (needs the private cupsd)\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (!SubmitHeldJobs()) return 1;
  WarmUp();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int id : gJobs) cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, id, 1);
  return 0;
}
