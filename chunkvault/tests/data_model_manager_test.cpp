/*
 * Checks how a data model manager turns a list of configurations into models that are looked up by
 * id, and what survives when the list is replaced. Each test drives a local manager through one or
 * more configure calls, then inspects it through find, findExact, the captured log or the
 * collected statistics. Lookups that match no id fall back to the first model of the list, or to a
 * fake one when no entry was usable.
 */
#include "chunkvault/src/storage/data_model_manager.h"

#include <filesystem>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "chunkvault/src/storage/memory_data_model.h"
#include "chunkvault/tests/test_support.h"

namespace chunkvault {

using config::DataModelConfig;
using storage::DataModelManager;

namespace {

// The default limit of -1 means unbounded: a model already over a limit of 2 stops being over
// capacity once it is configured with -1.
DataModelConfig memory(const std::string& id, int64_t limit = -1) {
  DataModelConfig c;
  c.id = id;
  c.type = DataModelConfig::kMemory;
  c.limit = limit;
  return c;
}

// The directory at path must exist before configure runs, since a missing one makes the entry fail
// instead of being created.
DataModelConfig file(const std::string& id, const std::string& path) {
  DataModelConfig c;
  c.id = id;
  c.type = DataModelConfig::kFile;
  c.path = path;
  return c;
}

// The managers are locals of the test bodies, so they are destroyed before the statistics and the
// temporary directory they use.
class DataModelManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::FakeStatistics> stats = std::make_shared<testsupport::FakeStatistics>();
  testsupport::TempDir tmp;
};

}  // namespace

TEST_F(DataModelManagerTest, EmptyListGivesTheFakeDefault) {
  DataModelManager m(stats);
  EXPECT_EQ(m.find("x"), nullptr);  // before the first configure
  EXPECT_FALSE(m.configure({}));
  for (const char* name : {"", "anything"}) {
    auto model = m.find(name);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->type(), "fake");
    EXPECT_EQ(model->name(), "fake");
  }
  // The fallback can be found exactly under its own name, but another unknown name gives null
  // here, where find would answer with the fallback.
  EXPECT_EQ(m.findExact("fake"), m.find(""));
  EXPECT_EQ(m.findExact("anything"), nullptr);
  EXPECT_TRUE(stats->collect("data_models").empty());
  int visits = 0;
  m.forEach([&](const std::string&, const std::shared_ptr<storage::DataModel>&) { ++visits; });
  EXPECT_EQ(visits, 0);
}

TEST_F(DataModelManagerTest, BadEntriesAreSkipped) {
  DataModelManager m(stats);
  testsupport::LogCapture log;
  DataModelConfig odd = memory("odd");
  odd.type = 7;
  // Both entries fail for different reasons, and describeFailures joins them in list order.
  EXPECT_FALSE(m.configure({odd, file("gone", (tmp.path() / "missing").string())}));
  EXPECT_EQ(log.count("Unsupported data model type"), 1u);
  EXPECT_TRUE(log.contains("Failed to create data model: odd (unsupported type)"));
  const std::string missing = (tmp.path() / "missing").string();
  EXPECT_TRUE(log.contains("Failed to create data model: gone (directory " + missing + " does not exist)"));
  EXPECT_EQ(m.describeFailures(), "odd (unsupported type), gone (directory " + missing + " does not exist)");
  EXPECT_EQ(m.find("gone")->type(), "fake");
  // An empty list replaces the earlier failures with a message of its own.
  EXPECT_FALSE(m.configure({}));
  EXPECT_EQ(m.describeFailures(), "no data model is configured");
}

TEST_F(DataModelManagerTest, ReuseKeepsTheObjectAndChangesMakeANewOne) {
  DataModelManager m(stats);
  ASSERT_TRUE(m.configure({memory("a", 100), file("b", tmp.str())}));
  auto a = m.find("a");
  auto b = m.find("b");
  EXPECT_EQ(m.find(""), a);
  EXPECT_EQ(m.find("unknown"), a);
  // These two bytes are read back after the second configure, which shows that the content was
  // kept along with the pointer.
  ASSERT_GE(a->appendFragment("r", 1, 1, {1, 2}), 0);
  {
    testsupport::LogCapture log;
    ASSERT_TRUE(m.configure({memory("a", 100), file("b", tmp.str())}));
    EXPECT_TRUE(log.contains("Reusing data model: a"));
    EXPECT_TRUE(log.contains("Reusing data model: b"));
  }
  EXPECT_EQ(m.find("a"), a);
  EXPECT_EQ(m.find("b"), b);
  storage::Bytes out;
  EXPECT_TRUE(m.find("a")->readFragment("r", 1, 1, 0, 2, out));

  // Reordered, and "b" changed: "a" becomes the default, "b" is a new object.
  const std::string other = (tmp.path() / "other").string();
  std::filesystem::create_directories(other);
  ASSERT_TRUE(m.configure({memory("a", 100), file("b", other)}));
  EXPECT_EQ(m.find(""), a);
  // The local b still holds the old model, so its address can't be reused and the pointers are
  // sure to differ.
  EXPECT_NE(m.find("b"), b);
  EXPECT_EQ(m.find("b")->path(), other);
  // The dropped model lives on for whoever still holds it.
  EXPECT_EQ(b->path(), tmp.str());
}

