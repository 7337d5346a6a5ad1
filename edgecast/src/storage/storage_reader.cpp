#include "edgecast/src/storage/storage_reader.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "common/logger.h"
#include "web/client.h"

namespace edgecast::storage {

namespace {

StorageAddress checkedAddress(const std::string& text) {
  auto address = parseStorageAddress(text);
  if (!address) throw std::invalid_argument("Invalid storage address: " + text);
  return *address;
}

bool numericIpv4(const std::string& host) {
  in_addr ignored{};
  return ::inet_pton(AF_INET, host.c_str(), &ignored) == 1;
}

}  // namespace

StorageReader::StorageReader(const std::string& address, StorageLimits limits) : address_(address), limits_(limits) {
  const StorageAddress parsed = checkedAddress(address);
  web::ClientOptions options;
  options.connectTimeout = limits.connect;
  options.requestTimeout = limits.request;
  client_ = std::make_shared<web::Client>(parsed.host + ":" + std::to_string(parsed.port), web::Client::Scheme::Http,
                                          options);
  // Notifications come from HTTP port + 1: none for a bare host (no port given), for port
  // 65535 (the next port does not exist) or for a host name (numeric addresses only).
  if (address.find(':') == std::string::npos || parsed.port == 65535 || !numericIpv4(parsed.host)) return;
  const unsigned short notifyPort = static_cast<unsigned short>(parsed.port + 1);
  LOG_DEBUG << "Creating message client: " << parsed.host << ":" << notifyPort;
  messageClient_ = std::make_unique<StorageMessageClient>(parsed.host, notifyPort, limits.notificationConnect);
  messageClient_->setHandler([this](const api::Message& message) { onMessage(message); });
}

StorageReader::~StorageReader() {
  // No handler call can reach this reader after setHandler returns.
  if (messageClient_) messageClient_->setHandler({});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    newEntryCallback_.reset();
  }
  messageClient_.reset();
}

void StorageReader::setNewEntryCallback(NewEntryCallback callback) {
  NewEntryCallback previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous = std::move(newEntryCallback_);
  newEntryCallback_ = std::move(callback);
}

void StorageReader::onMessage(const api::Message& message) {
  const std::optional<api::NewEntry> entry = api::readNewEntry(message);
  if (!entry) return;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (newEntryCallback_ && *newEntryCallback_) (*newEntryCallback_)(entry->rid, entry->sequence);
  } catch (const std::exception&) {
    // A failing subscriber drops this notification only.
  }
}

std::optional<std::string> StorageReader::request(const char* method, const char* path, const std::string& body,
                                                  size_t cap, const char* statusError, bool statusErrorWithBody,
                                                  const char* exceptionError) {
  std::shared_ptr<web::Client> client = client_;  // outlives the reader if need be
  try {
    web::ClientResponse answer = client->request(method, path, body, {}, cap);
    if (answer.status != "200 OK") {
      if (statusErrorWithBody) {
        LOG_WARN << statusError << body;
      } else {
        LOG_WARN << statusError;
      }
      return std::nullopt;
    }
    return std::move(answer.body);
  } catch (const web::ClientAnswerTooLarge&) {
    LOG_ERROR << "Storage " << address_ << " answered " << path << " with more than " << cap
              << " bytes: taken as a storage error";
    return std::nullopt;
  } catch (const std::exception& e) {
    LOG_WARN << exceptionError << e.what();
    return std::nullopt;
  }
}

std::optional<std::string> StorageReader::getResourcesList() {
  return request("GET", "/list", "", limits_.maxListBytes, "getResourcesList request error", false,
                 "HTTP Client exception on storage resource list request: ");
}

std::optional<std::string> StorageReader::getInfo(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return request("POST", "/time", body, limits_.maxTimeBytes, " getInfo request error : ", true,
                 "HTTP Client exception on info request: ");
}

std::optional<std::string> StorageReader::getMediaInfo(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return request("POST", "/mediainfo", body, limits_.maxMediaInfoBytes, "getMediaInfo request error : ", true,
                 "HTTP Client exception on mediainfo request: ");
}

namespace {
constexpr size_t kPaddingRoom = 16;
}  // namespace

std::optional<std::vector<char>> StorageReader::getBinary(const std::string& body) {
  if (body.empty()) return std::nullopt;
  auto answer = request("POST", "/data", body, limits_.maxDataBytes, "getBinary request error : ", true,
                        "HTTP Client exception on binary request: ");
  if (!answer) return std::nullopt;
  // With room for a block of padding, so that encrypting the bytes whole with AES-128
  // (PKCS#7 adds up to 16 bytes) never moves them again.
  std::vector<char> bytes;
  bytes.reserve(answer->size() + kPaddingRoom);
  bytes.assign(answer->begin(), answer->end());
  return bytes;
}

}  // namespace edgecast::storage
