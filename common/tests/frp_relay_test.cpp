/*
 * Runs relay::FrpRelay with a Python script as its client and checks the configuration file, the
 * arguments and descriptors the client gets, the pieces its output arrives in, and the removal of
 * process and file. useStub installs the script, make starts a relay that logs into an Output, and
 * info waits for the script's report and parses it. The log function keeps a pointer to its
 * Output, so each test declares the Output before the relay and the relay goes first. The client
 * program is a static setting, which TearDown puts back for the next test.
 */
#include "common/relay/frp_relay.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <json/reader.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the relay hands to its log function.
class Output {
 public:
  relay::LogFunction function() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      pieces.push_back(text);
      cv.notify_all();
    };
  }
  // Waits (up to a generous bound) until the joined output contains the text.
  bool waitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex);
    // Searches the joined text, because the wanted text may be split over two pieces. The result
    // is false when the time runs out.
    return cv.wait_for(lock, 30s, [&] { return joinedLocked().find(text) != std::string::npos; });
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy, so a test can walk through it while the relay may still be adding pieces.
    return pieces;
  }
  std::string joined() {
    std::lock_guard<std::mutex> lock(mutex);
    return joinedLocked();
  }

 private:
  // The caller must hold the mutex; it is not recursive, so locking it again here would hang.
  std::string joinedLocked() {
    std::string text;
    for (const auto& piece : pieces) text += piece;
    return text;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> pieces;
};

// A stand-in for the frp client: reports its arguments, its descriptors, the mode of
// the configuration file and the file as tomllib reads it, prints a long line, then
// sleeps or exits.
const char* kStub = R"(#!/usr/bin/env python3
import json, os, sys, time, tomllib
marker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ran")
open(marker, "w").close()
path = sys.argv[2]
fds = sorted(int(fd) for fd in os.listdir("/proc/self/fd"))
with open(path, "rb") as f:
    toml = tomllib.load(f)
info = {"argv": sys.argv[1:], "pid": os.getpid(), "mode": os.stat(path).st_mode & 0o777,
        "fds": fds, "toml": toml, "text": open(path).read()}
sys.stdout.write("INFO " + json.dumps(info) + "\n")
sys.stdout.write("L" * 1200 + "\n")
sys.stdout.write("END\n")
sys.stdout.flush()
if MODE == "sleep":
    time.sleep(3600)
)";

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    // The process id keeps test processes running side by side apart, as the host is part of the
    // file name in /tmp that leftoverFiles looks for.
    host = "relay-" + std::to_string(::getpid()) + ".example.net";
  }
  void TearDown() override {
    relay::FrpRelay::setClientProgram(relay::FrpRelay::kDefaultClientProgram);
  }

  void useStub(const std::string& mode) {
    // The mode goes in as a quoted Python string: the last test of the script becomes if "sleep"
    // == "sleep". The match is case-sensitive, so the "mode" key of the report is left alone.
    std::string text = std::regex_replace(kStub, std::regex("MODE"), "\"" + mode + "\"");
    fs::path stub = dir / "frpc_stub";
    // The temporary stream is closed at the end of this statement; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(stub) << text;
    fs::permissions(stub, fs::perms::owner_all);
    relay::FrpRelay::setClientProgram(stub.string());
  }

  std::unique_ptr<relay::FrpRelay> make(Output& output, const std::string& text) {
    // The same text is passed three times, and the expected configuration shows it three times: as
    // server address, proxy name and custom domain.
    return std::make_unique<relay::FrpRelay>(text, 7000, text, "relay", text, "127.0.0.1", 8080, output.function());
  }

  // The stub's report, parsed.
  Json::Value info(Output& output) {
    // The script writes END after its report, so the report line is complete once END is here.
    EXPECT_TRUE(output.waitFor("END\n"));
    std::string joined = output.joined();
    size_t start = joined.find("INFO ");
    size_t end = joined.find('\n', start);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    // Skips the five characters of "INFO " and leaves out the line end, so only the JSON is
    // parsed.
    std::istringstream in(joined.substr(start + 5, end - start - 5));
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
  }

  std::vector<fs::path> leftoverFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      if (entry.path().filename().string().rfind("frp_relay_" + host + "_", 0) == 0) files.push_back(entry.path());
    }
    return files;
  }

  ::testsupport::TempDir scratch;
  fs::path dir;
  std::string host;
};

