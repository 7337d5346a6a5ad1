#pragma once
// What a source of Common Encryption keys hands out: per track name a key id, a content
// key and the DRM systems' protection headers. Handed around read-only through a shared
// pointer; a null pointer stands for no keys, and a DrmKeys handed out is never empty.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "edgecast/src/encrypting/encrypt_config.h"

namespace edgecast::encrypting {

class CencKeyProvider {
 public:
  struct PsshEntry {
    std::string systemId;  // lower-case UUID text
    std::string box;       // the pssh box as base64 text, checked to be base64 only
    bool operator==(const PsshEntry&) const = default;
  };
  struct TrackKeys {
    std::array<uint8_t, 16> kid{};
    std::array<uint8_t, 16> key{};
    std::vector<PsshEntry> pssh;
    bool operator==(const TrackKeys&) const = default;
  };
  // Ordered by track name: "AUDIO" comes before "HD" and "SD".
  using DrmKeys = std::map<std::string, TrackKeys>;
  using KeysCallback = std::function<void(std::shared_ptr<const DrmKeys> const&)>;

  virtual ~CencKeyProvider() = default;

  // Calls back exactly once, before returning, with the keys or with null.
  virtual void getDrmKeys(const EncryptConfig& config, const std::set<std::string>& tracks,
                          const KeysCallback& callback) = 0;
};

}  // namespace edgecast::encrypting
