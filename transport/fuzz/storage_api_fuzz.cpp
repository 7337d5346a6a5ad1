// libFuzzer target for the storage API's documents: the input is read as every request
// body, answer and notification line the API has; what reads as a request or a
// "new_entry" line is written again and must read back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/api/list_answer.h"
#include "transport/api/mediainfo_answer.h"
#include "transport/api/new_entry.h"
#include "transport/api/storage_request.h"
#include "transport/api/time_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);

  if (const auto request = api::readStorageRequest(text)) {
    const auto again = api::readStorageRequest(api::writeStorageRequest(*request.value));
    if (!again || !(*again.value == *request.value)) __builtin_trap();
  }
  if (const auto request = api::readMediaInfoRequest(text)) {
    const auto again = api::readMediaInfoRequest(api::writeMediaInfoRequest(*request.value));
    if (!again || !(*again.value == *request.value)) __builtin_trap();
  }
  if (const auto message = api::readMessageLine(text)) {
    if (const auto entry = api::readNewEntry(*message.value)) {
      std::string line = api::writeNewEntryLine(*entry);
      if (line.empty() || line.back() != '\n') __builtin_trap();
      line.pop_back();
      const auto again = api::readMessageLine(line);
      if (!again || api::readNewEntry(*again.value) != entry) __builtin_trap();
    }
  }
  (void)api::readListAnswer(text);
  (void)api::readTracksAnswer(text);
  (void)api::readMediaInfoAnswer(text);
  return 0;
}
