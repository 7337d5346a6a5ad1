// libFuzzer target for the reader of the cloud key service's answers: the input is read as
// a whole answer body and, wrapped as the service wraps it, as the inner answer. Whatever it
// holds, the reader gives up or gives keys of the sizes it promises, and never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/base64.h"
#include "edgecast/src/encrypting/wv_cloud.h"

namespace {

void read(const std::string& body) {
  using edgecast::encrypting::CencKeyProvider;
  using edgecast::encrypting::WVCloudKeyProvider;
  CencKeyProvider::DrmKeys keys;
  if (!WVCloudKeyProvider::parseResponse(body, keys)) return;
  for (const auto& [name, track] : keys) {
    if (name.empty() || track.pssh.size() != 1 || track.pssh[0].box.empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  read(text);
  read("{\"response\":\"" + base64Encode(text) + "\"}");
  return 0;
}
