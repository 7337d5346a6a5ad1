// The example configurations of examples/ as an operator uses them: the README shows the same
// files, their ports run side by side on one host (chunkvault's notification port is its
// "http_port" + 1), and the three programs started from them, with every port moved by one
// offset and the data in a directory of the test, carry a live source to a player.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include <json/writer.h>

#include "tests/e2e/road.h"

namespace {

using namespace e2e;

const std::string kTree = VEXA_SOURCE_DIR;

Json::Value example(const std::string& name) { return parseJson(readFile(kTree + "/examples/" + name)); }

// The port of "host:port" or of "udp://host:port".
int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }
std::string withPort(const std::string& address, int port) {
  return address.substr(0, address.rfind(':') + 1) + std::to_string(port);
}

// The TCP ports the examples listen on, by what listens.
std::map<std::string, int> listeningPorts(const Json::Value& vault, const Json::Value& edge, const Json::Value& feed) {
  return {{"chunkvault http_port", vault["http_port"].asInt()},
          {"chunkvault notifications (http_port + 1)", vault["http_port"].asInt() + 1},
          {"chunkvault tcp_port", vault["tcp_port"].asInt()},
          {"edgecast http_port", edge["http_port"].asInt()},
          {"feedtap http_port", feed["http_port"].asInt()}};
}

TEST(Examples, TheReadmeShowsTheSameFilesAndTheirPortsRunSideBySide) {
  const std::string readme = readFile(kTree + "/README.md");
  for (const char* name : {"chunkvault.json", "edgecast.json", "feedtap.json"}) {
    SCOPED_TRACE(name);
    const Json::Value file = example(name);
    ASSERT_TRUE(file.isObject());
    // The README's block is the one right after the line that names the file.
    const size_t named = readme.find(std::string("`examples/") + name + "`):");
    ASSERT_NE(named, std::string::npos) << "the README names no example " << name;
    const size_t open = readme.find("```json\n", named);
    ASSERT_NE(open, std::string::npos);
    const size_t close = readme.find("```", open + 8);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(parseJson(readme.substr(open + 8, close - open - 8)), file);
  }

  const Json::Value vault = example("chunkvault.json"), edge = example("edgecast.json"), feed = example("feedtap.json");
  std::map<int, std::string> taken;
  for (const auto& [what, port] : listeningPorts(vault, edge, feed)) {
    const auto [at, inserted] = taken.emplace(port, what);
    EXPECT_TRUE(inserted) << what << " and " << at->second << " both take port " << port;
  }
  // They name each other: edgecast reads the chunkvault, feedtap pushes into it.
  EXPECT_EQ(portOf(edge["storages"][0].asString()), vault["http_port"].asInt());
  EXPECT_EQ(feed["nodes"][0]["port"].asInt(), vault["tcp_port"].asInt());

  // Neither a fresh machine nor the installation has the file data model's directory: the
  // README's steps create it before the example's first start.
  for (const auto& model : vault["data_models"]) {
    if (model["type"].asString() != "file") continue;
    const std::string create = "install -d -o \"$(id -un)\" -m 750 " + model["path"].asString() + "\n";
    const size_t created = readme.find(create);
    EXPECT_NE(created, std::string::npos) << "the README does not create " << model["path"].asString();
    EXPECT_LT(created, readme.find("chunkvault -c /usr/local/share/vexa/examples/chunkvault.json"));
  }
}

