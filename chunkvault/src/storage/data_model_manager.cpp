/*
 * Rebuilds the table of data models from a configuration list, carrying over the objects that can
 * still serve, and answers lookups from it. configure holds the lock exclusively during the
 * exchange while lookups share it, so a reader meets the old table or the new one, not a mixture.
 * Lookups hand out shared pointers, so a model dropped by a reload lives on with its holders.
 * Space shortages travel through a separate shared object with its own mutex.
 */
#include "chunkvault/src/storage/data_model_manager.h"

#include "common/logger.h"
#include "chunkvault/src/storage/fake_data_model.h"
#include "chunkvault/src/storage/file_data_model.h"
#include "chunkvault/src/storage/memory_data_model.h"

namespace chunkvault::storage {

namespace {
const char kCollectorName[] = "data_models";
}

DataModelManager::DataModelManager(std::shared_ptr<statistics::StatisticsApi> registry)
    : statistics(std::move(registry)) {
  if (statistics) {
    // The collector captures a bare this, so the destructor has to remove it under the same name.
    statistics->addCollector(kCollectorName,
                             [this](boost::property_tree::ptree& tree) { collectStatistics(tree); });
  }
}

DataModelManager::~DataModelManager() {
  if (statistics) statistics->removeCollector(kCollectorName);
}

bool DataModelManager::configure(const std::list<config::DataModelConfig>& list) {
  std::unique_lock<std::shared_mutex> guard(lock);
  auto old = std::move(models);
  models.clear();
  std::unordered_map<std::string, config::DataModelConfig> records;
  std::shared_ptr<DataModel> firstDefault;
  std::vector<std::string> failed;
  for (const auto& entry : list) {
    // Recorded even if the model then fails. The reuse test below also needs an old model, so a
    // failed entry is tried again by the next configure.
    records[entry.id] = entry;
    auto known = remembered.find(entry.id);
    auto oldModel = old.find(entry.id);
    if (known != remembered.end() && known->second == entry && oldModel != old.end()) {
      LOG_DEBUG << "Reusing data model: " << entry.id;
      models[entry.id] = oldModel->second;
      // The size is 1 for the first model and again when the next entry repeats its id. For ids A,
      // B, A it is 2 at the last one, so firstDefault still points to the replaced A; the end of
      // the method therefore looks the default up by name.
      if (models.size() == 1) firstDefault = oldModel->second;
      continue;
    }
    // A memory model holds its content only in this object: keep it through a change of
    // its settings (the limit), so a reload never empties it.
    if (oldModel != old.end() && entry.type == config::DataModelConfig::kMemory) {
      // The cast fails when the old model under this id was of another type; a new memory model is
      // then made below.
      if (auto memory = std::dynamic_pointer_cast<MemoryDataModel>(oldModel->second)) {
        LOG_DEBUG << "Reusing data model: " << entry.id;
        memory->setLimit(entry.limit);
        models[entry.id] = memory;
        if (models.size() == 1) firstDefault = memory;
        continue;
      }
    }
    std::shared_ptr<DataModel> model;
    std::string why = "unsupported type";
    if (entry.type == config::DataModelConfig::kFile) {
      // Out of 0..100 (-1 when absent) gives the model's default fill, never a wrapped value.
      const int32_t fill = entry.limit >= 0 && entry.limit <= 100 ? static_cast<int32_t>(entry.limit) : -1;
      model = std::make_shared<FileDataModel>(entry.id, entry.path, fill, entry.fdLimit);
    } else if (entry.type == config::DataModelConfig::kMemory) {
      model = std::make_shared<MemoryDataModel>(entry.id, entry.limit);
    } else {
      LOG_ERROR << "Unsupported data model type";
    }
    if (model && model->isGood()) {
      // The model holds the shared object, not a copy of the handler, so a handler set later also
      // reaches models made earlier.
      model->onSpaceShortage([shortage = spaceShortage] { shortage->raise(); });
      models[entry.id] = model;
      if (models.size() == 1) firstDefault = model;
    } else {
      // Without a model the preset "unsupported type" stands.
      if (model) why = model->whyNotGood();
      if (why.empty()) why = "not usable";
      LOG_WARN << "Failed to create data model: " << entry.id << " (" << why << ")";
      failed.push_back(entry.id + " (" + why + ")");
    }
  }
  remembered = std::move(records);
  failures = std::move(failed);
  if (models.empty()) {
    // The fake model stays out of the table: find returns it, but forEach and the statistics pass
    // it by and configure answers false.
    defaultModel = std::make_shared<FakeDataModel>("fake");
  } else {
    // The model that first made the table non-empty, or the later entry of the same id that
    // replaced it in the table.
    defaultModel = models.at(firstDefault->name());
  }
  // Taken before the unlock, since another configure may change the table right after it.
  const bool any = !models.empty();
  guard.unlock();
  old.clear();  // models not carried over go once their last holder lets go
  return any;
}

// A handler must not call this itself: raise holds the same non-recursive mutex while the handler
// runs.
void DataModelManager::setSpaceShortageHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(spaceShortage->mutex);
  spaceShortage->handler = std::move(handler);
}

