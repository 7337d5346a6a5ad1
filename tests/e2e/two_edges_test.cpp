// Two chunkvaults A and B, each fed by a feedtap of its own from one epoch-locked MPEG-TS
// source (the same encode sent to two UDP ports), and two edgecasts E1 and E2 that both read
// [A, B], behind a balancer without stickiness: a player's requests alternate between the
// edges. Whatever happens on the way (the storage the edges read is killed for 30 s, E2
// restarts meanwhile, A comes back, one feedtap loses its input for 3 s) every answer tells
// the same about every segment: its media sequence number, URI, key URI and IV and the
// EXT-X-MAP in force, and the same EXT-X-DISCONTINUITY-SEQUENCE for windows that start with
// the same number; no URI is listed under two numbers and no media sequence goes back. A
// sample of the listed segments, fetched from the edge that did not list them, decrypts
// with the key and IV the listing edge named into MPEG-TS (into fMP4 below). The same holds, for the video and
// the audio playlist, where A and B are fed with fMP4 by two fmp4push from one encoder
// (two_fmp4_storages.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/two_fmp4_storages.h"
#include "tests/e2e/two_storages.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

const std::string kLive = TwoStorages::kLive;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One segment as a media playlist lists it. `iv` is the IV attribute of its key line, or the
// IV its number gives when the line has none (empty when it is clear).
struct Listed {
  uint64_t number = 0;
  std::string uri, keyUri, iv, map;
  bool gap = false;
};

// A media playlist's window.
struct Window {
  bool hasMediaSequence = false;
  uint64_t first = 0, discontinuitySequence = 0;
  std::vector<Listed> segments;
};

// The value of attribute `name` of a tag line, without quotes; empty when absent.
std::string attribute(const std::string& line, const std::string& name) {
  const std::regex pattern("[:,]" + name + "=(\"([^\"]*)\"|[^,]*)");
  std::smatch m;
  if (!std::regex_search(line, m, pattern)) return "";
  return m[2].matched ? m[2].str() : m[1].str();
}

Window parseWindow(const std::string& text) {
  Window w;
  std::string keyUri, keyIv, map;
  bool gap = false;
  uint64_t index = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      w.first = std::stoull(line.substr(22));
      w.hasMediaSequence = true;
    } else if (line.rfind("#EXT-X-DISCONTINUITY-SEQUENCE:", 0) == 0) {
      w.discontinuitySequence = std::stoull(line.substr(30));
    } else if (line.rfind("#EXT-X-KEY:", 0) == 0) {
      const bool none = attribute(line, "METHOD") == "NONE";
      keyUri = none ? "" : attribute(line, "URI");
      keyIv = none ? "" : lower(attribute(line, "IV"));
    } else if (line.rfind("#EXT-X-MAP:", 0) == 0) {
      map = attribute(line, "URI");
    } else if (line == "#EXT-X-GAP") {
      gap = true;
    } else if (line[0] != '#') {
      Listed l;
      l.number = w.first + index++;
      l.uri = line;
      l.keyUri = keyUri;
      l.map = map;
      l.gap = gap;
      if (!keyUri.empty()) {
        char iv[35];
        std::snprintf(iv, sizeof iv, "0x%016x%016llx", 0u, static_cast<unsigned long long>(l.number));
        l.iv = keyIv.empty() ? iv : keyIv;
      }
      w.segments.push_back(l);
      gap = false;
    }
  }
  return w;
}

// A path on an edge, or a loopback URL, as port and path.
std::pair<int, std::string> portAndPath(int edgePort, const std::string& playlist, const std::string& uri) {
  if (uri.rfind("http://", 0) == 0) {
    const size_t colon = uri.find(':', 7), slash = uri.find('/', 7);
    return {std::atoi(uri.substr(colon + 1, slash - colon - 1).c_str()), uri.substr(slash)};
  }
  if (uri.rfind("/", 0) == 0) return {edgePort, uri};
  return {edgePort, playlist.substr(0, playlist.rfind('/') + 1) + uri};
}

bool isTransportStream(const std::string& bytes) {
  if (bytes.empty() || bytes.size() % 188 != 0) return false;
  for (size_t at = 0; at < bytes.size(); at += 188)
    if (static_cast<unsigned char>(bytes[at]) != 0x47) return false;
  return true;
}

