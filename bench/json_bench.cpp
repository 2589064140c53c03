// Read-then-write throughput of the shim's JSON reader and writer on generated hook events, beside
// two well-known libraries on the same bytes: RapidJSON (parse into a Document, write with its
// Writer) and nlohmann::json (parse, dump). Prints a summary of the ratios after the run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <nlohmann/json.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "event_gen.h"
#include "json.h"

namespace {

using korvane::bench::EventShape;

// The time of the timed section is the CPU time of this thread (page faults included): the
// machine may be shared, and wall time would also count the other tenants.
struct ThreadClock {
  static double now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
};

enum class Library { Korvane, RapidJson, Nlohmann };

constexpr const char* kLibraryNames[] = {"korvane", "rapidjson", "nlohmann"};
constexpr const char* kShapeNames[] = {"string", "structure"};
constexpr std::size_t kSizes[] = {1 << 10, 1 << 20, 64 << 20};

const std::string& event(EventShape shape, std::size_t bytes) {
  static std::map<std::pair<EventShape, std::size_t>, std::string> cache;
  auto [it, inserted] = cache.try_emplace({shape, bytes});
  if (inserted) it->second = korvane::bench::generateEvent(shape, bytes);
  return it->second;
}

// The best MB/s of each benchmark over all the runs made of it (with --benchmark_repetitions,
// the best repetition): the machine may be shared, and other work only ever slows a run down.
std::map<std::tuple<Library, EventShape, std::size_t>, double> gThroughput;
std::map<std::pair<EventShape, std::size_t>, double> gTreeBytesPerByte;

// Every timed section starts as a fresh shim process would, with no freed memory kept warm in
// the heap: the libraries differ in how much memory they touch, and a loop would otherwise hide
// that cost for those whose blocks the heap hands back.
void startCold() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Each timed section handles `batch` copies of the event, enough that small events are not
// dwarfed by the cost of reading the clock.
std::size_t batchFor(std::size_t bytes) {
  return bytes >= (256u << 10) ? 1 : (256u << 10) / bytes;
}

std::size_t readWriteKorvane(const std::string& text, std::size_t batch, double& seconds,
                             double& treeRatio) {
  // The shim moves its input in: the copies are made before the clock starts.
  std::vector<korvane::TextBuffer> inputs;
  inputs.reserve(batch);
  for (std::size_t i = 0; i < batch; ++i) inputs.emplace_back(text);
  std::size_t written = 0;
  double start = ThreadClock::now();
  for (korvane::TextBuffer& input : inputs) {
    std::optional<korvane::JsonDocument> doc;
    korvane::readJsonObject(std::move(input), doc);
    if (!doc) std::abort();
    korvane::JsonWriter writer;
    writer.document(*doc);
    written += std::move(writer).finish()->size();
    treeRatio = static_cast<double>(doc->treeBytes()) / static_cast<double>(doc->textBytes());
  }
  seconds = ThreadClock::now() - start;
  return written;
}

std::size_t readWriteRapidJson(const std::string& text, std::size_t batch, double& seconds) {
  std::size_t written = 0;
  double start = ThreadClock::now();
  for (std::size_t i = 0; i < batch; ++i) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) std::abort();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    written += buffer.GetSize();
  }
  seconds = ThreadClock::now() - start;
  return written;
}

std::size_t readWriteNlohmann(const std::string& text, std::size_t batch, double& seconds) {
  std::size_t written = 0;
  double start = ThreadClock::now();
  for (std::size_t i = 0; i < batch; ++i) {
    nlohmann::json doc = nlohmann::json::parse(text);
    written += doc.dump().size();
  }
  seconds = ThreadClock::now() - start;
  return written;
}

void readThenWrite(benchmark::State& state, Library library, EventShape shape) {
  const std::string& text = event(shape, static_cast<std::size_t>(state.range(0)));
  std::size_t batch = batchFor(text.size());
  double total = 0;
  double treeRatio = 0;
  for (auto _ : state) {
    startCold();
    double seconds = 0;
    std::size_t written = 0;
    switch (library) {
      case Library::Korvane:
        written = readWriteKorvane(text, batch, seconds, treeRatio);
        break;
      case Library::RapidJson:
        written = readWriteRapidJson(text, batch, seconds);
        break;
      case Library::Nlohmann:
        written = readWriteNlohmann(text, batch, seconds);
        break;
    }
    benchmark::DoNotOptimize(written);
    state.SetIterationTime(seconds);
    total += seconds;
  }
  double mbPerSecond = static_cast<double>(text.size() * batch) *
                       static_cast<double>(state.iterations()) / total / 1e6;
  state.counters["MB/s"] = mbPerSecond;
  state.counters["events_per_iteration"] = static_cast<double>(batch);
  double& best = gThroughput[{library, shape, text.size()}];
  best = std::max(best, mbPerSecond);
  if (library == Library::Korvane) {
    state.counters["tree_bytes_per_input_byte"] = treeRatio;
    gTreeBytesPerByte[{shape, text.size()}] = treeRatio;
  }
}

// Smallest events first, so that the small runs see a heap that the 64 MiB runs have not yet
// spread out.
void registerAll() {
  for (std::size_t size : kSizes) {
    for (EventShape shape : {EventShape::StringHeavy, EventShape::StructureHeavy}) {
      for (Library library : {Library::Korvane, Library::RapidJson, Library::Nlohmann}) {
        std::string name = std::string("read_write/") + kShapeNames[static_cast<int>(shape)] + "/" +
                           kLibraryNames[static_cast<int>(library)];
        benchmark::RegisterBenchmark(name.c_str(), readThenWrite, library, shape)
            ->Arg(static_cast<std::int64_t>(size))
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

void printSummary() {
  std::printf("\n%-10s %-9s %10s %10s %10s %9s %9s %11s\n", "shape", "size", "korvane", "rapidjson",
              "nlohmann", "k/rapid", "k/nloh", "tree B/B");
  for (EventShape shape : {EventShape::StringHeavy, EventShape::StructureHeavy}) {
    for (std::size_t size : kSizes) {
      std::size_t bytes = event(shape, size).size();
      auto at = [&](Library l) {
        auto it = gThroughput.find({l, shape, bytes});
        return it == gThroughput.end() ? 0.0 : it->second;
      };
      double k = at(Library::Korvane), r = at(Library::RapidJson), n = at(Library::Nlohmann);
      if (k == 0) continue;
      std::printf("%-10s %-9zu %10.0f %10.0f %10.0f %9.2f %9.2f %11.4g\n",
                  kShapeNames[static_cast<int>(shape)], bytes, k, r, n, r > 0 ? k / r : 0.0,
                  n > 0 ? k / n : 0.0, gTreeBytesPerByte[{shape, bytes}]);
    }
  }
  std::printf(
      "(MB/s of read-then-write; targets: k/rapid >= 1 on string, >= 0.7 on structure; "
      "k/nloh >= 4; tree B/B <= 1.5 on structure)\n");
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