TEST_F(Relay, WritesTheConfigurationAndRunsTheClientWithIt) {
  useStub("sleep");
  // A descriptor the service holds open without close-on-exec must not reach the client.
  int devNull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  // dup2 makes a copy without close-on-exec, at a fixed number that can be looked for in the
  // script's list.
  ASSERT_EQ(::dup2(devNull, 57), 57);

  Output output;
  auto relay = make(output, host);
  Json::Value report = info(output);
  ::close(57);
  ::close(devNull);

  // The report leaves out the script's own name, so index 0 is the option and index 1 the file.
  std::string path = report["argv"][1].asString();
  EXPECT_EQ(report["argv"].size(), 2u);
  EXPECT_EQ(report["argv"][0].asString(), "-c");
  // The dots of the host are escaped to match only themselves; six random characters follow the
  // host.
  EXPECT_TRUE(std::regex_match(path, std::regex("/tmp/frp_relay_" + std::regex_replace(host, std::regex("\\."), "\\.") +
                                                "_[A-Za-z0-9]{6}\\.toml")))
      << path;
  EXPECT_EQ(report["mode"].asInt(), 0600);
  for (const auto& fd : report["fds"]) EXPECT_NE(fd.asInt(), 57);

  EXPECT_EQ(report["text"].asString(),
            "serverAddr = \"" + host + "\"\n"
            "serverPort = 7000\n"
            "loginFailExit = true\n"
            "log.disablePrintColor = true\n"
            "\n"
            "[[proxies]]\n"
            "name = \"" + host + "\"\n"
            "type = \"http\"\n"
            "localIP = \"127.0.0.1\"\n"
            "localPort = 8080\n"
            "customDomains = [\"" + host + "\"]\n");
  // The same file as a TOML parser sees it: the dotted key log.disablePrintColor becomes a member
  // of a table "log".
  const Json::Value& toml = report["toml"];
  EXPECT_EQ(toml["serverAddr"].asString(), host);
  EXPECT_EQ(toml["serverPort"].asInt(), 7000);
  EXPECT_TRUE(toml["loginFailExit"].asBool());
  EXPECT_TRUE(toml["log"]["disablePrintColor"].asBool());
  ASSERT_EQ(toml["proxies"].size(), 1u);
  const Json::Value& proxy = toml["proxies"][0];
  EXPECT_EQ(proxy["name"].asString(), host);
  EXPECT_EQ(proxy["type"].asString(), "http");
  EXPECT_EQ(proxy["localIP"].asString(), "127.0.0.1");
  EXPECT_EQ(proxy["localPort"].asInt(), 8080);
  ASSERT_EQ(proxy["customDomains"].size(), 1u);
  EXPECT_EQ(proxy["customDomains"][0].asString(), host);

  // Output arrives in pieces that end at a line end or after 511 bytes.
  auto pieces = output.all();
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces[0], "Starting relay for " + host);
  std::vector<size_t> longLine;
  // Starts at 1 because piece 0 is the relay's own message, which has no line end.
  for (size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].size(), 511u);
    if (pieces[i].back() != '\n') {
      EXPECT_EQ(pieces[i].size(), 511u);
    }
    if (pieces[i][0] == 'L') longLine.push_back(pieces[i].size());
  }
  // The line is 1200 letters and a line end, 1201 bytes: 511 + 511 + 179.
  EXPECT_EQ(longLine, (std::vector<size_t>{511, 511, 179}));
  EXPECT_EQ(pieces.back(), "END\n");

  // Stopping kills the client, waits for it and removes the file.
  ASSERT_TRUE(fs::exists(path));
  pid_t client = report["pid"].asInt();
  relay.reset();
  EXPECT_FALSE(fs::exists(path));
  // Signal 0 only asks whether the process exists. A killed child that nobody waited for would
  // still be found, so ESRCH shows that it was also reaped.
  EXPECT_EQ(::kill(client, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Relay, ClientThatEndsByItselfIsWaitedForAndItsFileRemoved) {
  useStub("exit");
  Output output;
  auto relay = make(output, host);
  std::string path = info(output)["argv"][1].asString();
  // The file goes some time after END has arrived, so this polls for up to 3000 times 10 ms, about
  // 30 seconds.
  for (int i = 0; i < 3000 && fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(path));
  relay.reset();  // no client left to signal
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(Relay, MissingClientIsReportedAndLeavesNoFile) {
  relay::FrpRelay::setClientProgram((dir / "no-such-client").string());
  Output output;
  auto relay = make(output, host);
  ASSERT_TRUE(output.waitFor("Failed to execute command: "));
  auto pieces = output.all();
  // Exactly two pieces: the starting message and the failure.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(std::regex_match(pieces[1], std::regex("Failed to execute command: " + (dir / "no-such-client").string() +
                                                     " -c /tmp/frp_relay_.*\\.toml")))
      << pieces[1];
  relay.reset();
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(Relay, TextThatIsNotAHostNameStartsNothing) {
  useStub("sleep");
  // Covers blanks, quotes, TOML injected through a line end, path separators, shell characters,
  // bytes above 127 and a length of 254, one more than the 253 accepted below. The last entry
  // gives its length, since a plain literal would end at the zero byte.
  const std::vector<std::string> bad = {
      "bad host",     "a\"b",          "x\"\n[[proxies]]\nname = \"y", "../../etc/cron.d/x",
      "a/b",          "host;reboot",   std::string(254, 'a'),          "h\xc3\xa9te",
      std::string("a\0b", 3),
  };
  for (const auto& text : bad) {
    Output output;
    auto relay = make(output, text);
    EXPECT_FALSE(relay->started()) << text;
    relay.reset();
    EXPECT_TRUE(output.all().empty()) << text;
    EXPECT_EQ(relay::startRelay(text, 8080, output.function()), nullptr);
  }
  // Creating "ran" is the first thing the script does, so its absence shows that no client was run
  // for any of the texts.
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_TRUE(relay::isValidRelayHost(std::string(253, 'a')));
}

TEST_F(Relay, StartRelayTrimsTheTextAndIgnoresABlankOne) {
  useStub("sleep");
  Output blank;
  EXPECT_EQ(relay::startRelay(" \t\n", 8080, blank.function()), nullptr);
  EXPECT_TRUE(blank.all().empty());

  Output output;
  auto relay = relay::startRelay("  " + host + "\n", 8081, output.function());
  ASSERT_NE(relay, nullptr);
  Json::Value report = info(output);
  EXPECT_EQ(report["toml"]["serverAddr"].asString(), host);
  EXPECT_EQ(report["toml"]["proxies"][0]["localPort"].asInt(), 8081);
  EXPECT_EQ(output.all()[0], "Starting relay for " + host);
}

TEST_F(Relay, ImmediateStopsNeverHangOrLeaveFiles) {
  useStub("sleep");
  for (int i = 0; i < 50; ++i) {
    Output output;
    auto relay = make(output, host);
    // Even rounds stop the relay at once and odd ones after 0 to 6 ms (round 7 waits 0, round 9
    // waits 2), so the stop meets the start at different points.
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
  }
  EXPECT_TRUE(leftoverFiles().empty());
}

}  // namespace
