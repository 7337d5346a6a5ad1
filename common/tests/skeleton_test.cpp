/*
 * Exercises the parts of a service skeleton: applying a reloaded configuration, a main loop driven
 * by flags, server threads that report failure through the same flags, and the handling of the
 * command line. Reloads work on a fake configuration whose files live in a static map, while a
 * Recorder notes which callbacks ran. The flags and the map are shared by the tests of the
 * process, so tests store the values they depend on before they act.
 */
#include "common/service/skeleton.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/signals.h"
#include "tests/support/log_capture.h"

namespace {

// A configuration record whose "files" are entries of a map: a missing path does not load.
struct FakeConfig {
  // The map is created at the first call and lives until the process ends, so an entry written by
  // one test is still there in the next.
  static std::map<std::string, std::string>& files() {
    static std::map<std::string, std::string> texts;
    return texts;
  }

  explicit FakeConfig(const std::string& path) : path(path) {}
  // A missing path returns before a field is written. Otherwise the text is cut at its first two
  // bars: "/logs|100|one" gives folder "/logs", rotation 100 and value "one". The middle part has
  // to start with a number, because stoul throws if it finds none.
  bool load() {
    auto it = files().find(path);
    if (it == files().end()) return false;
    // "folder|rotation|value"
    const auto a = it->second.find('|');
    const auto b = it->second.find('|', a + 1);
    folder = it->second.substr(0, a);
    rotation = static_cast<uint32_t>(std::stoul(it->second.substr(a + 1, b - a - 1)));
    value = it->second.substr(b + 1);
    text = it->second;
    return true;
  }
  // Compares the raw text and not the parsed fields; the path plays no part.
  bool isSame(const FakeConfig& other) const { return text == other.text; }

  std::string path;
  std::string text;
  std::string folder;
  uint32_t rotation = 0;
  std::string value;
};

struct Recorder {
  std::vector<service::LogTarget> logFiles;
  std::vector<std::string> applied;

  // Two of the callbacks capture this, so the Recorder must outlive the Reload it hands out.
  service::Reload<FakeConfig> reload() {
    service::Reload<FakeConfig> r;
    r.logTarget = [](const FakeConfig& c) { return service::LogTarget{c.folder, c.rotation}; };
    r.setLogFiles = [this](const service::LogTarget& t) { logFiles.push_back(t); };
    r.apply = [this](const FakeConfig& fresh) { applied.push_back(fresh.value); };
    return r;
  }
};

// Loads the record before the test changes the map entry, so the returned config holds the old
// text while "c.json" can be rewritten or erased beneath it.
FakeConfig running(const std::string& text) {
  FakeConfig::files()["c.json"] = text;
  FakeConfig config("c.json");
  EXPECT_TRUE(config.load());
  return config;
}

TEST(ServiceReload, AFileThatDoesNotLoadChangesNothing) {
  FakeConfig config = running("/logs|100|one");
  FakeConfig::files().erase("c.json");
  Recorder recorder;
  EXPECT_FALSE(recorder.reload().run(config));
  EXPECT_TRUE(recorder.logFiles.empty());
  EXPECT_TRUE(recorder.applied.empty());
  EXPECT_EQ(config.value, "one");
}

TEST(ServiceReload, AChangedFileIsAppliedAndBecomesTheRunningOne) {
  FakeConfig config = running("/logs|100|one");
  FakeConfig::files()["c.json"] = "/logs|100|two";
  Recorder recorder;
  EXPECT_TRUE(recorder.reload().run(config));
  EXPECT_EQ(recorder.applied, std::vector<std::string>{"two"});
  EXPECT_TRUE(recorder.logFiles.empty());  // same folder, rotation not 0
  EXPECT_EQ(config.value, "two");
}

TEST(ServiceReload, TheSameTextAppliesNothingButTheLogRuleStillRuns) {
  FakeConfig config = running("/logs|0|one");
  Recorder recorder;
  // run reports that the file loaded, not that something changed: it returns true for identical
  // text.
  EXPECT_TRUE(recorder.reload().run(config));
  EXPECT_TRUE(recorder.applied.empty());
  ASSERT_EQ(recorder.logFiles.size(), 1u);  // rotation 0: the files are set on every reload
  EXPECT_EQ(recorder.logFiles[0].folder, "/logs");
}

TEST(ServiceReload, LogFilesChangeOnlyWithTheFolderOrARotationOfZero) {
  struct Case {
    service::LogTarget running, fresh;
    bool changed;
  };
  // The zero that counts is the one in the fresh configuration: 100 to 0 sets the files again, 0
  // to 100 in the same folder doesn't.
  const Case cases[] = {
      {{"/a", 100}, {"/a", 100}, false},
      {{"/a", 100}, {"/a", 200}, false},  // a new size alone is not applied
      {{"/a", 100}, {"/b", 100}, true},
      {{"/a", 100}, {"", 100}, true},
      {{"/a", 100}, {"/a", 0}, true},
      {{"/a", 0}, {"/a", 100}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::logFilesChanged(c.running, c.fresh), c.changed)
        << c.running.folder << "/" << c.running.rotationSize << " -> " << c.fresh.folder << "/"
        << c.fresh.rotationSize;
  }
}

TEST(ServiceMainLoop, RunsOneReloadPerRequestAndReturnsOnStop) {
  stopRequested = 0;
  // Starts with one request pending. The first callback raises the flag again and returns false,
  // which doesn't end the loop; the second sets stopRequested. Two reloads with the flag at 0
  // afterwards show that it is cleared before the callback, as clearing it later would lose the
  // second request.
  reloadRequested = 1;
  int reloads = 0;
  service::runMainLoop([&] {
    ++reloads;
    if (reloads == 1) {
      reloadRequested = 1;  // a request that arrives during a reload gives one more
      return false;
    }
    stopRequested = 1;
    return true;
  });
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(reloadRequested.load(), 0);
}

TEST(ServiceServerThread, NamesItselfAndTurnsAFailureIntoAStopWithErrors) {
  stopRequested = 0;
  exitWithErrors = 0;
  std::string name;
  auto thread = service::startServerThread("http_srv", [&name] {
    // Linux thread names take at most 16 bytes with the terminating zero, so this buffer holds a
    // full name.
    char buffer[16] = {};
    ::prctl(PR_GET_NAME, buffer, 0, 0, 0);
    name = buffer;
    throw std::runtime_error("port taken");
  });
  // The join orders the thread's write to name before the read below, so a plain string is enough.
  thread.join();
  EXPECT_EQ(name, "http_srv");
  EXPECT_EQ(stopRequested.load(), 1);
  EXPECT_EQ(exitWithErrors.load(), 1);
  // finish turns the error flag into the exit code of the process: 1 here, 0 when the body
  // returned normally.
  EXPECT_EQ(service::finish(), 1);
}

TEST(ServiceServerThread, ABodyThatReturnsLeavesTheFlagsAlone) {
  stopRequested = 0;
  exitWithErrors = 0;
  bool ran = false;
  // The join on the returned thread makes sure the body has finished before ran, captured by
  // reference, is read.
  service::startServerThread("", [&ran] { ran = true; }).join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(stopRequested.load(), 0);
  EXPECT_EQ(service::finish(), 0);
}

}  // namespace

