#pragma once
// Owns chunkvault's named data models. configure() builds them from the "data_models" list,
// reuses a model whose entry did not change, and names a default model: the first model
// added, or a FakeDataModel "fake" when none could be made. Reports "data_models" to the
// statistics registry.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/statistics/statistics_api.h"
#include "chunkvault/src/config/storage_config.h"
#include "chunkvault/src/storage/data_model.h"

namespace chunkvault::storage {

class DataModelManager {
 public:
  explicit DataModelManager(std::shared_ptr<statistics::StatisticsApi> statistics);
  ~DataModelManager();
  DataModelManager(const DataModelManager&) = delete;
  DataModelManager& operator=(const DataModelManager&) = delete;

  // Applies the list; true when at least one usable model stands in the table.
  bool configure(const std::list<config::DataModelConfig>& list);
  // The models of the last configure that could not be made, each with the reason, or why
  // there are none.
  std::string describeFailures() const;
  // Whether an entry of the last configure could not be made (a reload tries it again).
  bool hasFailures() const;
  // The model of that name; the default model for an empty or unknown name (empty pointer
  // before the first configure). Use it to choose a model for new data.
  std::shared_ptr<DataModel> find(const std::string& name) const;
  // Exactly the model of that name (the table's, or the default model when it bears the
  // name); empty when there is none. Use it for data already filed into a model, so that a
  // reload never redirects it to another model.
  std::shared_ptr<DataModel> findExact(const std::string& name) const;
  // The handler every model calls when a write failed for lack of space (empty: none).
  // Setting it waits for a call in progress, so a handler can be removed safely.
  void setSpaceShortageHandler(std::function<void()> handler);
  // Calls fn for every model of the table, on a copy taken under the lock.
  void forEach(const std::function<void(const std::string&, const std::shared_ptr<DataModel>&)>& fn) const;
  void collectStatistics(boost::property_tree::ptree& tree) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<DataModel>> models;
  std::shared_ptr<DataModel> defaultModel;
  std::shared_ptr<statistics::StatisticsApi> statistics;
  mutable std::shared_mutex lock;
  std::unordered_map<std::string, config::DataModelConfig> remembered;
  std::vector<std::string> failures;

  // Shared with every model made here, which may outlive the manager.
  struct SpaceShortage {
    std::mutex mutex;
    std::function<void()> handler;
    void raise() {
      std::lock_guard<std::mutex> guard(mutex);
      if (handler) handler();
    }
  };
  std::shared_ptr<SpaceShortage> spaceShortage = std::make_shared<SpaceShortage>();
};

}  // namespace chunkvault::storage
