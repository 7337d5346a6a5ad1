// Appends to the file data model and loads of index files. The directory comes from
// VEXA_BENCH_DIR (default: a directory under the current one), so the driver can put it on
// the same disk as its dd reference.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "chunkvault/src/resource/resource_entry.h"
#include "chunkvault/src/storage/file_data_model.h"

namespace chunkvault {

namespace fs = std::filesystem;

namespace {

fs::path benchRoot() {
  const char* dir = std::getenv("VEXA_BENCH_DIR");
  fs::path root = dir != nullptr ? fs::path(dir) : fs::current_path() / "bench-tmp";
  root /= "model-" + std::to_string(::getpid());
  fs::create_directories(root);
  return root;
}

void syncFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

// One fragment size per run; the iteration count is fixed by the driver through
// --benchmark_filter and the registered Iterations, so the bytes equal dd's.
void BM_AppendFragment(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool withIndex = state.range(1) != 0;
  const fs::path root = benchRoot();
  storage::Bytes fragment(size, 0x5a);
  resource::ResourceEntry entry(storage::Bytes(resource::kIndexRecordSize, 0));
  const fs::path item = root / "bench" / storage::FileDataModel::timeName(1700000000);
  {
    storage::FileDataModel model("bench", root.string(), 0, 200);
    int64_t done = 0;
    for (auto _ : state) {
      int64_t offset = model.appendFragment("bench", 1700000000, 1, fragment);
      if (offset < 0) {
        state.SkipWithError("append failed");
        break;
      }
      if (withIndex) {
        entry.offset = static_cast<uint64_t>(offset);
        entry.dataSize = size;
        if (model.appendIndex("bench", 1700000000, 1, entry.serializeFramed()) < 0) {
          state.SkipWithError("index append failed");
          break;
        }
      }
      // The last iteration waits for the disk, as dd conv=fdatasync does.
      if (++done == static_cast<int64_t>(state.max_iterations)) {
        syncFile(item / "1.fmp4");
        if (withIndex) syncFile(item / "1.index");
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["appends_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  fs::remove_all(root);
}

void appendArgs(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_AppendFragment)->Args({1024, 0})->Iterations(65536)->Apply(appendArgs);
BENCHMARK(BM_AppendFragment)->Args({102400, 0})->Iterations(2048)->Apply(appendArgs);
BENCHMARK(BM_AppendFragment)->Args({2097152, 0})->Iterations(128)->Apply(appendArgs);
BENCHMARK(BM_AppendFragment)->Args({1024, 1})->Iterations(65536)->Apply(appendArgs);
BENCHMARK(BM_AppendFragment)->Args({102400, 1})->Iterations(2048)->Apply(appendArgs);
BENCHMARK(BM_AppendFragment)->Args({2097152, 1})->Iterations(128)->Apply(appendArgs);

// An index file of `records` entries, as the file data model writes them.
fs::path writeIndexFile(const fs::path& root, size_t records) {
  const fs::path file = root / "1.index";
  std::ofstream out(file, std::ios::binary);
  resource::ResourceEntry entry(storage::Bytes(resource::kIndexRecordSize, 0));
  for (size_t i = 0; i < records; ++i) {
    entry.offset = i * 1000;
    entry.dataSize = 1000;
    entry.syncTime = 17000000000000ULL + i * 20000;
    entry.duration = 20000;
    auto bytes = entry.serializeFramed();
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return file;
}

storage::Bytes readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  storage::Bytes bytes(fs::file_size(file));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void setIndexFigures(benchmark::State& state, size_t records) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records * resource::kFramedIndexRecordSize));
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * records),
                                                       benchmark::Counter::kIsRate);
}

// Reading one track's index file and cutting it into entries, as a lazy load does.
void BM_IndexLoad(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  const fs::path root = benchRoot();
  const fs::path file = writeIndexFile(root, records);
  for (auto _ : state) {
    auto entries = resource::readIndexRecords(readWhole(file), -1, file.string());
    if (entries.size() != records) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(entries.data());
  }
  setIndexFigures(state, records);
  fs::remove_all(root);
}
BENCHMARK(BM_IndexLoad)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference of the index load: reading the same file into memory the same way, in the same
// process, without cutting it into entries.
void BM_IndexReadReference(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  const fs::path root = benchRoot();
  const fs::path file = writeIndexFile(root, records);
  for (auto _ : state) {
    storage::Bytes bytes = readWhole(file);
    benchmark::DoNotOptimize(bytes.data());
  }
  setIndexFigures(state, records);
  fs::remove_all(root);
}
BENCHMARK(BM_IndexReadReference)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace chunkvault

int main(int argc, char** argv) {
  // Debug lines of every open would be measured too; send the log to a file nobody reads.
  Logger::setMainLogFile("/dev/null", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

