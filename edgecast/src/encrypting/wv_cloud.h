#pragma once
// Common Encryption keys from the Widevine cloud key service: a JSON key request for the
// resource, signed with the resource's signing key and IV (SHA-1 digest encrypted with
// AES-256-CBC), posted over HTTPS with the server certificate checked, and the answer read
// into DrmKeys.
//
//   WVCloudKeyProvider provider({config.wvProvider, config.wvKey, config.wvIv});
//   provider.getDrmKeys(config, {"AUDIO", "HD", "SD"}, [](auto const& keys) { ... });
//
// The signed request and the keys never reach a log line: failures name the host, the
// path, the status, the resource id and the body length only.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "edgecast/src/config/config.h"
#include "edgecast/src/encrypting/cenc_key_provider.h"

namespace edgecast::encrypting {

// Where the key service answers; the provider name "widevine_test" selects the test
// service. "host" or "host:port", HTTPS.
struct WvEndpoints {
  std::string production = config::Config::kDefaultWvServer;
  std::string test = config::Config::kDefaultWvTestServer;
  std::chrono::milliseconds connectTimeout{8000};
  std::chrono::milliseconds requestTimeout{10000};
  // After a failed exchange, how long a key store waits before it asks again.
  std::chrono::milliseconds retryBackoff{2000};
};

inline constexpr const char* kWidevineSystemId = "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed";

class WVCloudKeyProvider : public CencKeyProvider {
 public:
  struct Credentials {
    std::string providerName;
    std::vector<uint8_t> signingKey;  // 32 bytes
    std::vector<uint8_t> signingIv;   // 16 bytes
  };

  explicit WVCloudKeyProvider(const Credentials& credentials, WvEndpoints endpoints = {});

  void getDrmKeys(const EncryptConfig& config, const std::set<std::string>& tracks,
                  const KeysCallback& callback) override;

  // The texts that go over the wire, each written compact and ending in a line feed.
  static std::string makeKeyRequest(const std::string& resourceId, const std::set<std::string>& tracks);
  std::string makeEnvelope(const std::string& keyRequest) const;
  // Reads the service's answer; false when it cannot be read or its status is not "OK".
  static bool parseResponse(const std::string& body, DrmKeys& keys);
  // The "host[:port]" the provider posts to.
  const std::string& server() const;

 private:
  bool sendRequest(const std::string& envelope, const std::string& resourceId, std::string& answer);

  std::string providerName_;
  std::vector<uint8_t> signingKey_;
  std::vector<uint8_t> signingIv_;
  WvEndpoints endpoints_;
};

}  // namespace edgecast::encrypting