// Whether `bytes` begin as an fMP4 media segment does: a "styp" or "moof" box.
bool isFragmentedMp4(const std::string& bytes) {
  return bytes.size() > 8 && (bytes.compare(4, 4, "styp") == 0 || bytes.compare(4, 4, "moof") == 0);
}

// What happens to the road, in order.
enum Phase { Steady, VaultADown, E2Restarted, VaultABack, InputLoss, After, kPhases };
const char* const kPhaseNames[kPhases] = {
    "steady", "A killed", "E2 restarted (A down)", "A back", "input loss on B's path", "after the loss"};

// A player behind a balancer without stickiness: every request goes to the other edge. It
// asks for the live media playlists about once a second, remembers what every answer said
// about every segment and every window, and records each disagreement with the two answers.
// A sample of the segments (some of each phase) is fetched from the edge that did not list
// it and decrypted with the key and IV that were listed.
class AlternatingPlayer {
 public:
  AlternatingPlayer(TempDir& dir, std::array<int, 2> edgePorts, std::vector<std::string> playlists)
      : dir_(dir), edges_(edgePorts), playlists_(std::move(playlists)) {}
  ~AlternatingPlayer() { stop(); }

  void start() {
    started_ = Clock::now();
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void setPhase(Phase phase) { phase_ = phase; }

  // Decrypts what is still waiting (an edge was down when it was first asked), within `limit`.
  void finishSamples(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + scaled(limit);
    while (!pending_.empty() && Clock::now() < end) {
      trySamples();
      if (!pending_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (const Sample& s : pending_)
      record(s.phase, "segment " + std::to_string(s.listed.number) + " (" + s.listed.uri + ") listed by E" +
                          std::to_string(s.edge + 1) + " could not be fetched from the other edge: " + s.lastFailure +
                          "\n");
    if (!pending_.empty()) kinds_["listed segment not served by the other edge"] += static_cast<int>(pending_.size());
    pending_.clear();
  }

  // After stop().
  const std::vector<std::string>& faults() const { return faults_; }
  int answered(int edge, Phase phase) const { return answered_[edge][phase]; }
  int unanswered(int edge, Phase phase) const { return unanswered_[edge][phase]; }
  // Samples of a phase that were fetched from the other edge and decrypted (or failed to).
  int sampled(Phase phase) const { return sampled_[phase]; }
  size_t segmentsSeen() const {
    size_t n = 0;
    for (const auto& [path, state] : states_) n += state.byNumber.size();
    return n;
  }
  std::string summary() const {
    std::ostringstream out;
    for (int p = 0; p < kPhases; ++p)
      out << kPhaseNames[p] << ": E1 answered " << answered_[0][p] << " (" << unanswered_[0][p] << " not), E2 "
          << answered_[1][p] << " (" << unanswered_[1][p] << " not), " << decrypted_[p] << " of " << sampled_[p]
          << " segments decrypted, " << faultsIn_[p] << " faults\n";
    out << segmentsSeen() << " segments listed, " << faults_.size() << " faults\n";
    for (const auto& [kind, count] : kinds_) out << "  " << kind << ": " << count << "\n";
    return out.str();
  }

 private:
  struct Answer {
    int edge;
    Phase phase;
    long long at;  // ms since the start
    std::string text;
  };
  struct PlaylistState {
    std::map<uint64_t, std::pair<Listed, size_t>> byNumber;  // what was listed first, and by which answer
    std::map<std::string, std::pair<uint64_t, size_t>> byUri;
    std::map<uint64_t, std::pair<uint64_t, size_t>> discontinuityByFirst;
    uint64_t highestFirst = 0;
    size_t highestAnswer = SIZE_MAX;
  };
  struct Sample {
    std::string playlist;
    Listed listed;
    int edge;  // the edge whose playlist listed it
    Phase phase;
    int attempts = 0;
    std::string lastFailure;
  };

  std::string describe(size_t answer) const {
    const Answer& a = answers_[answer];
    return "--- answer " + std::to_string(answer) + " of E" + std::to_string(a.edge + 1) + " at " +
           std::to_string(a.at) + " ms (" + kPhaseNames[a.phase] + ")\n" + a.text;
  }
  void record(Phase phase, const std::string& what) {
    ++faultsIn_[phase];
    faults_.push_back(std::string("[") + kPhaseNames[phase] + "] " + what);
  }
  void fault(const std::string& what, size_t earlier, size_t now) {
    record(answers_[now].phase, what + "\n" + describe(earlier) + describe(now));
  }

  void run() {
    for (auto next = Clock::now(); !stop_; next += std::chrono::seconds(1)) {
      if (Clock::now() < next) {
        std::this_thread::sleep_until(next);
      } else {
        next = Clock::now();  // a slow round: the pace goes on from now
      }
      for (const std::string& playlist : playlists_) {
        const int edge = next_++ % 2;
        const HttpAnswer a = curlRequest(dir_, edges_[edge], "GET", playlist, "", {"-m", "10"});
        const Phase phase = phase_;
        if (a.status != 200) {
          ++unanswered_[edge][phase];
          continue;
        }
        ++answered_[edge][phase];
        answers_.push_back({edge, phase,
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count(),
                            a.body});
        check(playlist, answers_.size() - 1);
      }
      trySamples();
    }
  }

  void check(const std::string& playlist, size_t answer) {
    const Window w = parseWindow(answers_[answer].text);
    const Phase phase = answers_[answer].phase;
    PlaylistState& s = states_[playlist];
    if (!w.hasMediaSequence) {
      record(phase, "a playlist without EXT-X-MEDIA-SEQUENCE\n" + describe(answer));
      return;
    }
    if (s.highestAnswer != SIZE_MAX && w.first < s.highestFirst) {
      ++kinds_["media sequence went back"];
      fault("the media sequence went back from " + std::to_string(s.highestFirst) + " to " + std::to_string(w.first),
            s.highestAnswer, answer);
    }
    if (s.highestAnswer == SIZE_MAX || w.first > s.highestFirst) {
      s.highestFirst = w.first;
      s.highestAnswer = answer;
    }
    auto [ds, newWindow] = s.discontinuityByFirst.emplace(w.first, std::make_pair(w.discontinuitySequence, answer));
    if (!newWindow && ds->second.first != w.discontinuitySequence) {
      ++kinds_["two discontinuity sequences for one first number"];
      fault("windows from " + std::to_string(w.first) + " with discontinuity sequences " +
                std::to_string(ds->second.first) + " and " + std::to_string(w.discontinuitySequence),
            ds->second.second, answer);
    }
    // What this answer says otherwise than an earlier one, one fault per earlier answer.
    std::map<size_t, std::string> otherwise;
    for (const Listed& l : w.segments) {
      auto [known, isNew] = s.byNumber.emplace(l.number, std::make_pair(l, answer));
      if (!isNew) {
        const Listed& k = known->second.first;
        std::string differs;
        auto compare = [&](const char* kind, const std::string& before, const std::string& now) {
          if (before == now) return;
          differs += std::string(" ") + kind + " " + before + " / " + now;
          ++kinds_[std::string("segment listed with another ") + kind];
        };
        compare("URI", k.uri, l.uri);
        compare("key URI", k.keyUri, l.keyUri);
        compare("IV", k.iv, l.iv);
        compare("map", k.map, l.map);
        if (!differs.empty())
          otherwise[known->second.second] += "  segment " + std::to_string(l.number) + ":" + differs + "\n";
      }
      auto [named, uriNew] = s.byUri.emplace(l.uri, std::make_pair(l.number, answer));
      if (!uriNew && named->second.first != l.number) {
        otherwise[named->second.second] += "  " + l.uri + " listed as segment " + std::to_string(named->second.first) +
                                           " and as " + std::to_string(l.number) + "\n";
        ++kinds_["URI listed under two numbers"];
      }
      // A few of each phase, every second one of the new ones.
      if (isNew && !l.gap && !l.keyUri.empty() && sampledIn_[phase] < 4 && l.number % 2 == 0) {
        ++sampledIn_[phase];
        pending_.push_back({playlist, l, answers_[answer].edge, phase, 0, ""});
      }
    }
    for (const auto& [earlier, what] : otherwise)
      fault(playlist + " lists otherwise than answer " + std::to_string(earlier) + ":\n" + what, earlier, answer);
  }

  // Why the segment in `file` does not decrypt with the key and IV listed for it into MPEG-TS;
  // empty when it does.
  std::string decryptFailure(const Sample& s, int edgePort, const std::string& file) {
    const auto [keyPort, keyPath] = portAndPath(edgePort, s.playlist, s.listed.keyUri);
    const HttpAnswer key = curlRequest(dir_, keyPort, "GET", keyPath, "", {"-m", "10"});
    if (key.status != 200 || key.body.size() != 16)
      return "its key " + s.listed.keyUri + " answered " + std::to_string(key.status) + " with " +
             std::to_string(key.body.size()) + " bytes";
    const ToolResult r = runTool({"openssl", "enc", "-d", "-aes-128-cbc", "-K", TwoStorages::hexOf(key.body), "-iv",
                                  s.listed.iv.substr(2), "-in", file, "-out", file + ".clear"},
                                 {.withStderr = true});
    if (!r.ok())
      return "does not decrypt with key " + s.listed.keyUri + " and IV " + s.listed.iv + ": " +
             r.out.substr(0, r.out.find('\n'));
    const std::string clear = readFile(file + ".clear");
    if (!isTransportStream(clear) && !isFragmentedMp4(clear))
      return "decrypted with key " + s.listed.keyUri + " and IV " + s.listed.iv + " it is neither MPEG-TS nor fMP4";
    return "";
  }

  // Each waiting sample: the segment from the other edge, its key from the key URI, and
  // decrypted with the listed IV. An edge or storage that is down is asked again later.
  void trySamples() {
    for (auto it = pending_.begin(); it != pending_.end();) {
      Sample& s = *it;
      const int other = 1 - s.edge;
      const auto [port, path] = portAndPath(edges_[other], s.playlist, s.listed.uri);
      const HttpAnswer segment = curlRequest(dir_, port, "GET", path, "", {"-m", "10"});
      if (segment.status != 200) {
        s.lastFailure = "E" + std::to_string(other + 1) + " answered " + std::to_string(segment.status) + " " +
                        segment.body.substr(0, 200);
        // Down (no answer, 5xx): later. Anything else is what a player would get.
        if ((segment.status == -1 || segment.status >= 500) && ++s.attempts < 30) {
          ++it;
          continue;
        }
        record(s.phase, "segment " + std::to_string(s.listed.number) + " (" + s.listed.uri + ") listed by E" +
                            std::to_string(s.edge + 1) + ": " + s.lastFailure + "\n");
        ++kinds_["listed segment not served by the other edge"];
        it = pending_.erase(it);
        continue;
      }
      const std::string failure = decryptFailure(s, edges_[other], segment.bodyFile);
      ++sampled_[s.phase];
      if (failure.empty()) {
        ++decrypted_[s.phase];
      } else {
        ++kinds_["segment from the other edge not decrypted with the listed key and IV"];
        // Whether the edge that listed it serves bytes that do decrypt so.
        const auto [port, path] = portAndPath(edges_[s.edge], s.playlist, s.listed.uri);
        const HttpAnswer own = curlRequest(dir_, port, "GET", path, "", {"-m", "10"});
        const std::string ownFailure = own.status == 200 ? decryptFailure(s, edges_[s.edge], own.bodyFile)
                                                         : "answered " + std::to_string(own.status);
        record(s.phase, "segment " + std::to_string(s.listed.number) + " (" + s.listed.uri + ") listed by E" +
                            std::to_string(s.edge + 1) + ", fetched from E" + std::to_string(other + 1) + ": " +
                            failure + "; from E" + std::to_string(s.edge + 1) + " " +
                            (ownFailure.empty() ? "it decrypts" : "too: " + ownFailure) + "\n");
      }
      it = pending_.erase(it);
    }
  }

  TempDir& dir_;
  std::array<int, 2> edges_;
  std::vector<std::string> playlists_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<Phase> phase_{Steady};
  Clock::time_point started_;
  // The thread's own until stop().
  unsigned next_ = 0;
  std::vector<Answer> answers_;
  std::map<std::string, PlaylistState> states_;
  std::deque<Sample> pending_;
  std::vector<std::string> faults_;
  std::map<std::string, int> kinds_;  // how many of each kind of disagreement
  int answered_[2][kPhases] = {}, unanswered_[2][kPhases] = {}, decrypted_[kPhases] = {}, sampled_[kPhases] = {},
      sampledIn_[kPhases] = {}, faultsIn_[kPhases] = {};
};

// When the storage the edges read goes: B's feedtap joined the source in the middle of a cell
// of the grid, so the segment it began with is shorter than A's of that number (it starts
// later). Either that segment has left the live window by the kill, or it is still listed.
struct Failover {
  const char* name;
  bool bWindowWhole;  // the kill waits until B's first segment has left the window
};

void PrintTo(const Failover& f, std::ostream* out) { *out << f.name; }

class TwoEdges : public ::testing::TestWithParam<Failover> {
 protected:
  void SetUp() override {
    if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
    ASSERT_EQ(missingTools({"ffmpeg", "curl", "openssl"}), "");
  }

  TempDir dirPlayer{"vexa-player"};
  TwoStorages two;
};

// The storage both edges read (A) goes away as in a crash for 30 s; 5 s into that E2
// restarts, coming up knowing only B; then A starts again. The player is told each phase.
void killAWhileE2Restarts(TwoStorageRoads& two, AlternatingPlayer& player) {
  const auto killed = Clock::now();
  player.setPhase(VaultADown);
  ASSERT_TRUE(two.roadA.killVault()) << two.logs();
  std::this_thread::sleep_for(5s);
  player.setPhase(E2Restarted);
  ASSERT_TRUE(two.restartE2()) << two.logs();
  std::this_thread::sleep_until(killed + 30s);
  player.setPhase(VaultABack);
  ASSERT_TRUE(two.roadA.restartVault()) << two.logs();
}

// After A is killed both edges read B, and a storage that comes back takes nothing back: the
// input loss goes on B's path, so that the storage the edges read has a hole that A (back by
// then) can fill.
TEST_P(TwoEdges, EveryEdgeTellsEveryPlayerTheSameAboutEverySegment) {
  ASSERT_TRUE(two.start());
  AlternatingPlayer player(dirPlayer, {two.e1Port(), two.e2Port()}, {kLive});
  player.start();
  auto phase = [&](Phase p, std::chrono::seconds lasting) {
    player.setPhase(p);
    std::this_thread::sleep_for(lasting);  // the scenario's time passing, no readiness
  };
  phase(Steady, 10s);
  if (GetParam().bWindowWhole) std::this_thread::sleep_until(two.bWindowWhole());

  killAWhileE2Restarts(two, player);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(6s);

  // 3 s of B's input lost, ending 0.1 s into a cell of the grid: before the keyframe where A's
  // segment of the cell before ends (unless the source's keyframes fall within 0.1 s of the
  // grid), so that B's first segment after the hole starts in the new cell before A's does.
  constexpr auto kLoss = 3s;
  std::this_thread::sleep_until(two.nextInCell(0.1 - std::chrono::duration<double>(kLoss).count()));
  two.relay.setDropping(true);
  phase(InputLoss, kLoss);
  two.relay.setDropping(false);
  phase(After, 15s);
  player.stop();
  player.finishSamples(30s);

  std::cout << "The source's PCR was " << *two.pcrLead() / 90000.0 << " s off the wall clock\n" << player.summary();
  EXPECT_GT(two.relay.dropped(), 0u);
  EXPECT_TRUE(two.source->running()) << two.source->log();
  for (int edge = 0; edge < 2; ++edge) {
    EXPECT_GE(player.answered(edge, Steady), 3) << player.summary();
    EXPECT_GE(player.answered(edge, After), 3) << player.summary();
  }
  // Segments of the long phases were fetched and decrypted (or failed to).
  for (Phase p : {Steady, E2Restarted, After}) EXPECT_GE(player.sampled(p), 1) << player.summary();
  // The first two with their playlists, the first of each other kind, and the short ones
  // (segments that did not decrypt).
  std::string shown;
  std::vector<bool> picked(player.faults().size());
  for (size_t i = 0; i < std::min<size_t>(2, picked.size()); ++i) picked[i] = true;
  for (const char* kind : {"went back", "discontinuity sequences", " key URI ", " / 0x", "listed as segment"}) {
    for (size_t i = 0; i < picked.size(); ++i) {
      if (player.faults()[i].find(kind) == std::string::npos) continue;
      picked[i] = true;
      break;
    }
  }
  int brief = 0;
  for (size_t i = 0; i < picked.size(); ++i)
    if (picked[i] || (player.faults()[i].size() < 600 && ++brief <= 20)) shown += player.faults()[i] + "\n";
  EXPECT_TRUE(player.faults().empty()) << player.faults().size() << " faults, the first ones:\n"
                                       << shown << player.summary();
  if (HasFailure()) std::cout << two.logs();
}

INSTANTIATE_TEST_SUITE_P(Failovers, TwoEdges,
                         ::testing::Values(Failover{"AfterBsFirstSegmentLeftTheWindow", true},
                                           Failover{"WhileBsFirstSegmentIsListed", false}),
                         [](const ::testing::TestParamInfo<Failover>& info) { return std::string(info.param.name); });

// The fragments of `track` of "live" that the chunkvault on `port` holds from the second `from`
// (since 1970) on: sequence number -> start (1/10000 s).
std::map<uint32_t, uint64_t> storedFragments(const TempDir& dir, int port, int track, uint64_t from,
                                            std::string* answer = nullptr) {
  const HttpAnswer a = curlRequest(dir, port, "POST", "/time",
                                   R"({"resource_id":"live","track_id":)" + std::to_string(track) +
                                       R"(,"time":)" + std::to_string(from * 10000) + R"(,"duration":100000000})",
                                   {"-m", "10"});
  if (answer) *answer = std::to_string(a.status) + " " + a.body.substr(0, 400);
  std::map<uint32_t, uint64_t> out;
  const Json::Value parsed = parseJson(a.body);
  for (const auto& e : parsed["entry"])
    out[static_cast<uint32_t>(std::stoul(e["sequence"].asString()))] = std::stoull(e["syncTime"].asString());
  return out;
}

// The storages fed with fMP4 by two fmp4push with one origin from one encoder: through the
// kill of A, E2's restart and A's return, both edges tell the same about every segment of
// the video and the audio playlist, numbered by the grid, and A, back, holds what was made
// while it was away as B holds it.
TEST(TwoFmp4Edges, EveryEdgeTellsEveryPlayerTheSameAboutEverySegmentOfVideoAndAudio) {
  if (!Road::programsBuilt() || programPath("fmp4push").empty()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg", "curl", "openssl"}), "");
  TempDir dirPlayer{"vexa-player"};
  TwoFmp4Storages two;
  ASSERT_TRUE(two.start());
  // The numbers are the grid cells of the encoder's target duration (one second): a segment's
  // number is the second since 1970 it starts in, so the live window's newest is about now.
  const HttpAnswer first = curlRequest(dirPlayer, two.e1Port(), "GET", TwoFmp4Storages::kVideo);
  const Window window = parseWindow(first.body);
  ASSERT_TRUE(window.hasMediaSequence && !window.segments.empty()) << first.body;
  const auto now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_NEAR(static_cast<double>(window.segments.back().number), static_cast<double>(now), 30) << first.body;
  AlternatingPlayer player(dirPlayer, {two.e1Port(), two.e2Port()}, {TwoFmp4Storages::kVideo, TwoFmp4Storages::kAudio});
  player.start();
  auto phase = [&](Phase p, std::chrono::seconds lasting) {
    player.setPhase(p);
    std::this_thread::sleep_for(lasting);  // the scenario's time passing, no readiness
  };
  phase(Steady, 10s);
  const auto killedSecond = static_cast<uint32_t>(std::time(nullptr));
  killAWhileE2Restarts(two, player);
  if (HasFatalFailure()) return;
  const auto backSecond = static_cast<uint32_t>(std::time(nullptr));
  phase(VaultABack, 10s);
  phase(After, 10s);
  player.stop();
  player.finishSamples(30s);

  // A got what its fmp4push kept while it was away, and both storages hold every segment of
  // the outage under one number and one time (a fragment A had taken in but not filed when
  // it was killed may be missing: the first seconds after the kill are left out).
  for (int track : {1, 2}) {
    SCOPED_TRACE("track " + std::to_string(track));
    const auto a = storedFragments(dirPlayer, two.roadA.vaultHttp, track, killedSecond - 10);
    std::string answerB;
    const auto b = storedFragments(dirPlayer, two.roadB.vaultHttp, track, killedSecond - 10, &answerB);
    int compared = 0;
    for (const auto& [number, start] : b) {
      if (number < killedSecond + 3 || number > backSecond + 5) continue;
      ++compared;
      const auto inA = a.find(number);
      if (inA == a.end()) {
        ADD_FAILURE() << "A does not hold segment " << number << " (B holds it at " << start << ")";
      } else {
        EXPECT_EQ(inA->second, start) << "segment " << number;
      }
    }
    EXPECT_GE(compared, 20) << b.size() << " fragments in B, " << a.size() << " in A; B answered " << answerB;
  }

  std::cout << player.summary();
  for (int edge = 0; edge < 2; ++edge) {
    EXPECT_GE(player.answered(edge, Steady), 3) << player.summary();
    EXPECT_GE(player.answered(edge, E2Restarted), 3) << player.summary();
    EXPECT_GE(player.answered(edge, After), 3) << player.summary();
  }
  for (Phase p : {Steady, E2Restarted, After}) EXPECT_GE(player.sampled(p), 1) << player.summary();
  std::string shown;
  for (size_t i = 0; i < std::min<size_t>(6, player.faults().size()); ++i) shown += player.faults()[i] + "\n";
  EXPECT_TRUE(player.faults().empty()) << player.faults().size() << " faults, the first ones:\n"
                                       << shown << player.summary();
  // Both pushers stayed up: A's queued through the kill.
  EXPECT_TRUE(two.pusherA->running() && two.pusherB->running()) << two.logs();
  if (HasFailure()) std::cout << two.logs();
}

// The same fMP4 storages: A's pusher stops for 16 s (A still answers, its window no longer
// moves) until the edges follow B, E2 restarts in the middle of it, and the pusher goes on.
// Every segment of the video playlist has, in every answer of either edge, one media
// sequence and one discontinuity number, the count never moves (B holds the media on from
// A's: the switch is no discontinuity, whatever init data each storage's pusher filed), and
// no answer lists gap entries. Each phase lasts its time and then until both edges have
// answered in it a few times, however slowly a loaded machine lets the poller ask.
TEST(TwoFmp4Edges, OneDiscontinuityCountOnBothEdgesThroughAFeedStall) {
  if (!Road::programsBuilt() || programPath("fmp4push").empty()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg", "curl"}), "");
  using namespace std::chrono_literals;
  TempDir dirPoller{"vexa-poller"};
  TwoFmp4Storages two;
  ASSERT_TRUE(two.start());
  SegmentCounts counts;
  std::atomic<bool> polling{true};
  const char* const phases[] = {"steady", "A's pusher stopped", "E2 restarted", "A's pusher on again"};
  std::atomic<size_t> phase{0};
  std::mutex answeredMutex;
  std::array<std::array<size_t, 2>, std::size(phases)> answered{};  // phase, edge -> answers
  const auto started = Clock::now();
  std::thread poller([&] {
    while (polling) {
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      for (int e = 0; e < 2; ++e) {
        const size_t now = phase.load();
        const HttpAnswer answer =
            curlRequest(dirPoller, e == 0 ? two.e1Port() : two.e2Port(), "GET", TwoFmp4Storages::kVideo, "", {"-m", "5"});
        if (answer.status != 200) continue;
        counts.add("E" + std::to_string(e + 1) + " at " + std::to_string(at) + " ms (" + phases[now] + ")", answer.body);
        std::lock_guard<std::mutex> lock(answeredMutex);
        ++answered[now][e];
      }
      std::this_thread::sleep_for(250ms);
    }
  });
  // The phase's time passing (the scenario, no readiness), then both edges' answers in it.
  constexpr size_t kAnswersInEachPhase = 3;
  std::string uncovered;
  const auto lasting = [&](std::chrono::seconds time) {
    std::this_thread::sleep_for(time);
    const bool covered = waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(answeredMutex);
          return answered[phase][0] >= kAnswersInEachPhase && answered[phase][1] >= kAnswersInEachPhase;
        },
        60s);
    std::lock_guard<std::mutex> lock(answeredMutex);
    if (!covered) {
      uncovered += std::string(phases[phase]) + ": E1 answered " + std::to_string(answered[phase][0]) + ", E2 " +
                   std::to_string(answered[phase][1]) + " times in a minute past its time\n";
    }
  };
  lasting(6s);
  phase = 1;
  two.pusherA->signal(SIGSTOP);
  lasting(10s);
  phase = 2;
  const bool restarted = two.restartE2();
  lasting(6s);
  phase = 3;
  two.pusherA->signal(SIGCONT);
  lasting(12s);
  polling = false;
  poller.join();
  ASSERT_TRUE(restarted) << two.logs();

  EXPECT_EQ(counts.faults(), "") << two.logs();
  EXPECT_EQ(uncovered, "") << two.logs();
  EXPECT_EQ(counts.countMoved("E1"), 0u);
  EXPECT_EQ(counts.countMoved("E2"), 0u);
  EXPECT_NE(two.roadA.edgeLog().find("has no new media for resource live"), std::string::npos) << two.logs();
}

}  // namespace