namespace {

// args is taken by value because argv needs writable characters. As in main, a null pointer ends
// argv and isn't counted in argc.
service::Start startWith(std::vector<std::string> args, std::ostringstream& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return service::startService(static_cast<int>(args.size()), argv.data(),
                               {"demo", "bad options", "Demo version: ", &out});
}

std::string threadName() {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

TEST(StartService, CommandLineOutcomes) {
  // The main thread keeps its name: monitoring finds the service by it.
  ::prctl(PR_SET_NAME, "demo-service", 0, 0, 0);
  std::ostringstream out;
  service::Start s = startWith({"demo", "-c", "/etc/demo.json"}, out);
  // An exit code of -1 means that the service should carry on; 0 and above are codes to leave
  // with.
  EXPECT_EQ(s.exitCode, -1);
  EXPECT_EQ(s.configPath, "/etc/demo.json");
  EXPECT_EQ(threadName(), "demo-service");

  // --version wins over a config path on the same command line. No arguments at all give 1, unlike
  // the 2 for wrong ones in the table below.
  s = startWith({"demo", "--version", "-c", "/etc/demo.json"}, out);
  EXPECT_EQ(s.exitCode, 0);
  EXPECT_EQ(out.str(), "Demo version: 1.3.10\n");
  EXPECT_EQ(startWith({"demo"}, out).exitCode, 1);

  struct Usage {
    std::vector<std::string> args;
    int exitCode;
    bool onStandardOutput;  // else on standard error
  };
  const Usage cases[] = {
      {{"demo", "--help"}, 0, true},
      {{"demo", "-h"}, 0, true},
      {{"demo", "--nonsense"}, 2, false},
      {{"demo", "stray.json"}, 2, false},
      {{"demo", "-c"}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    testsupport::LogCapture log;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(startWith(c.args, out).exitCode, c.exitCode);
    const std::string stdoutText = testing::internal::GetCapturedStdout();
    const std::string stderrText = testing::internal::GetCapturedStderr();
    // Usage that was asked for goes to standard output, usage printed because of a mistake to
    // standard error.
    const std::string& usage = c.onStandardOutput ? stdoutText : stderrText;
    EXPECT_NE(usage.find("Usage: demo -c <config file>\n"), std::string::npos) << usage;
    for (const char* option : {"--version", "--help", "--config"})
      EXPECT_NE(usage.find(option), std::string::npos) << option << "\n" << usage;
    if (c.onStandardOutput) {
      EXPECT_EQ(stderrText, "");
    } else {
      // rfind with position 0 can match at the start alone, so this is a prefix test.
      EXPECT_EQ(stderrText.rfind("makeOption : 32[ERROR]: ", 0), 0u) << stderrText;
      EXPECT_TRUE(log.contains("bad options")) << log.text();
    }
  }
}

}  // namespace
