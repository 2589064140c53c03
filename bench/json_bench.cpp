// Read-then-write throughput of the shim's JSON reader and writer on generated hook events, beside
// two well-known libraries on the same bytes: RapidJSON (parse into a Document, write with its
// Writer) and nlohmann::json (parse, dump). Prints a summary of the ratios after the run.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>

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

// MB/s of the last (measured) run of each benchmark, for the summary.
std::map<std::tuple<Library, EventShape, std::size_t>, double> gThroughput;
std::map<std::pair<EventShape, std::size_t>, double> gTreeBytesPerByte;

std::size_t readWriteKorvane(const std::string& text, double& seconds, double& treeRatio) {
  std::string input = text;  // the shim moves its input in; the copy is not timed
  double start = ThreadClock::now();
  std::optional<korvane::JsonDocument> doc;
  korvane::readJsonObject(std::move(input), doc);
  if (!doc) std::abort();
  korvane::JsonWriter writer;
  writer.document(*doc);
  std::optional<std::string> out = std::move(writer).finish();
  seconds = ThreadClock::now() - start;
  treeRatio = static_cast<double>(doc->treeBytes()) / static_cast<double>(doc->textBytes());
  return out->size();
}

std::size_t readWriteRapidJson(const std::string& text, double& seconds) {
  double start = ThreadClock::now();
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  seconds = ThreadClock::now() - start;
  if (doc.HasParseError()) std::abort();
  return buffer.GetSize();
}

std::size_t readWriteNlohmann(const std::string& text, double& seconds) {
  double start = ThreadClock::now();
  nlohmann::json doc = nlohmann::json::parse(text);
  std::string out = doc.dump();
  seconds = ThreadClock::now() - start;
  return out.size();
}

void readThenWrite(benchmark::State& state, Library library, EventShape shape) {
  const std::string& text = event(shape, static_cast<std::size_t>(state.range(0)));
  double total = 0;
  double treeRatio = 0;
  for (auto _ : state) {
    double seconds = 0;
    std::size_t written = 0;
    switch (library) {
      case Library::Korvane:
        written = readWriteKorvane(text, seconds, treeRatio);
        break;
      case Library::RapidJson:
        written = readWriteRapidJson(text, seconds);
        break;
      case Library::Nlohmann:
        written = readWriteNlohmann(text, seconds);
        break;
    }
    benchmark::DoNotOptimize(written);
    state.SetIterationTime(seconds);
    total += seconds;
  }
  double mbPerSecond =
      static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / total / 1e6;
  state.counters["MB/s"] = mbPerSecond;
  gThroughput[{library, shape, text.size()}] = mbPerSecond;
  if (library == Library::Korvane) {
    state.counters["tree_bytes_per_input_byte"] = treeRatio;
    gTreeBytesPerByte[{shape, text.size()}] = treeRatio;
  }
}

void registerAll() {
  for (EventShape shape : {EventShape::StringHeavy, EventShape::StructureHeavy}) {
    for (Library library : {Library::Korvane, Library::RapidJson, Library::Nlohmann}) {
      std::string name = std::string("read_write/") + kShapeNames[static_cast<int>(shape)] + "/" +
                         kLibraryNames[static_cast<int>(library)];
      auto* b = benchmark::RegisterBenchmark(name.c_str(), readThenWrite, library, shape);
      for (std::size_t size : kSizes) b->Arg(static_cast<std::int64_t>(size));
      b->UseManualTime()->Unit(benchmark::kMicrosecond);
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
      std::printf("%-10s %-9zu %10.0f %10.0f %10.0f %9.2f %9.2f %11.3f\n",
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
#ifdef __GLIBC__
  // Keep freed memory in the process, so that from the second iteration on every library works
  // on warm pages and the figures compare the code rather than the kernel's page-fault path.
  // (Blocks above 32 MiB are always mapped afresh, so the 64 MiB runs include that cost for all.)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