std::shared_ptr<DataModel> DataModelManager::find(const std::string& name) const {
  std::shared_lock<std::shared_mutex> guard(lock);
  if (!name.empty()) {
    auto it = models.find(name);
    if (it != models.end()) return it->second;
  }
  return defaultModel;
}

std::shared_ptr<DataModel> DataModelManager::findExact(const std::string& name) const {
  std::shared_lock<std::shared_mutex> guard(lock);
  auto it = models.find(name);
  if (it != models.end()) return it->second;
  // Finds the fake model, which stands only in defaultModel.
  if (defaultModel && defaultModel->name() == name) return defaultModel;
  return nullptr;
}

void DataModelManager::forEach(
    const std::function<void(const std::string&, const std::shared_ptr<DataModel>&)>& fn) const {
  // fn runs without the lock, so it may call back into the manager; it can still be given a model
  // that a reload has just dropped.
  std::unordered_map<std::string, std::shared_ptr<DataModel>> copy;
  {
    std::shared_lock<std::shared_mutex> guard(lock);
    copy = models;
  }
  for (const auto& [name, model] : copy) fn(name, model);
}

void DataModelManager::collectStatistics(boost::property_tree::ptree& tree) const {
  LOG_DEBUG << "Collecting datamodels statistics";
  std::shared_lock<std::shared_mutex> guard(lock);
  for (const auto& [name, model] : models) {
    LOG_DEBUG << "Collecting datamodel " << name << " statistics";
    boost::property_tree::ptree item;
    item.put("id", name);
    item.put("good", model->isGood());
    item.put("type", model->type());
    item.put("path", model->path());
    uint64_t total = 0, used = 0;
    if (model->getSpace(total, used)) {
      boost::property_tree::ptree capacity;
      capacity.put("total", total);
      capacity.put("used", used);
      // The unsigned difference wraps when used exceeds total, and the cast turns it negative:
      // total 100 and used 120 give -20.
      capacity.put("free", static_cast<int64_t>(total - used));
      item.add_child("capacity", capacity);
    }
    // Children with an empty key form an array when the tree is written as JSON.
    tree.push_back({"", item});
  }
  LOG_DEBUG << "Collected datamodels statistics";
}

bool DataModelManager::hasFailures() const {
  std::shared_lock<std::shared_mutex> guard(lock);
  return !failures.empty();
}

std::string DataModelManager::describeFailures() const {
  std::shared_lock<std::shared_mutex> guard(lock);
  // True before the first configure as well as after one with an empty list.
  if (remembered.empty()) return "no data model is configured";
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += ", ";
    text += f;
  }
  return text;
}

}  // namespace chunkvault::storage