TEST_F(DataModelManagerTest, AChangedMemoryModelKeepsItsContent) {
  DataModelManager m(stats);
  ASSERT_TRUE(m.configure({memory("a", 100)}));
  auto a = m.find("a");
  ASSERT_EQ(a->appendFragment("r", 1, 1, {1, 2, 3}), 0);
  // Three bytes are held against a limit of 2, so the model is over capacity, yet configure drops
  // nothing and all three stay readable.
  ASSERT_TRUE(m.configure({memory("a", 2)}));  // a lower limit, and later none at all
  EXPECT_EQ(m.find("a"), a);
  storage::Bytes out;
  EXPECT_TRUE(a->readFragment("r", 1, 1, 0, 3, out));
  EXPECT_EQ(std::dynamic_pointer_cast<storage::MemoryDataModel>(a)->limit(), 2);
  EXPECT_TRUE(a->isOverCapacity());
  ASSERT_TRUE(m.configure({memory("a", -1)}));
  EXPECT_EQ(m.find("a"), a);
  EXPECT_FALSE(a->isOverCapacity());
  // A memory model that becomes a file model is a new model.
  ASSERT_TRUE(m.configure({file("a", tmp.str())}));
  EXPECT_EQ(m.find("a")->type(), "file");
}

TEST_F(DataModelManagerTest, DuplicateIdsKeepTheLaterEntry) {
  DataModelManager m(stats);
  ASSERT_TRUE(m.configure({memory("a", 1), memory("a", 2)}));
  auto model = std::dynamic_pointer_cast<storage::MemoryDataModel>(m.find("a"));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->limit(), 2);
  EXPECT_EQ(m.find(""), model);
}

TEST_F(DataModelManagerTest, MissingDirectoryIsRetriedOnEveryConfigure) {
  DataModelManager m(stats);
  const auto dir = tmp.path() / "later";
  EXPECT_FALSE(m.configure({file("d", dir.string())}));
  std::filesystem::create_directory(dir);
  // The same entry succeeds once the directory exists, so an earlier failure is not remembered
  // against it.
  EXPECT_TRUE(m.configure({file("d", dir.string())}));
  EXPECT_EQ(m.find("d")->type(), "file");
  EXPECT_EQ(m.findExact("d"), m.find("d"));
}

TEST_F(DataModelManagerTest, StatisticsListEveryModelAndTheCollectorGoesWithTheManager) {
  {
    DataModelManager m(stats);
    ASSERT_TRUE(m.configure({memory("mem", 1000), file("disk", tmp.str())}));
    m.find("mem")->appendFragment("r", 1, 1, storage::Bytes(10, 0));
    auto tree = stats->collect("data_models");
    ASSERT_EQ(tree.size(), 2u);
    // Indexing by id keeps the checks independent of the order in which the models are listed.
    std::map<std::string, boost::property_tree::ptree> byId;
    for (auto& [key, item] : tree) {
      EXPECT_EQ(key, "");
      byId[item.get<std::string>("id")] = item;
    }
    EXPECT_EQ(byId["mem"].get<std::string>("type"), "memory");
    EXPECT_EQ(byId["mem"].get<std::string>("good"), "true");
    EXPECT_EQ(byId["mem"].get<std::string>("path"), "");
    EXPECT_EQ(byId["mem"].get<std::string>("capacity.total"), "1000");
    EXPECT_EQ(byId["mem"].get<std::string>("capacity.used"), "10");
    // Free is the limit less the bytes held: 1000 - 10 = 990.
    EXPECT_EQ(byId["mem"].get<std::string>("capacity.free"), "990");
    EXPECT_EQ(byId["disk"].get<std::string>("path"), tmp.str());
    // The total of a file model depends on the machine, so it is only required to be a number
    // above zero.
    EXPECT_GT(std::stoull(byId["disk"].get<std::string>("capacity.total")), 0u);
  }
  EXPECT_FALSE(stats->has("data_models"));
}

}  // namespace chunkvault
