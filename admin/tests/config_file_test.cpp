/*
 * Exercises admin::ConfigFile against a real file in a scratch directory: reading it back,
 * replacing it with posted text, refusing bad text and serialising concurrent posts. The fixture
 * writes a known old config before each test and can build a ConfigFile whose loader records its
 * calls, so tests can check the reply, the file on disk, and when the loader ran. Tests that need
 * a loader that throws, accepts everything or detects overlap pass their own.
 */
#include "admin/config_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, the same as an empty file, so absence has to
// be checked with fs::exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string header(const admin::Reply& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    path = dir / "service.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path) << "{\"old\":1}";
  }

  // Accepts texts that contain "ok", else gives a reason as a service's loader does; records
  // what it was asked to load and what the temporary file held meanwhile.
  admin::ConfigFile makeFile() {
    // The loader captures the fixture, so the returned object must not outlive the test.
    return admin::ConfigFile(path.string(), [this](const std::string& text, std::string& reason) {
      loaded.push_back(text);
      temporary.push_back(readFile(path.string() + ".tmp"));
      if (text.find("ok") != std::string::npos) return true;
      reason = "can`t read http port: \"http_port\" is \"8o\" in " + path.string();
      return false;
    });
  }

  ::testsupport::TempDir scratch;
  fs::path dir;
  fs::path path;
  std::vector<std::string> loaded;
  std::vector<std::string> temporary;
};

TEST_F(ConfigFileTest, GetAnswersTheFileWithoutCaching) {
  auto reply = makeFile().get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"old\":1}");
  EXPECT_EQ(header(reply, "Content-Type"), "application/json");
  EXPECT_EQ(header(reply, "Cache-Control"), "no-store");

  fs::remove(path);
  auto missing = makeFile().get();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Config not found\n");
  EXPECT_TRUE(missing.headers.empty());
}

TEST_F(ConfigFileTest, AcceptedTextReplacesTheFilePrivately) {
  int installed = 0;
  auto reply = makeFile().post("{\"ok\":2}", "::ffff:127.0.0.1", [&] { ++installed; });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":2}");
  EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(readFile(path), "{\"ok\":2}");
  // The loader checked the posted text while it stood in the temporary file, and installed
  // it only after that.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], "{\"ok\":2}");
  EXPECT_EQ(temporary[0], "{\"ok\":2}");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct RefusedCase {
  std::string body;
  int status;
  std::string text;
};

// A refusal says why after its status text, naming the configuration file, never the
// temporary one.
TEST_F(ConfigFileTest, RefusedTextsLeaveTheFileAndNoTemporary) {
  // Deep enough to overflow a recursive reader's stack: never handed to the loader.
  const std::string deep = "{\"ok\":" + std::string(100000, '[');
  const RefusedCase cases[] = {
      {"", 400, "Empty config\n"},
      {"{\"bad\":1}", 400,
       "Config syntax incorrect\ncan`t read http port: \"http_port\" is \"8o\" in " + path.string() + "\n"},
      {deep, 400, "Config syntax incorrect\nJSON nested deeper than 32 levels in " + path.string() + "\n"},
  };
  for (const auto& c : cases) {
    int installed = 0;
    auto reply = makeFile().post(c.body, "10.0.0.1", [&] { ++installed; });
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 20);
    EXPECT_EQ(reply.body, c.text);
    EXPECT_TRUE(reply.headers.empty());
    EXPECT_EQ(installed, 0);
    EXPECT_EQ(readFile(path), "{\"old\":1}");
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  }
  // The vector gathers calls over all the cases, as they share one fixture.
  EXPECT_EQ(loaded.size(), 1u);  // only the shallow bad text was loaded
}

TEST_F(ConfigFileTest, LoaderThatThrowsIsARefusalWithoutTemporary) {
  // The return type is spelled out because a body that only throws would be deduced as void.
  admin::ConfigFile file(path.string(), [](const std::string&, std::string&) -> bool {
    throw std::runtime_error("Exceeded stackLimit in readValue().");
  });
  int installed = 0;
  auto reply = file.post("{\"ok\":1}", "10.0.0.1", [&] { ++installed; });
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Config syntax incorrect\nExceeded stackLimit in readValue().\n");
  EXPECT_EQ(installed, 0);
  EXPECT_EQ(readFile(path), "{\"old\":1}");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(ConfigFileTest, UnwritableTemporaryIsAServerError) {
  // The parent directory doesn't exist, so creating the temporary file fails whatever the user's
  // permissions. The loader accepts everything and so can't be the cause of the error.
  admin::ConfigFile file((dir / "missing-dir" / "c.json").string(), [](const std::string&, std::string&) {
    return true;
  });
  auto reply = file.post("{\"ok\":1}", "10.0.0.1", {});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Can't open tmp file for new config.\n");
}

TEST_F(ConfigFileTest, ConcurrentPostsAreSerialised) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  admin::ConfigFile file(path.string(), [&](const std::string&, std::string&) {
    // fetch_add returns the count before adding: 0 for a lone caller, 1 if another is still in its
    // sleep, which marks an overlap.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inside.fetch_sub(1);
    return true;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto reply = file.post("{\"ok\":" + std::to_string(i) + "}", "10.0.0.1", {});
      EXPECT_EQ(reply.status, 200);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  // Any of the four posts may finish last, so only their common prefix is checked; rfind with
  // position 0 matches at the start or not at all.
  EXPECT_EQ(readFile(path).rfind("{\"ok\":", 0), 0u);
}

}  // namespace
