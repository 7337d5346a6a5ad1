#pragma once
// PSI decoding on libdvbpsi: the PAT (PID 0), the PMT of every program and the SDT
// (PID 17) fill a mpegts::MediaDescription; the owner hears through
// DvbPsiDecoder::Listener each time the description changed and every PMT of the
// current PAT has been decoded.
//
// libdvbpsi calls the table handlers from inside a packet push. Nothing is thrown
// through the library: a failure inside a handler is kept and raised when the push
// returns. PMT decoders replaced by a new PAT are destroyed only after the push that
// replaced them has returned, never inside their own handler.
//
// The owner hears of the tables with the packet that completes them (the last PMT), or with
// the SDT when an SDT wait is set. Without a wait nothing here reads a clock, so the same
// bytes are described at the same packet however fast they arrive.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "feedtap/src/datastream/vexa_media_exception.h"
#include "feedtap/src/mpegts/media_description.h"

struct dvbpsi_s;
struct dvbpsi_pat_s;
struct dvbpsi_pmt_s;
struct dvbpsi_sdt_s;

namespace feedtap::mpegts {

class DvbPsiMessageListener {
 public:
  // A message of the PSI library (findings such as bad CRCs or discontinuities).
  virtual void onMessage(int level, const char* text) = 0;

 protected:
  ~DvbPsiMessageListener() = default;
};

// One libdvbpsi handle with its message callback.
class DvbPsiHandle {
 public:
  DvbPsiHandle(int level, DvbPsiMessageListener* messageListener);
  virtual ~DvbPsiHandle();
  DvbPsiHandle(const DvbPsiHandle&) = delete;
  DvbPsiHandle& operator=(const DvbPsiHandle&) = delete;

  // Pushes one 188-byte packet into the library; raises what a table handler failed with.
  // A packet without payload, or whose adaptation field leaves it none, is not pushed:
  // false (with a message for the latter).
  bool push(const uint8_t* packet);

  static void onLibraryMessage(dvbpsi_s* handle, int level, const char* text);

 protected:
  // Keeps the current exception of a table handler for push() to raise.
  void keepFailure() noexcept;

  dvbpsi_s* handle = nullptr;
  DvbPsiMessageListener* messageListener;
  std::exception_ptr failure;
};

class DvbPsiPatDecoder : public DvbPsiHandle {
 public:
  class Listener {
   public:
    virtual void onPatDecoded(DvbPsiPatDecoder* decoder) = 0;
    virtual ~Listener() = default;
  };

  DvbPsiPatDecoder(int level, mpegts::MediaDescription* description, Listener* listener,
                   DvbPsiMessageListener* messageListener);
  ~DvbPsiPatDecoder() override;

  static void onTable(void* self, dvbpsi_pat_s* table);

 private:
  void handleTable(const dvbpsi_pat_s& table);

  mpegts::MediaDescription* description;
  Listener* listener;
};

class DvbPsiPmtDecoder : public DvbPsiHandle {
 public:
  class Listener {
   public:
    virtual void onPmtDecoded(DvbPsiPmtDecoder* decoder) = 0;

   protected:
    ~Listener() = default;
  };

  DvbPsiPmtDecoder(mpegts::MediaDescription* description, mpegts::ProgramDescription* program,
                   int level, Listener* listener, DvbPsiMessageListener* messageListener);
  ~DvbPsiPmtDecoder() override;

  void setIgnoredPids(const std::set<int32_t>& pids) { ignoredPids = pids; }
  bool isDecoded() const { return decoded; }
  const mpegts::ProgramDescription* getProgram() const { return program; }

  static void onTable(void* self, dvbpsi_pmt_s* table);

 private:
  void handleTable(const dvbpsi_pmt_s& table);

  mpegts::MediaDescription* description;
  mpegts::ProgramDescription* program;
  Listener* listener;
  bool decoded = false;
  int32_t lastVersion = -1;
  std::set<int32_t> ignoredPids;
};

class DvbPsiSdtDecoder : public DvbPsiHandle {
 public:
  class Listener {
   public:
    virtual void onSdtDecoded() = 0;

   protected:
    ~Listener() = default;
  };

  DvbPsiSdtDecoder(int level, mpegts::MediaDescription* description, Listener* listener,
                   DvbPsiMessageListener* messageListener);
  ~DvbPsiSdtDecoder() override;

  static void onNewSubtable(dvbpsi_s* handle, uint8_t tableId, uint16_t extension, void* self);
  static void onTable(void* self, dvbpsi_sdt_s* table);

 private:
  void handleTable(const dvbpsi_sdt_s& table);

  mpegts::MediaDescription* description;
  Listener* listener;
};

class DvbPsiDecoder : public DvbPsiPatDecoder::Listener,
                      public DvbPsiPmtDecoder::Listener,
                      public DvbPsiSdtDecoder::Listener {
 public:
  class Listener {
   public:
    // The description changed and every PMT of the current PAT has been decoded.
    virtual void onDecoderInfo(DvbPsiDecoder* decoder) = 0;
    virtual ~Listener() = default;
  };

  static constexpr uint16_t kPatPid = 0;
  static constexpr uint16_t kSdtPid = 17;

  // Microseconds of a clock that never goes back; what an SDT wait is measured with.
  using MonotonicClock = std::function<uint64_t()>;
  // CLOCK_MONOTONIC in microseconds.
  static uint64_t monotonicMicros();

  DvbPsiDecoder(int level, mpegts::MediaDescription* description, std::set<int32_t> ignoredPids,
                Listener* listener, DvbPsiMessageListener* messageListener,
                MonotonicClock clock = &monotonicMicros);
  ~DvbPsiDecoder() override;

  // One 188-byte packet; true when it went to a table decoder (a packet without payload,
  // or whose adaptation field leaves it none, does not). Raises
  // VexaMediaSyncLostException for a packet that does not start with 0x47, and
  // VexaMediaDemuxerException when the library refuses a decoder or a table is wrong.
  bool pushPacket(const uint8_t* packet);

  void onPatDecoded(DvbPsiPatDecoder* decoder) override;
  void onSdtDecoded() override;
  void onPmtDecoded(DvbPsiPmtDecoder* decoder) override;

  const mpegts::MediaDescription& getDescription() const { return *description; }
  size_t getPmtDecoderCount() const { return pmtDecoders.size(); }

 private:
  // Whether an announcement may come now: the SDT is in, or no SDT wait is set, or the
  // wait has passed since the last program change.
  bool sdtWaitOver() const;

  int level;
  mpegts::MediaDescription* description;
  std::set<int32_t> ignoredPids;
  Listener* listener;
  DvbPsiMessageListener* messageListener;
  MonotonicClock clock;
  // How long an announcement waits for the SDT after a program change; 0 (nothing sets
  // it): not at all.
  uint64_t sdtWait = 0;
  DvbPsiPatDecoder patDecoder;
  DvbPsiSdtDecoder sdtDecoder;
  bool sdtDecoded = false;
  uint64_t patTime = 0;
  bool changed = false;
  std::map<int, std::unique_ptr<DvbPsiPmtDecoder>> pmtDecoders;
  bool allPmtsDecoded = false;
  // Decoders replaced during a push; destroyed once the push has returned.
  std::vector<std::unique_ptr<DvbPsiPmtDecoder>> retiredPmtDecoders;
};

}  // namespace feedtap::mpegts
