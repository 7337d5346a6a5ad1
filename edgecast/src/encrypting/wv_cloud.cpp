/*
 * Fetches content keys from the Widevine cloud service in one blocking HTTPS exchange. getDrmKeys
 * runs the steps in order: check the resource id and credentials, build the JSON key request, sign
 * and wrap it, post it, then unpack the reply into a map by track name. A step that reports
 * failure leads to a callback with null and ends the call. A malformed track is left out of the
 * map without failing the whole reply.
 */
#include "edgecast/src/encrypting/wv_cloud.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

#include "common/base64.h"
#include "common/json_tree.h"
#include "common/logger.h"
#include "crypto/aes.h"
#include "web/client.h"

namespace edgecast::encrypting {
namespace {

namespace pt = boost::property_tree;

// 1 << 20 is 1,048,576 bytes (1 MiB), passed to the client as its limit on the answer body.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// The false argument turns off pretty printing. The returned text must be used unchanged, because
// makeEnvelope signs these exact bytes.
std::string writeCompact(const pt::ptree& tree) {
  std::ostringstream out;
  pt::write_json(out, tree, false);
  return out.str();
}

// A property tree has no array type: children with empty names are what write_json prints as a
// JSON array.
pt::ptree arrayOf(const std::vector<pt::ptree>& elements) {
  pt::ptree array;
  for (const pt::ptree& e : elements) array.push_back({"", e});
  return array;
}

// A node with text and no children, which inside arrayOf prints as a plain string element.
pt::ptree value(const std::string& text) {
  pt::ptree v;
  v.put_value(text);
  return v;
}

std::string bytesText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Standard base64 with its padding and nothing else, so the text can go into a playlist
// attribute or an XML element as it is.
bool isPureBase64(const std::string& text) {
  // The empty text is refused here, which parseResponse relies on for tracks without a Widevine
  // box.
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    // Padding may stand only at the end: "QUI=" passes, "QU=I" fails at the 'I'.
    if (padding > 0) return false;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  // Catches texts such as "====", which pass the loop with four padding signs.
  return padding <= 2;
}

}  // namespace

WVCloudKeyProvider::WVCloudKeyProvider(const Credentials& credentials, WvEndpoints endpoints)
    : providerName_(credentials.providerName),
      signingKey_(credentials.signingKey),
      signingIv_(credentials.signingIv),
      endpoints_(std::move(endpoints)) {}

// The returned reference points into endpoints_, so it is valid as long as the provider lives.
const std::string& WVCloudKeyProvider::server() const {
  return providerName_ == "widevine_test" ? endpoints_.test : endpoints_.production;
}

// For id "movie" and track "HD" the text is
// {"content_id":"bW92aWU=","drm_types":["WIDEVINE"],"tracks":[{"type":"HD"}]}. Tracks follow the
// sorted order of the set.
std::string WVCloudKeyProvider::makeKeyRequest(const std::string& resourceId, const std::set<std::string>& tracks) {
  pt::ptree request;
  request.put("content_id", base64Encode(resourceId));
  request.add_child("drm_types", arrayOf({value("WIDEVINE")}));
  std::vector<pt::ptree> trackList;
  for (const std::string& name : tracks) {
    pt::ptree track;
    track.put("type", name);
    trackList.push_back(track);
  }
  request.add_child("tracks", arrayOf(trackList));
  return writeCompact(request);
}

std::string WVCloudKeyProvider::makeEnvelope(const std::string& keyRequest) const {
  // The SHA-1 digest covers the plain JSON, not its base64 form, and its encryption under the
  // signing key is the signature. The request and the digest must therefore come from the same
  // string.
  const crypto::Bytes digest =
      crypto::sha1(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(keyRequest.data()), keyRequest.size()));
  const crypto::Bytes signature = crypto::aes256CbcEncrypt(digest, signingKey_, signingIv_);
  pt::ptree envelope;
  envelope.put("request", base64Encode(keyRequest));
  envelope.put("signature", base64Encode(bytesText(signature)));
  envelope.put("signer", providerName_);
  return writeCompact(envelope);
}

// The callback runs on the calling thread before the return. CencKeyStore depends on that, as its
// callback writes to a local variable by reference.
void WVCloudKeyProvider::getDrmKeys(const EncryptConfig& config, const std::set<std::string>& tracks,
                                    const KeysCallback& callback) {
  if (config.resourceId.empty()) {
    LOG_ERROR << "No content ID";
    callback(nullptr);
    return;
  }
  // AES-256-CBC needs a 32-byte key and a 16-byte IV, so wrong sizes are stopped before
  // makeEnvelope uses them.
  if (providerName_.empty() || signingKey_.size() != 32 || signingIv_.size() != 16) {
    LOG_ERROR << "Incorrect WV credentials";
    callback(nullptr);
    return;
  }
  const std::string envelope = makeEnvelope(makeKeyRequest(config.resourceId, tracks));
  std::string answer;
  if (!sendRequest(envelope, config.resourceId, answer)) {
    callback(nullptr);
    return;
  }
  DrmKeys keys;
  if (!parseResponse(answer, keys)) {
    callback(nullptr);
    return;
  }
  // parseResponse also succeeds when it skipped every track, so an empty map is turned into null
  // here; receivers may count on at least one key.
  if (keys.empty()) {
    LOG_WARN << "No keys returned";
    callback(nullptr);
    return;
  }
  callback(std::make_shared<const DrmKeys>(std::move(keys)));
}

