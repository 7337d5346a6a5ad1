// The command line of the three programs as an operator meets it, and the names the running
// programs show to ps, top and pgrep.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

struct Program {
  const char* name;
  const char* versionLine;
};

const Program kPrograms[] = {
    {"feedtap", "Feedtap version: 1.3.10\n"},
    {"chunkvault", "Chunkvault version: 1.3.10\n"},
    {"edgecast", "Edgecast version: 1.3.10\n"},
};

std::string pathOf(const Program& program) {
  const std::string path = programPath(program.name);
  EXPECT_FALSE(path.empty()) << program.name << " is not built";
  return path;
}

// --version and --help need no configuration and exit 0; a refused command line exits 2 with
// the parser's reason and the usage on standard error.
TEST(CommandLine, VersionHelpAndRefusedOptionsOfEveryProgram) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.name);
    const std::string path = pathOf(program);
    if (path.empty()) continue;
    const std::string usage = std::string("Usage: ") + program.name + " -c <config file>\n";

    for (const char* flag : {"--version", "-v"}) {
      const ToolResult version = runTool({path, flag}, {.limit = 20s, .withStderr = true});
      EXPECT_EQ(version.exitCode, 0) << flag << "\n" << version.out;
      EXPECT_EQ(version.out, program.versionLine) << flag;
    }

    for (const char* flag : {"--help", "-h"}) {
      const ToolResult help = runTool({path, flag}, {.limit = 20s});  // standard output alone
      EXPECT_EQ(help.exitCode, 0) << flag << "\n" << help.out;
      EXPECT_EQ(help.out.rfind(usage, 0), 0u) << flag << "\n" << help.out;
      for (const char* option : {"--config", "--version", "--help"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
    }

    struct Refused {
      std::vector<std::string> args;
      std::string reason;
    };
    const Refused refused[] = {
        {{"--bogus"}, "unrecognised option '--bogus'"},
        {{"-c"}, "the required argument for option '--config' is missing"},
        {{"config.json"}, "too many positional options"},
    };
    for (const auto& r : refused) {
      std::vector<std::string> argv{path};
      argv.insert(argv.end(), r.args.begin(), r.args.end());
      const ToolResult onStdout = runTool(argv, {.limit = 20s});
      const ToolResult all = runTool(argv, {.limit = 20s, .withStderr = true});
      EXPECT_EQ(all.exitCode, 2) << r.args[0] << "\n" << all.out;
      EXPECT_NE(all.out.find("makeOption : 32[ERROR]: " + r.reason), std::string::npos) << all.out;
      EXPECT_NE(all.out.find(usage), std::string::npos) << all.out;
      EXPECT_EQ(onStdout.out.find("Usage:"), std::string::npos) << "the usage of a refused line goes to standard error";
    }
  }
}

// The name of every thread of a running process, from /proc.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = readFile((task.path() / "comm").string());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

std::string commOf(pid_t pid) {
  std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The main thread keeps the program's name (so `pgrep -x chunkvault` finds the service);
// the other threads keep theirs.
TEST(ProcessNames, MainThreadKeepsTheProgramsNameWhileItRuns) {
  ASSERT_EQ(missingTools({"curl"}), "");
  TempDir dir;
  fs::create_directories(dir.path() / "logs");
  fs::create_directories(dir.path() / "store");
  std::vector<std::pair<std::string, std::unique_ptr<Process>>> running;

  const std::string feedtap = programPath("feedtap");
  ASSERT_FALSE(feedtap.empty());
  writeFile(dir.file("feedtap.json"), R"({"http_port": 0, "resources": [], "nodes": []})");
  auto ingest = std::make_unique<Process>(std::vector<std::string>{feedtap, "-c", dir.file("feedtap.json")},
                                          dir.file("feedtap.log"));
  ASSERT_TRUE(ingest->waitForLog("Feedtap started.", 20s)) << ingest->log();
  running.emplace_back("feedtap", std::move(ingest));

  const std::string chunkvault = programPath("chunkvault");
  ASSERT_FALSE(chunkvault.empty());
  int vaultPort = 0;
  auto writeVault = [&] {
    vaultPort = freeTcpPortPair();
    writeFile(dir.file("chunkvault.json"), R"({"http_port":)" + std::to_string(vaultPort) + R"(,"tcp_port":)" +
                                               std::to_string(freeTcpPort()) +
                                               R"(,"data_models":[{"id":"disk","type":"file","path":")" +
                                               dir.file("store") + R"("}]})");
  };
  writeVault();
  auto vault = startChunkvault(dir, chunkvault, vaultPort, writeVault);
  ASSERT_TRUE(vault->running()) << vault->log();
  running.emplace_back("chunkvault", std::move(vault));

  const std::string edgecast = programPath("edgecast");
  ASSERT_FALSE(edgecast.empty());
  auto writeEdge = [&] {
    writeFile(dir.file("edgecast.json"), R"({"storages": ["127.0.0.1:)" + std::to_string(vaultPort) +
                                             R"("], "http_port": )" + std::to_string(freeTcpPort()) +
                                             R"(, "log_folder": ")" + dir.file("logs") + R"("})");
  };
  writeEdge();
  auto edge = startEdgecast(dir, edgecast, writeEdge);
  ASSERT_TRUE(edge->running()) << edge->log() << edgecastLog(dir);
  running.emplace_back("edgecast", std::move(edge));

  for (auto& [name, process] : running) {
    SCOPED_TRACE(name);
    EXPECT_EQ(commOf(process->pid()), name);
    // A service's threads name themselves once they run, which may be just after its start line.
    const auto named = [](const std::vector<std::string>& threads, const char* thread) {
      return std::find(threads.begin(), threads.end(), thread) != threads.end();
    };
    std::vector<std::string> threads;
    waitUntil(
        [&] {
          threads = threadNames(process->pid());
          return named(threads, "statistics") && (name == "feedtap" || named(threads, "http_srv"));
        },
        20s);
    EXPECT_NE(std::find(threads.begin(), threads.end(), "statistics"), threads.end()) << ::testing::PrintToString(threads);
    EXPECT_EQ(std::find(threads.begin(), threads.end(), "main"), threads.end()) << ::testing::PrintToString(threads);
    if (name != "feedtap") {
      EXPECT_NE(std::find(threads.begin(), threads.end(), "http_srv"), threads.end())
          << ::testing::PrintToString(threads);
    }
  }
  // pgrep finds each service by its name.
  ASSERT_EQ(missingTools({"pgrep"}), "");
  for (auto& [name, process] : running) {
    const ToolResult found = runTool({"pgrep", "-x", name}, {.limit = 20s});
    EXPECT_NE(found.out.find(std::to_string(process->pid()) + "\n"), std::string::npos) << name << ": " << found.out;
  }
  for (auto& [name, process] : running) {
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20s), 0) << name << "\n" << process->log();
  }
}

}  // namespace
