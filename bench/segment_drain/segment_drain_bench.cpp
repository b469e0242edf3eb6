// The segment drain against the fake service on loopback: rows per second through
// drain_pending_segments (batches of 50, one POST and one DELETE per row) beside plain
// sequential keep-alive POSTs of the same bodies, so the drain's own overhead shows. Each also
// gives the CPU time of the calling thread (the client side: the fake service runs on threads of
// its own) per row and per POST.
//   segment_drain_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "api/api_client.h"
#include "core/log.h"
#include "core/uuid.h"
#include "fake_service/fake_service.h"
#include "queue/local_buffer.h"
#include "sync/segment_upload.h"

namespace {

using namespace agent;

constexpr int kRows = 10000;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Microseconds of this thread's CPU time per item, over the timed parts only.
void set_cpu_per_item(benchmark::State& state, const char* name, double cpu_seconds) {
  state.counters[name] = cpu_seconds * 1e6 / double(state.iterations() * kRows);
}

struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "segment-drain-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

void queue_rows(queue::Connection& db, int n) {
  db.exec("BEGIN");
  auto insert = db.prepare(
      "INSERT INTO pending_segments (id, started_at, ended_at, app_name, window_title, "
      "duration_seconds,"
      " workspace_id, created_at) VALUES (?1, ?2, ?3, 'Editor', 'main.cpp - project', 60, 'ws-1', "
      "?4)");
  for (int i = 0; i < n; ++i) {
    insert.reset();
    insert.bind(1, uuid_v7())
        .bind(2, 1767258000 + i * 60)
        .bind(3, 1767258060 + i * 60)
        .bind(4, 1767258000 + i)
        .run();
  }
  db.exec("COMMIT");
}

tracker::SyncContext context_for(const fake::FakeService& service) {
  return {service.base_url(), "pmx_bench_token", "ws-1", "project-1", std::chrono::seconds(15), 50};
}

void BM_DrainPendingSegments(benchmark::State& state) {
  fake::FakeService service;
  Folder folder;
  auto db = queue::open_local_buffer(folder.path);
  auto context = context_for(service);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    queue_rows(db, kRows);
    state.ResumeTiming();
    const double cpu_begin = thread_cpu_seconds();
    std::uint32_t pending = 1;
    while (pending > 0) pending = sync::drain_pending_segments(db, context).pending;
    cpu += thread_cpu_seconds() - cpu_begin;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  set_cpu_per_item(state, "cpu_us_per_row", cpu);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                                                    benchmark::Counter::kIsRate);
}

void BM_SequentialKeepAlivePosts(benchmark::State& state) {
  fake::FakeService service;
  auto context = context_for(service);
  queue::PendingSegment row;
  row.id = uuid_v7();
  row.app_name = "Editor";
  row.window_title = "main.cpp - project";
  const std::string url = api::api_url(context.api_base_url, "/time-entries");
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_begin = thread_cpu_seconds();
    auto client = api::build_api_client(std::chrono::seconds(15));
    for (int i = 0; i < kRows; ++i) {
      auto request = api::new_api_request(client, api::Method::Post, url);
      api::with_bearer_token(request, context.token);
      api::with_workspace_header(request, context.workspace_id);
      api::with_json_header(request, "content-type");
      api::with_json_body(request, sync::segment_body(row, context.default_project_id));
      benchmark::DoNotOptimize(api::send(request, [](int) { return false; }).status);
    }
    cpu += thread_cpu_seconds() - cpu_begin;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  set_cpu_per_item(state, "cpu_us_per_post", cpu);
  state.counters["requests_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DrainPendingSegments)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SequentialKeepAlivePosts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  agent::log::init("off", false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
