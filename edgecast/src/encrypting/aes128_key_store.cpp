/*
 * Answers requests for AES-128 keys from a cache and fetches the missing ones from a key server.
 * getAES128KeysForMediaSequences collects cached keys into a shared map, and if some are missing,
 * loadKeys completes that map on a worker thread. For each missing index it builds a URL, has
 * requestKey send the GET and check the body, and caches the key before adding it to the answer.
 * Failures come in two kinds: a failed request skips one index, while a refused one ends the job.
 */
#include "edgecast/src/encrypting/aes128_key_store.h"

#include <cctype>
#include <exception>

#include "common/concurrency/named_thread.h"
#include "common/logger.h"
#include "edgecast/src/common/worker_pool.h"
#include "web/client.h"

namespace edgecast::encrypting {

namespace {

// Gives -1 for a character that is no hexadecimal digit, which parseKeyBody tests for before it
// combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Where one key request goes: the server ("host" or "host:port") and the path with its
// query. Nothing when the URL does not start with a scheme of ours, names no host or has no
// path.
struct KeyServerTarget {
  KeyServerScheme scheme;
  std::string host;
  std::string path;
};

std::optional<KeyServerTarget> splitKeyUrl(const std::string& url) {
  const auto scheme = keyServerScheme(url);
  if (!scheme) return std::nullopt;
  const size_t hostStart = *scheme == KeyServerScheme::Https ? 8 : 7;
  const size_t slash = url.find('/', hostStart);
  if (slash == std::string::npos || slash == hostStart) return std::nullopt;
  return KeyServerTarget{*scheme, url.substr(hostStart, slash - hostStart), url.substr(slash)};
}

bool isLoopbackHost(std::string_view hostPort) {
  // Tested before the cut at the first colon, which would leave just "[" of an IPv6 address.
  if (hostPort.starts_with("[::1]")) return true;
  const std::string_view host = hostPort.substr(0, hostPort.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

// A header value that may go into a playlist, or empty (logged) when the key server sent one
// a playlist must not carry.
std::string playlistValue(const web::Headers& headers, std::string_view name) {
  std::string value = headers.get(name);
  if (!isPlaylistSafe(value)) {
    LOG_WARN << "Key server header " << name << " refused: it holds a quotation mark or a control character";
    value.clear();
  }
  return value;
}

}  // namespace

void AES128KeyStore::getAES128KeysForMediaSequences(const std::set<uint32_t>& indexes,
                                                    const KeysCallback& callback) {
  auto answer = std::make_shared<KeyMap>();
  if (!config) {
    callback(*answer);
    return;
  }
  for (const uint32_t index : indexes) {
    KeyData data;
    if (findKey(index, data)) answer->emplace(index, std::move(data));
  }
  // The set holds no duplicates and each key found adds one entry, so equal sizes mean nothing is
  // missing. An empty set passes too.
  if (answer->size() == indexes.size()) {
    callback(*answer);
    return;
  }
  // The job copies the set and the callback, since the caller's references may be gone when it
  // runs, and `self` keeps the store alive until then.
  common::postToWorkerPool([self = shared_from_this(), indexes, answer, callback] {
    concurrency::nameThisThread("p_ld_aes128");
    self->loadKeys(indexes, answer, callback);
  });
}

void AES128KeyStore::loadKeys(const std::set<uint32_t>& indexes, std::shared_ptr<KeyMap> answer,
                              const KeysCallback& callback) {
  for (const uint32_t index : indexes) {
    if (answer->count(index)) continue;
    const std::string url = config->makeKeyUrl(config->encryptKeyServer, index);
    bool refused = false;
    std::optional<KeyData> data = requestKey(url, refused);
    // Keys gathered so far are dropped from the answer, but those loaded earlier in this job stay
    // in the cache for later calls.
    if (refused) {
      callback(KeyMap{});
      return;
    }
    if (!data) continue;
    // Must come before the emplace, which moves the key data away.
    putKey(index, *data);
    answer->emplace(index, std::move(*data));
  }
  callback(*answer);
}

std::optional<AES128KeyStore::KeyData> AES128KeyStore::requestKey(const std::string& url, bool& refused) {
  const auto target = splitKeyUrl(url);
  if (!target) {
    refused = true;
    return std::nullopt;
  }
  const bool https = target->scheme == KeyServerScheme::Https;
  // The exchange stands last, so the flag is set only when a warning is due. It then logs once per
  // store, even with jobs running side by side.
  if (!https && !isLoopbackHost(target->host) && !warnedPlainHttp.exchange(true)) {
    LOG_WARN << "AES-128 keys of " << config->resourceId << " are loaded over plain HTTP from " << target->host;
  }
  web::ClientResponse response;
  try {
    web::ClientOptions options;
    options.connectTimeout = limits.connect;
    options.requestTimeout = limits.request;
    options.maxBodySize = limits.maxBody;
    options.maxIdleConnections = 0;
    web::Client client(target->host, https ? web::Client::Scheme::Https : web::Client::Scheme::Http, options);
    response = client.request("GET", target->path);
  } catch (const std::exception& e) {
    LOG_WARN << "HTTP Client exception on AES key request: " << e.what();
    return std::nullopt;
  }
  // Like the exception above, this leaves `refused` unset, so loadKeys goes on with the next
  // index.
  if (response.status != "200 OK") {
    LOG_WARN << (https ? "https key request error: " : "http key request error: ") << response.status;
    return std::nullopt;
  }
  const std::optional<Block> key = parseKeyBody(response.body);
  if (!key) {
    // The body may be a near-valid key: say only what was wrong with it.
    LOG_ERROR << "Incorrect aes128 key provided: " << describeKeyBody(response.body);
    refused = true;
    return std::nullopt;
  }
  KeyData data;
  data.key = *key;
  // A refused header only empties the URL field; the key itself is still kept.
  data.keyUrl = playlistValue(response.headers, "X-Key-Url");
  data.fallbackKeyUrl = playlistValue(response.headers, "X-Key-Url-Fallback");
  return data;
}

std::optional<Block> parseKeyBody(std::string_view body) {
  // This check also keeps the substr below and the 32 digit reads in range.
  if (body.size() < 32) return std::nullopt;
  for (const char c : body.substr(32)) {
    if (!std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
  }
  Block key{};
  for (size_t i = 0; i < 16; ++i) {
    const int high = hexValue(body[2 * i]), low = hexValue(body[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte, the first as the high half: 'a' and '3' give 10 << 4 | 3 = 0xA3.
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return key;
}

std::string describeKeyBody(std::string_view body) {
  return "a body of " + std::to_string(body.size()) + " bytes, not 32 hexadecimal digits";
}

std::optional<KeyServerScheme> keyServerScheme(std::string_view url) {
  if (startsWithNoCase(url, "https://")) return KeyServerScheme::Https;
  if (startsWithNoCase(url, "http://")) return KeyServerScheme::Http;
  return std::nullopt;
}

bool isPlaylistSafe(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Compared as unsigned, so UTF-8 bytes from 0x80 up pass instead of looking like negative
    // control characters.
    if (b == '"' || b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace edgecast::encrypting
