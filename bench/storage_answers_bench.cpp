// The storage API's answer documents written straight as text, next to the same documents
// built as a property tree and written by Boost's JSON writer (the reference, and how the
// answers were made before). Both produce the same bytes (checked once per run).
//   BM_TimeAnswer*      "/time" with N entries of one track
//   BM_MediaInfoAnswer* "/mediainfo" with an H.264 and an AAC description (per stream)
//   BM_ListAnswer*      "/list" of N resource ids

#include <benchmark/benchmark.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "transport/api/list_answer.h"
#include "transport/api/mediainfo_answer.h"
#include "transport/api/time_answer.h"

namespace {

using boost::property_tree::ptree;

// Fixture builders make entries, streams and ids, and each set goes to two writers: the api
// function and a property tree built here and printed through boostJson. The program first
// compares both writers on small inputs and starts timing only if they agree. Inputs are built
// before each timed loop, so the direct side measures writing alone, while the tree side also pays
// for building its tree. The parsed descriptions stay in a static cache that the stream references
// point into.
std::vector<api::TimeEntry> entries(size_t n) {
  std::vector<api::TimeEntry> list(n);
  for (size_t i = 0; i < n; ++i) {
    auto& e = list[i];
    e.offset = i * 187000;
    e.dataSize = 187000 + i;
    e.syncTime = 16000000000000 + i * 20000;
    e.fragmentTime = e.syncTime;
    e.duration = 20000;
    e.sequence = static_cast<uint32_t>(i + 1);
    e.avgBitrate = 800000;
    e.peakBitrate = 1200000;
    e.trackId = 1;
    e.initTime = 1600000000;
  }
  return list;
}

// Boost writes every leaf as a quoted string, so 187000 comes out as "187000", and the direct
// writers have to match that. With pretty set the output is indented over several lines.
std::string boostJson(const ptree& tree, bool pretty) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, pretty);
  return out.str();
}

// The "/time" document as a tree: one object per entry, each copied into the array.
std::string timeAnswerByTree(const std::vector<api::TimeEntry>& list) {
  ptree array;
  for (const auto& e : list) {
    ptree object;
    // push_back appends without looking for an existing key, so the order of these calls is the
    // order of the keys in the output, which the byte comparison depends on.
    auto add = [&object](const char* key, uint64_t value) { object.push_back({key, ptree(std::to_string(value))}); };
    add("offset", e.offset);
    add("dataSize", e.dataSize);
    add("syncTime", e.syncTime);
    add("fragmentTime", e.fragmentTime);
    add("duration", e.duration);
    add("sequence", e.sequence);
    add("avgBitrate", e.avgBitrate);
    add("peakBitrate", e.peakBitrate);
    object.put("track_id", e.trackId);
    // Dereferenced without a test, so every entry passed in must have initTime set, as entries()
    // does.
    object.put("initTime", *e.initTime);
    // Children with empty keys are what makes Boost write a JSON array instead of an object.
    array.push_back({"", std::move(object)});
  }
  ptree root;
  root.add_child("entry", array);
  return boostJson(root, false);
}

// Parses each file on first use and returns the cached tree afterwards. Map nodes do not move on
// insertion, so earlier references stay valid as more files are added. The map has no lock. A file
// that is missing or malformed makes read_json throw before anything is cached.
const ptree& description(const char* name) {
  static std::map<std::string, ptree> trees;
  auto it = trees.find(name);
  if (it != trees.end()) return it->second;
  // Without the variable the path is relative to the working directory, which then has to be the
  // source root.
  const char* source = std::getenv("VEXA_SOURCE_DIR");
  std::filesystem::path path = std::filesystem::path(source ? source : ".") / "transport/tests/golden" / name;
  ptree tree;
  std::ifstream in(path);
  boost::property_tree::read_json(in, tree);
  return trees.emplace(name, std::move(tree)).first->second;
}

// The id and both times are fixed here and must equal the arguments given to writeMediaInfoAnswer
// in the benchmark and in sameBytes.
std::string mediaInfoByTree(const std::vector<api::MediaInfoStreamRef>& streams) {
  ptree root;
  root.put("create_time", 1600000000);
  root.put("resource_id", "cam1");
  root.put("start_time", 1600000000);
  ptree list;
  for (const auto& s : streams) {
    ptree stream;
    stream.put("id", s.id);
    stream.add_child("mediainfo", *s.mediainfo);
    list.push_back({"", stream});
  }
  root.add_child("streams", list);
  return boostJson(root, false);
}

std::vector<std::string> ids(size_t n) {
  std::vector<std::string> list;
  for (size_t i = 0; i < n; ++i) list.push_back("camera-" + std::to_string(i));
  return list;
}

std::string listByTree(const std::vector<std::string>& rids) {
  ptree list;
  for (const auto& rid : rids) list.push_back({"", ptree(rid)});
  ptree document;
  document.add_child("resources", list);
  // The list document is compared in its indented form, unlike the other two, which are compact.
  return boostJson(document, true);
}

void BM_TimeAnswer(benchmark::State& state) {
  const auto list = entries(static_cast<size_t>(state.range(0)));
  // DoNotOptimize keeps the compiler from discarding the unused string and with it the work being
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(api::writeEntryAnswer(list));
  // Counts entries, not documents: 10 iterations with 100 entries report 1000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TimeAnswerTree(benchmark::State& state) {
  const auto list = entries(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(timeAnswerByTree(list));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

std::vector<api::MediaInfoStreamRef> streams() {
  // The pointers lead into the static map of description(), so they outlive the returned vector.
  return {{1, &description("h264_high.json")}, {2, &description("aac_lc.json")}};
}

void BM_MediaInfoAnswer(benchmark::State& state) {
  const auto refs = streams();
  for (auto _ : state) benchmark::DoNotOptimize(api::writeMediaInfoAnswer(1600000000, "cam1", 1600000000, refs));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(refs.size()));
}

void BM_MediaInfoAnswerTree(benchmark::State& state) {
  const auto refs = streams();
  for (auto _ : state) benchmark::DoNotOptimize(mediaInfoByTree(refs));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(refs.size()));
}

void BM_ListAnswer(benchmark::State& state) {
  const auto rids = ids(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(api::writeListAnswer(rids));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListAnswerTree(benchmark::State& state) {
  const auto rids = ids(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(listByTree(rids));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each Arg becomes state.range(0); both writers need the same sizes for their rows to be
// comparable.
BENCHMARK(BM_TimeAnswer)->Arg(3)->Arg(100);
BENCHMARK(BM_TimeAnswerTree)->Arg(3)->Arg(100);
BENCHMARK(BM_MediaInfoAnswer);
BENCHMARK(BM_MediaInfoAnswerTree);
BENCHMARK(BM_ListAnswer)->Arg(1000);
BENCHMARK(BM_ListAnswerTree)->Arg(1000);

// Both ways must give the same bytes, or the comparison means nothing.
bool sameBytes() {
  const auto list = entries(5);
  const auto refs = streams();
  const auto rids = ids(3);
  return api::writeEntryAnswer(list) == timeAnswerByTree(list) &&
         api::writeMediaInfoAnswer(1600000000, "cam1", 1600000000, refs) == mediaInfoByTree(refs) &&
         api::writeListAnswer(rids) == listByTree(rids);
}

}  // namespace

int main(int argc, char** argv) {
  if (!sameBytes()) {
    std::cerr << "the two writers differ\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