TEST(Examples, TheThreeProgramsRunTogetherFromTheExamplesAndCarryALiveSource) {
  ASSERT_TRUE(Road::programsBuilt()) << "the programs are not built";
  ASSERT_EQ(missingTools({"curl", "ffmpeg", "ffprobe"}), "");
  TempDir dir;
  fs::create_directories(dir.path() / "store");
  fs::create_directories(dir.path() / "logs");
  const Json::Value vaultExample = example("chunkvault.json"), edgeExample = example("edgecast.json"),
                    feedExample = example("feedtap.json");
  const int udpExample = portOf(feedExample["resources"][0]["url"].asString());

  // One offset for every port of the examples, where all of them are free now.
  std::mt19937 rng(std::random_device{}());
  auto pickOffset = [&] {
    int highest = udpExample;
    for (const auto& [what, port] : listeningPorts(vaultExample, edgeExample, feedExample))
      highest = std::max(highest, port);
    std::uniform_int_distribution<int> pick(10000, 65000 - highest);
    for (int i = 0; i < 200; ++i) {
      const int offset = pick(rng);
      bool free = udpPortFree(udpExample + offset);
      for (const auto& [what, port] : listeningPorts(vaultExample, edgeExample, feedExample))
        free = free && tcpPortFree(port + offset);
      if (free) return offset;
    }
    return 0;
  };

  int offset = 0;
  auto writeConfigs = [&] {
    offset = pickOffset();
    ASSERT_NE(offset, 0) << "no offset leaves every port of the examples free";
    Json::Value vault = vaultExample;
    vault["http_port"] = vault["http_port"].asInt() + offset;
    vault["tcp_port"] = vault["tcp_port"].asInt() + offset;
    for (auto& model : vault["data_models"])
      if (model["type"].asString() == "file") {
        model["path"] = dir.file("store");
        model["fill_percent"] = 100;  // nothing deleted for the host's disk fill
      }
    writeFile(dir.file("chunkvault.json"), Json::writeString(Json::StreamWriterBuilder(), vault));

    Json::Value edge = edgeExample;
    edge["http_port"] = edge["http_port"].asInt() + offset;
    for (auto& storage : edge["storages"]) storage = withPort(storage.asString(), portOf(storage.asString()) + offset);
    edge["log_folder"] = dir.file("logs");  // where its ready line is read
    writeFile(dir.file("edgecast.json"), Json::writeString(Json::StreamWriterBuilder(), edge));

    Json::Value feed = feedExample;
    feed["http_port"] = feed["http_port"].asInt() + offset;
    for (auto& node : feed["nodes"]) node["port"] = node["port"].asInt() + offset;
    for (auto& resource : feed["resources"])
      resource["url"] = withPort(resource["url"].asString(), portOf(resource["url"].asString()) + offset);
    writeFile(dir.file("feedtap.json"), Json::writeString(Json::StreamWriterBuilder(), feed));
  };

  // A port found free may be taken by another test before a program binds it: then the
  // whole set moves to a new offset, never one program alone.
  std::unique_ptr<Process> vault, edge, feed;
  const int vaultHttp = vaultExample["http_port"].asInt(), edgeHttp = edgeExample["http_port"].asInt();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    edge.reset();
    vault.reset();
    fs::remove(dir.file("logs/edgecast.log"));
    writeConfigs();
    if (HasFatalFailure()) return;
    const int vaultPort = vaultHttp + offset;
    vault = startChunkvault(dir, programPath("chunkvault"), vaultPort, [] {});
    if (logSaysPortTaken(vault->ownLog())) continue;
    ASSERT_TRUE(vault->running()) << vault->log();
    edge = startEdgecast(dir, programPath("edgecast"), [] {});
    if (logSaysPortTaken(edgecastLog(dir))) continue;
    break;
  }
  ASSERT_TRUE(vault && vault->running()) << vault->log();
  ASSERT_TRUE(edge && edge->running() && edgecastLog(dir).find("Listening on port") != std::string::npos)
      << edge->log() << edgecastLog(dir) << vault->log();
  feed = std::make_unique<Process>(std::vector<std::string>{programPath("feedtap"), "-c", dir.file("feedtap.json")},
                                   dir.file("feedtap.log"));
  ASSERT_TRUE(feed->started());
  // feedtap's admin port answers once it runs: it, too, found its port free beside the others.
  ASSERT_TRUE(waitUntil([&] { return curlRequest(dir, feedExample["http_port"].asInt() + offset, "GET", "/ping").status == 200; },
                        20s))
      << feed->log();

  const std::string id = feedExample["resources"][0]["id"].asString();
  const std::string source =
      "udp://127.0.0.1:" + std::to_string(udpExample + offset) + "?pkt_size=1316";
  Process encoder(liveStreamCommand({source}, 30), dir.file("encoder.log"));
  const int port = edgeHttp + offset;
  const std::string live = "/" + id + "/tracks-t0/index.m3u8";
  HttpAnswer playlist;
  ASSERT_TRUE(waitUntil(
      [&] {
        playlist = curlRequest(dir, port, "GET", live);
        return playlist.status == 200 && countOf(playlist.body, "#EXTINF:") >= 2;
      },
      40s))
      << playlist.status << playlist.body << "\n--- chunkvault\n" << vault->log() << "--- edgecast\n"
      << edgecastLog(dir) << "--- feedtap\n" << feed->log() << "--- encoder\n" << encoder.log();

  // A player takes the live playlist: what it decodes is the source's picture and sound.
  const ToolResult probe =
      runTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
               "http://127.0.0.1:" + std::to_string(port) + live},
              {.limit = 60s, .withStderr = true});
  EXPECT_TRUE(probe.ok()) << probe.out;
  EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;
  const ToolResult played = runTool({"ffmpeg", "-v", "error", "-nostdin", "-i",
                                     "http://127.0.0.1:" + std::to_string(port) + live, "-t", "2", "-f", "null", "-"},
                                    {.limit = 60s, .withStderr = true});
  EXPECT_TRUE(played.ok()) << played.out;
  EXPECT_EQ(played.out, "");
}

}  // namespace
