#pragma once
// The encryption settings of one resource, made from its configuration record when
// "encrypt" is on. Never changed once made: a new configuration makes a new one, and the
// key stores, playlists and segment processes share it through std::shared_ptr.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "edgecast/src/config/config.h"

namespace edgecast::encrypting {

struct EncryptConfig {
  EncryptConfig() = default;
  explicit EncryptConfig(const config::ResourceConfig& resource)
      : resourceId(resource.id),
        allowAes128(resource.encrypt_aes128),
        allowCenc(resource.encrypt_cenc),
        allowSampleAes(resource.encrypt_sampleaes),
        encryptKeyServer(resource.encrypt_key_server),
        decryptKeyServer(resource.decrypt_key_server),
        wvProvider(resource.wv_provider),
        wvKey(resource.wv_key),
        wvIv(resource.wv_iv),
        keyRotation(resource.key_rotation) {}

  std::string resourceId;        // "${id}" in key URL templates, resource part of key ids
  bool allowAes128 = false;
  bool allowCenc = false;
  bool allowSampleAes = false;
  std::string encryptKeyServer;  // URL template the AES-128 key store loads keys from
  std::string decryptKeyServer;  // URL template of the key URI written into playlists
  std::string wvProvider;
  std::vector<uint8_t> wvKey;    // 32 bytes when configured
  std::vector<uint8_t> wvIv;     // 16 bytes when configured
  uint32_t keyRotation = 0;      // media sequences per key; 0: key index 0 throughout

  // The key index of a media sequence: runs of keyRotation sequences share one key.
  uint32_t keyIndexOf(uint32_t sequence) const { return keyRotation == 0 ? 0 : sequence / keyRotation; }
  // MD5 of "<resourceId>_<n>" in standard digest order: the key id of 'cbcs' fMP4 for track n.
  std::array<uint8_t, 16> makeKeyId(uint32_t n) const;
  // The key id of 'cbcs' fMP4 of a track under the key of `keyIndex`: makeKeyId(trackId)
  // when one key serves the whole stream; with key rotation each key period has its own
  // (MD5 of "<resourceId>_<trackId>_<keyIndex>"), so that players that map key ids to keys
  // (ClearKey) tell the keys of the periods apart.
  std::array<uint8_t, 16> sampleAesKeyId(uint32_t trackId, uint32_t keyIndex) const;
  // The template with every "${id}" replaced by the percent-encoded resource id, then every
  // "${sequence}" by the key index in decimal (defined in aes128_encrypt.cpp).
  std::string makeKeyUrl(const std::string& urlTemplate, uint32_t keyIndex) const;

  bool operator==(const EncryptConfig& other) const = default;
};

}  // namespace edgecast::encrypting
