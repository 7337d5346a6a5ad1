// The command line of the three services and of fmp4push as an operator meets it, and the names
// the running programs show to ps, top and pgrep.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

// A command line a program refuses, and the reason it gives on standard error.
struct Refused {
  // Appended after the program's path; an empty list runs the program with no arguments at all, as
  // in fmp4push's row that expects '--storage' to be required.
  std::vector<std::string> args;
  // Stored without its line end: the test adds "\n" before searching, so this text must run to the
  // end of the printed line.
  std::string reason;
};

struct Program {
  const char* name;
  // Compared with the whole output, line end included, so a version change in a program has to be
  // made here too.
  const char* versionLine;
  // Help output must begin with this text, while a refused command line may print it after the
  // reason. It can be just the start of a line, as for fmp4push, whose entry has no line end.
  const char* usageLine;  // the first line of the usage
  std::vector<const char*> options;  // options the usage names
  std::vector<Refused> refused;
};

// `shown` is the id as fmp4push prints it, which can differ from the id passed: the row that
// passes a real newline in "cam\n1" expects the four characters \x0a in its place. The row of 31
// letters is one over the limit named in the message.
std::string badResource(const std::string& shown) {
  return "fmp4push: the argument ('" + shown +
         "') for option '--resource' is invalid: a resource id is one name of at most 30 letters, digits, '.', '_' "
         "and '-', not starting with '.'";
}

// The services share their parser; fmp4push, installed beside them, answers the same way.
const std::string kParser = "makeOption : 32[ERROR]: ";
// The rows copy `kParser` while this array is being initialised, so that string has to stay
// defined above it in this file.
const Program kPrograms[] = {
    {"feedtap", "Feedtap version: 1.3.10\n", "Usage: feedtap -c <config file>\n", {"--config", "--version", "--help"},
     {{{"--bogus"}, kParser + "unrecognised option '--bogus'"},
      {{"-c"}, kParser + "the required argument for option '--config' is missing"},
      {{"config.json"}, kParser + "too many positional options have been specified on the command line"}}},
    {"chunkvault", "Chunkvault version: 1.3.10\n", "Usage: chunkvault -c <config file>\n",
     {"--config", "--version", "--help"},
     {{{"--bogus"}, kParser + "unrecognised option '--bogus'"},
      {{"-c"}, kParser + "the required argument for option '--config' is missing"},
      {{"config.json"}, kParser + "too many positional options have been specified on the command line"}}},
    {"edgecast", "Edgecast version: 1.3.10\n", "Usage: edgecast -c <config file>\n", {"--config", "--version", "--help"},
     {{{"--bogus"}, kParser + "unrecognised option '--bogus'"},
      {{"-c"}, kParser + "the required argument for option '--config' is missing"},
      {{"config.json"}, kParser + "too many positional options have been specified on the command line"}}},
    {"fmp4push", "Fmp4push version: 1.3.10\n", "Usage: fmp4push --storage HOST:PORT --resource ID --track ID=PLAYLIST",
     {"--storage", "--resource", "--track", "--subtitles", "--origin", "--state", "--version",
      "--help"},
     {{{"--bogus"}, "fmp4push: unrecognised option '--bogus'"},
      {{"--resource", "cam1", "--storage"}, "fmp4push: the required argument for option '--storage' is missing"},
      {{"playlist.m3u8"}, "fmp4push: stray argument 'playlist.m3u8'"},
      {{}, "fmp4push: the option '--storage' is required"},
      {{"--storage", "127.0.0.1:7000", "--resource", "cam1"}, "fmp4push: the option '--track' is required"},
      {{"--storage", "127.0.0.1", "--resource", "cam1", "--track", "1=v.m3u8"},
       "fmp4push: the argument ('127.0.0.1') for option '--storage' is invalid"},
      // A resource id the storages would refuse for every fragment (it becomes a directory
      // name there) is refused before anything is pushed.
      {{"--storage", "127.0.0.1:7000", "--resource", "cam 2", "--track", "1=v.m3u8"}, badResource("cam 2")},
      {{"--storage", "127.0.0.1:7000", "--resource", "..", "--track", "1=v.m3u8"}, badResource("..")},
      {{"--storage", "127.0.0.1:7000", "--resource", "a/b", "--track", "1=v.m3u8"}, badResource("a/b")},
      {{"--storage", "127.0.0.1:7000", "--resource", ".cam", "--track", "1=v.m3u8"}, badResource(".cam")},
      {{"--storage", "127.0.0.1:7000", "--resource", "", "--track", "1=v.m3u8"}, badResource("")},
      {{"--storage", "127.0.0.1:7000", "--resource", "cam\n1", "--track", "1=v.m3u8"}, badResource("cam\\x0a1")},
      {{"--storage", "127.0.0.1:7000", "--resource", std::string(31, 'c'), "--track", "1=v.m3u8"},
       badResource(std::string(31, 'c'))}}},
};

// Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value. The caller
// therefore has to test for an empty path itself before running anything.
std::string pathOf(const Program& program) {
  const std::string path = programPath(program.name);
  EXPECT_FALSE(path.empty()) << program.name << " is not built";
  return path;
}

// --version and --help need no configuration, write to standard output alone and exit 0; a
// refused command line exits 2 with the reason and the usage on standard error.
TEST(CommandLine, VersionHelpAndRefusedOptionsOfEveryProgram) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.name);
    const std::string path = pathOf(program);
    // The failure is already recorded by `pathOf`; skipping here lets the remaining programs still
    // be tested.
    if (path.empty()) continue;

    for (const char* flag : {"--version", "-v"}) {
      // Each flag is run twice, once capturing standard output and once both streams. If both
      // captures equal the same text, nothing was written to standard error.
      const ToolResult onStdout = runTool({path, flag}, {.limit = 20s});
      const ToolResult all = runTool({path, flag}, {.limit = 20s, .withStderr = true});
      EXPECT_EQ(onStdout.exitCode, 0) << flag << "\n" << all.out;
      EXPECT_EQ(onStdout.out, program.versionLine) << flag;
      EXPECT_EQ(all.out, program.versionLine) << flag << ": nothing on standard error";
    }

    for (const char* flag : {"--help", "-h"}) {
      const ToolResult help = runTool({path, flag}, {.limit = 20s});  // standard output alone
      const ToolResult all = runTool({path, flag}, {.limit = 20s, .withStderr = true});
      EXPECT_EQ(help.exitCode, 0) << flag << "\n" << help.out;
      // Searching backwards from position 0 can match only at position 0, so this asks that the
      // help starts with the usage line, not merely contains it.
      EXPECT_EQ(help.out.rfind(program.usageLine, 0), 0u) << flag << "\n" << help.out;
      EXPECT_EQ(all.out, help.out) << flag << ": nothing on standard error";
      for (const char* option : program.options)
        EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
    }

    for (const auto& r : program.refused) {
      SCOPED_TRACE(r.reason);
      // The path goes first and the row's arguments follow in their order, since a row such as
      // "--resource cam1 --storage" depends on which option comes last.
      std::vector<std::string> argv{path};
      argv.insert(argv.end(), r.args.begin(), r.args.end());
      const ToolResult onStdout = runTool(argv, {.limit = 20s});
      const ToolResult all = runTool(argv, {.limit = 20s, .withStderr = true});
      EXPECT_EQ(all.exitCode, 2) << all.out;
      // The added line end rejects a longer message: a reason ending in "is invalid" would not
      // match if the program went on with ": ..." on that line.
      EXPECT_NE(all.out.find(r.reason + "\n"), std::string::npos) << all.out;
      EXPECT_NE(all.out.find(program.usageLine), std::string::npos) << all.out;
      // Looks for the bare word "Usage:" rather than this program's own usage line, so a
      // differently worded usage on standard output fails as well.
      EXPECT_EQ(onStdout.out.find("Usage:"), std::string::npos) << "the usage of a refused line goes to standard error";
      EXPECT_EQ(onStdout.out.find(r.reason), std::string::npos) << "so does its reason";
    }
  }
}

// The name of every thread of a running process, from /proc.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  // With an error code passed in, a process that is already gone gives an empty list here instead
  // of an exception.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = readFile((task.path() / "comm").string());
    // The kernel ends `comm` with a newline, which would make every comparison with a plain name
    // fail.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// The `comm` directly under the process id is the main thread's name. Linux keeps at most 15
