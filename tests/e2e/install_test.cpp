// `make install` as an operator runs it: cmake --install of this build under a prefix in a
// staging root (DESTDIR). The programs, the fMP4 pusher, the preview decoder and the example
// configurations land under the prefix, and the installed chunkvault and edgecast, started
// from there with the installed examples, serve a JPEG preview: edgecast finds its decoder
// without any path into the build tree.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <string>

#include <json/writer.h>

#include "tests/e2e/road.h"

namespace {

using namespace e2e;

const std::string kFixtures = VEXA_FIXTURES_DIR;

bool executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// An installed example with some keys replaced, written to `path`.
void writeFromExample(const fs::path& example, const std::string& path, const Json::Value& changes) {
  Json::Value config = parseJson(readFile(example.string()));
  ASSERT_TRUE(config.isObject()) << example;
  for (const auto& key : changes.getMemberNames()) config[key] = changes[key];
  writeFile(path, Json::writeString(Json::StreamWriterBuilder(), config));
}

TEST(Install, ProgramsLibraryAndExamplesLandUnderThePrefixAndTheInstalledEdgecastMakesPreviews) {
  ASSERT_TRUE(Road::programsBuilt() && fs::exists(std::string(VEXA_BINARY_DIR) + "/lib/libframegrab.so"))
      << "the programs and the preview decoder are not built";
  ASSERT_EQ(missingTools({"cmake", "curl", "ffprobe", "readelf"}), "");
  TempDir dir;
  const fs::path stage = dir.path() / "stage";
  const ToolResult installed = runTool({"env", "DESTDIR=" + stage.string(), "cmake", "--install", VEXA_BINARY_DIR,
                                        "--prefix", "/usr"},
                                       {.limit = 120s, .withStderr = true});
  ASSERT_TRUE(installed.ok()) << installed.out;

  const fs::path root = stage / "usr";
  for (const char* program : {"feedtap", "chunkvault", "edgecast", "fmp4push"})
    EXPECT_TRUE(executable(root / "bin" / program)) << program << "\n" << installed.out;
  // The installed pusher runs: without arguments it says what is missing and states its usage.
  const ToolResult pusherUsage = runTool({(root / "bin/fmp4push").string()}, {.limit = 20s, .withStderr = true});
  EXPECT_EQ(pusherUsage.exitCode, 2) << pusherUsage.out;
  EXPECT_EQ(pusherUsage.out.rfind("fmp4push: the option '--storage' is required\nUsage: fmp4push --storage HOST:PORT", 0),
            0u)
      << pusherUsage.out;
  const fs::path library = root / "lib/vexa/libframegrab.so";
  EXPECT_TRUE(fs::exists(library)) << installed.out;
  const fs::path examples = root / "share/vexa/examples";
  for (const char* example : {"feedtap.json", "chunkvault.json", "edgecast.json"})
    EXPECT_TRUE(parseJson(readFile((examples / example).string())).isObject()) << example << "\n" << installed.out;

  // The run path leads from the program to the library, relative to where the program is.
  const std::string dynamic = runTool({"readelf", "-d", (root / "bin/edgecast").string()}).out;
  EXPECT_NE(dynamic.find("[$ORIGIN/../lib/vexa]"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find(VEXA_BINARY_DIR), std::string::npos) << dynamic;
  if (HasFailure()) return;

  // The installed chunkvault and edgecast, each from its example with ports and places of
  // this test.
  fs::create_directories(dir.path() / "store");
  fs::create_directories(dir.path() / "logs");
  int vaultPort = 0, pushPort = 0, edgePort = 0;
  auto writeVault = [&] {
    vaultPort = freeTcpPortPair();
    pushPort = freeTcpPort();
    Json::Value changes;
    changes["http_port"] = vaultPort;
    changes["tcp_port"] = pushPort;
    changes["data_models"][0]["id"] = "disk";
    changes["data_models"][0]["type"] = "file";
    changes["data_models"][0]["path"] = dir.file("store");
    changes["data_models"][0]["fill_percent"] = 100;  // nothing deleted for the host's disk fill
    writeFromExample(examples / "chunkvault.json", dir.file("chunkvault.json"), changes);
  };
  writeVault();
  auto vault = startChunkvault(dir, (root / "bin/chunkvault").string(), vaultPort, writeVault);
  ASSERT_TRUE(vault->running()) << vault->log();

  // The H.264 fixture as track 1 of cam1, the resource of the examples.
  const uint64_t t0 = static_cast<uint64_t>(std::time(nullptr) - 60) * 10000;
  {
    PushSender pusher(pushPort);
    ASSERT_TRUE(pusher.connected());
    ASSERT_TRUE(pusher.push("cam1", 1, 0, t0, 0, readFile(kFixtures + "/h264_baseline/init.mp4")));
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(pusher.push("cam1", 1, i + 1, t0 + i * 10000, 10000,
                              readFile(kFixtures + "/h264_baseline/seg-" + std::to_string(i) + ".m4s")));
  }

  auto writeEdge = [&] {
    edgePort = freeTcpPort();
    Json::Value changes;
    changes["http_port"] = edgePort;
    changes["storages"][0] = "127.0.0.1:" + std::to_string(vaultPort);
    changes["log_folder"] = dir.file("logs");
    changes["storage_refresh_period"] = 1;
    writeFromExample(examples / "edgecast.json", dir.file("edgecast.json"), changes);
  };
  writeEdge();
  auto edge = startEdgecast(dir, (root / "bin/edgecast").string(), writeEdge);
  ASSERT_TRUE(edge->running()) << edge->log() << edgecastLog(dir);

  HttpAnswer preview;
  waitUntil([&] { return (preview = curlRequest(dir, edgePort, "GET", "/cam1/preview.jpg")).status == 200; }, 20s);
  ASSERT_EQ(preview.status, 200) << preview.body << edgecastLog(dir) << vault->log();
  const ToolResult probe =
      runTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", preview.bodyFile});
  EXPECT_EQ(probe.out, "mjpeg\n");
  EXPECT_EQ(edgecastLog(dir).find("Cannot open libframegrab"), std::string::npos) << edgecastLog(dir);
}

}  // namespace