bool WVCloudKeyProvider::sendRequest(const std::string& envelope, const std::string& resourceId,
                                     std::string& answer) {
  const std::string& host = server();
  const std::string path = "/cenc/getcontentkey/" + providerName_;
  web::ClientResponse response;
  try {
    web::ClientOptions options;
    options.connectTimeout = endpoints_.connectTimeout;
    options.requestTimeout = endpoints_.requestTimeout;
    options.maxBodySize = kMaxAnswerBytes;
    options.maxIdleConnections = 0;
    web::Client client(host, web::Client::Scheme::Https, options);
    response = client.request("POST", path, envelope);
  } catch (const std::exception& e) {
    LOG_WARN << "HTTPS Client exception on WV cloud request ('" << host << "'/'" << path << "'): " << e.what();
    return false;
  }
  if (response.status != "200 OK") {
    // The signed request is never written out: only where it went and what came back.
    LOG_WARN << "HTTPS request error ('" << host << "'/'" << path << "') : resource: " << resourceId
             << " Code: " << response.status << " Data length: " << response.body.size();
    return false;
  }
  // `answer` is written only on success; on the failure paths it keeps what the caller passed in.
  answer = std::move(response.body);
  return true;
}

// The reply is JSON within JSON: the outer "response" field holds the base64 of the object with
// the status and tracks. False means that the reply as a whole was unusable.
bool WVCloudKeyProvider::parseResponse(const std::string& body, DrmKeys& keys) {
  pt::ptree reply;
  try {
    reply = ::common::readJsonTree(body);
  } catch (const std::exception& e) {
    LOG_DEBUG << e.what();
    return false;
  }
  try {
    const std::string inner = base64Decode(reply.get<std::string>("response", ""));
    const pt::ptree answer = ::common::readJsonTree(inner);

    const std::string status = answer.get<std::string>("status", "");
    // A missing status reads as "" and so counts as an error too.
    if (status != "OK") {
      LOG_ERROR << "Server returned error: " << status;
      return false;
    }
    // Without a "tracks" child get_child throws, and the outer catch fails the whole reply. Tracks
    // already stored in `keys` do not matter then, as getDrmKeys drops the map.
    for (const auto& [unused, track] : answer.get_child("tracks")) {
      const std::string name = track.get<std::string>("type", "");
      if (name.empty()) {
        LOG_ERROR << "track name is incorrect";
        continue;
      }
      const std::string kid = base64Decode(track.get<std::string>("key_id", ""));
      // Besides refusing bad ids, the length check keeps the copy into the 16-byte array below
      // within bounds; the same holds for the key.
      if (kid.size() != 16) {
        LOG_ERROR << "key_id is incorrect";
        continue;
      }
      const std::string key = base64Decode(track.get<std::string>("key", ""));
      if (key.size() != 16) {
        LOG_ERROR << "key is incorrect";
        continue;
      }
      std::string box;
      bool psshRead = true;
      // This inner try limits a missing "pssh" to its own track; the outer catch would give up all
      // the others.
      try {
        for (const auto& [unusedKey, entry] : track.get_child("pssh")) {
          // The first Widevine entry wins. If none is found, `box` stays empty and the base64
          // check skips the track.
          if (entry.get<std::string>("drm_type", "") == "WIDEVINE") {
            box = entry.get<std::string>("boxes", "");
            break;
          }
        }
      } catch (const std::exception&) {
        psshRead = false;
      }
      if (!psshRead) {
        LOG_ERROR << "can't read pssh";
        continue;
      }
      if (!isPureBase64(box)) {
        LOG_ERROR << "pssh is incorrect";
        continue;
      }
      TrackKeys entry;
      std::copy(kid.begin(), kid.end(), entry.kid.begin());
      std::copy(key.begin(), key.end(), entry.key.begin());
      entry.pssh.push_back({kWidevineSystemId, box});
      // A later track of the same name replaces the earlier one.
      keys[name] = std::move(entry);
    }
  } catch (const std::exception&) {
    LOG_ERROR << "No response data.\n";
    return false;
  }
  return true;
}

}  // namespace edgecast::encrypting