// characters of it, so a longer program name would come back cut.
std::string commOf(pid_t pid) {
  std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The main thread keeps the program's name (so `pgrep -x chunkvault` finds the service);
// the other threads keep theirs.
TEST(ProcessNames, MainThreadKeepsTheProgramsNameWhileItRuns) {
  ASSERT_EQ(missingTools({"curl"}), "");
  // Declared before `running`, so it is destroyed after the processes whose configurations, logs
  // and store lie in it.
  TempDir dir;
  fs::create_directories(dir.path() / "logs");
  fs::create_directories(dir.path() / "store");
  // Owns the processes, so all three run together until the end of the test. The paired name
  // serves both as the expected thread name and as the pgrep pattern.
  std::vector<std::pair<std::string, std::unique_ptr<Process>>> running;

  const std::string feedtap = programPath("feedtap");
  ASSERT_FALSE(feedtap.empty());
  // The port is 0 here, and the thread check below does not ask feedtap for an "http_srv" thread.
  writeFile(dir.file("feedtap.json"), R"({"http_port": 0, "resources": [], "nodes": []})");
  auto ingest = std::make_unique<Process>(std::vector<std::string>{feedtap, "-c", dir.file("feedtap.json")},
                                          dir.file("feedtap.log"));
  ASSERT_TRUE(ingest->waitForLog("Feedtap started.", 20s)) << ingest->log();
  // The move leaves `ingest` null, so its log has to be checked before this line.
  running.emplace_back("feedtap", std::move(ingest));

  const std::string chunkvault = programPath("chunkvault");
  ASSERT_FALSE(chunkvault.empty());
  int vaultPort = 0;
  // Every call picks new ports and rewrites the file. `vaultPort` is captured by reference, so it
  // holds the port of the latest call, which edgecast's configuration then needs.
  auto writeVault = [&] {
    vaultPort = freeTcpPortPair();
    writeFile(dir.file("chunkvault.json"), R"({"http_port":)" + std::to_string(vaultPort) + R"(,"tcp_port":)" +
                                               std::to_string(freeTcpPort()) +
                                               R"(,"data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" +
                                               dir.file("store") + R"("}]})");
  };
  // Has to run before the start: until then the file does not exist and `vaultPort` is still 0.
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
  // The failure message joins the process output with edgecast's own log, which goes to a separate
  // folder.
  ASSERT_TRUE(edge->running()) << edge->log() << edgecastLog(dir);
  running.emplace_back("edgecast", std::move(edge));

  for (auto& [name, process] : running) {
    SCOPED_TRACE(name);
    EXPECT_EQ(commOf(process->pid()), name);
    // A service's threads name themselves once they run, which may be just after its start line.
    const auto named = [](const std::vector<std::string>& threads, const char* thread) {
      return std::find(threads.begin(), threads.end(), thread) != threads.end();
    };
    // Lives outside the polling lambda so that the last list read is still there for the checks
    // and their messages.
    std::vector<std::string> threads;
    // The result is ignored on purpose: after a timeout the expectations below fail and print the
    // threads that were seen.
    waitUntil(
        [&] {
          threads = threadNames(process->pid());
          return named(threads, "statistics") && (name == "feedtap" || named(threads, "http_srv"));
        },
        20s);
    EXPECT_NE(std::find(threads.begin(), threads.end(), "statistics"), threads.end()) << ::testing::PrintToString(threads);
    // The list includes the main thread, so this also catches a program that renames it to "main".
    EXPECT_EQ(std::find(threads.begin(), threads.end(), "main"), threads.end()) << ::testing::PrintToString(threads);
    if (name != "feedtap") {
      EXPECT_NE(std::find(threads.begin(), threads.end(), "http_srv"), threads.end())
          << ::testing::PrintToString(threads);
    }
  }
  // pgrep finds each service by its name.
  ASSERT_EQ(missingTools({"pgrep"}), "");
  for (auto& [name, process] : running) {
    // With -x the whole name must match. Other instances on the machine may be listed too, so the
    // test looks for this process's id among the lines; the line end keeps 123 from matching 1234.
    const ToolResult found = runTool({"pgrep", "-x", name}, {.limit = 20s});
    EXPECT_NE(found.out.find(std::to_string(process->pid()) + "\n"), std::string::npos) << name << ": " << found.out;
  }
  for (auto& [name, process] : running) {
    // Each service is stopped and waited for before the next is signalled, in starting order, so
    // edgecast is still running when chunkvault ends. Each must turn SIGTERM into a normal exit
    // with code 0.
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20s), 0) << name << "\n" << process->log();
  }
}

}  // namespace
