/*
 * Turns the table packets of a transport stream into the programs and streams of one shared
 * MediaDescription. pushPacket picks a decoder by PID, and the library calls that decoder's
 * onTable from inside the push; onTable runs handleTable, which edits the description and reports
 * a change to DvbPsiDecoder. A PAT has to come before any PMT, since its programs decide which PMT
 * decoders exist, while the SDT may come before or after it. The reports set flags, and a PAT also
 * builds new PMT decoders; pushPacket reads the flags once the library has returned and then tells
 * the owner.
 */
#include "feedtap/src/mpegts/dvbpsi_decoder.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/dr_48.h>
}

#include "ts/packet.h"

namespace feedtap::mpegts {

namespace {

constexpr uint8_t kSdtActualTableId = 0x42;
constexpr uint8_t kTagRegistration = 0x05;
constexpr uint8_t kTagIso639 = 0x0A;
constexpr uint8_t kTagService = 0x48;
// This tag and the four below are also handed to classifyStream as hints, and it tests for the
// same numbers as plain literals. A value changed here alone would leave such streams of type 0x06
// unclassified.
constexpr uint8_t kTagTeletext = 0x56;
constexpr uint8_t kTagSubtitling = 0x59;
constexpr uint8_t kTagAc3 = 0x6A;
constexpr uint8_t kTagEac3 = 0x7A;
constexpr uint8_t kTagDts = 0x7B;

// Copies the list, because the library's descriptors are deleted with their table at the end of
// onTable. A null list gives an empty vector, and a descriptor without data still gives a record
// with its tag. Order and repeated tags are kept.
std::vector<DescriptorRecord> recordsOf(const dvbpsi_descriptor_t* d) {
  std::vector<DescriptorRecord> out;
  for (; d != nullptr; d = d->p_next) {
    DescriptorRecord r;
    r.tag = d->i_tag;
    if (d->p_data != nullptr) r.data.assign(d->p_data, d->p_data + d->i_length);
    out.push_back(std::move(r));
  }
  return out;
}

// A service descriptor text without a last byte of 0.
std::string serviceText(const uint8_t* bytes, size_t length) {
  // One zero goes at most: 'A', 'B', 0, 0 comes out three bytes long, and a lone 0 gives an empty
  // text.
  if (length > 0 && bytes[length - 1] == 0) --length;
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

void libraryMessage(dvbpsi_t* handle, const dvbpsi_msg_level_t level, const char* text) {
  DvbPsiHandle::onLibraryMessage(handle, static_cast<int>(level), text);
}

}  // namespace

// ---------------------------------------------------------------------------------------

DvbPsiHandle::DvbPsiHandle(int level, DvbPsiMessageListener* messageListener)
    : messageListener(messageListener) {
  handle = dvbpsi_new(&libraryMessage, static_cast<dvbpsi_msg_level_t>(level));
  if (handle == nullptr) throw datastream::VexaMediaDemuxerException("Cannot create DVBPSI handle");
  // The library passes only its handle along with a message, so this pointer is the way back to
  // the object. Messages raised before it is set are dropped. It also ties the object to its
  // address.
  handle->p_sys = this;
}

// Runs after the derived destructor, which has detached its decoder by then. It also frees the
// handle when a derived constructor throws because its attach failed.
DvbPsiHandle::~DvbPsiHandle() {
  if (handle != nullptr) dvbpsi_delete(handle);
}

void DvbPsiHandle::onLibraryMessage(dvbpsi_s* h, int level, const char* text) {
  auto* self = h != nullptr ? static_cast<DvbPsiHandle*>(h->p_sys) : nullptr;
  if (self != nullptr && self->messageListener != nullptr && text != nullptr) {
    self->messageListener->onMessage(level, text);
  }
}

bool DvbPsiHandle::push(const uint8_t* packet) {
  // The library takes the adaptation field length on trust: when it leaves no byte of
  // payload, the library reads the pointer field and the section past the packet. A
  // packet without payload holds nothing for the tables either.
  if (ts::packetPayload(ts::PacketSpan(packet, ts::kPacketSize)).empty()) {
    // Only a packet that claims a payload is reported; one without the payload flag is dropped
    // silently. An adaptation field length of 183, for example, fills the packet: 4 header bytes +
    // 1 length byte + 183 = 188.
    if (ts::hasPayload(packet) && messageListener != nullptr) {
      const std::string text = "Packet on PID " + std::to_string(ts::packetPid(packet)) +
                               " dropped: its adaptation field (" + std::to_string(packet[4]) +
                               " bytes) leaves no room for a payload";
      messageListener->onMessage(DVBPSI_MSG_ERROR, text.c_str());
    }
    return false;
  }
  // The library does not change the packet; its interface takes a plain pointer.
  dvbpsi_packet_push(handle, const_cast<uint8_t*>(packet));
  // A handler that failed during the push above has left its exception here. It is cleared before
  // it is raised, or each later push would raise it again.
  if (failure) {
    std::exception_ptr e = std::move(failure);
    failure = nullptr;
    std::rethrow_exception(e);
  }
  return true;
}

// Has to be called from a catch block, since it takes the exception being handled. When several
// handlers fail within one push, the first failure is kept for push() and the later ones are
// dropped.
void DvbPsiHandle::keepFailure() noexcept {
  if (!failure) failure = std::current_exception();
}

// ---------------------------------------------------------------------------------------

DvbPsiPatDecoder::DvbPsiPatDecoder(int level, MediaDescription* description, Listener* listener,
                                   DvbPsiMessageListener* messageListener)
    : DvbPsiHandle(level, messageListener), description(description), listener(listener) {
  if (!dvbpsi_pat_attach(handle, &DvbPsiPatDecoder::onTable, this)) {
    throw datastream::VexaMediaDemuxerException("Cannot attach DVBPSI PAT");
  }
}

// Detaching has to happen here, because the base destructor deletes the handle right after.
DvbPsiPatDecoder::~DvbPsiPatDecoder() {
  if (dvbpsi_decoder_present(handle)) dvbpsi_pat_detach(handle);
}

// The table belongs to this function once the library calls it, so it is deleted after a failure
// as well. The catch-all keeps C++ exceptions from unwinding through the library's C frames. The
// PMT and SDT handlers follow the same pattern.
void DvbPsiPatDecoder::onTable(void* self, dvbpsi_pat_s* table) {
  auto* decoder = static_cast<DvbPsiPatDecoder*>(self);
  try {
    decoder->handleTable(*table);
  } catch (...) {
    decoder->keepFailure();
  }
  dvbpsi_pat_delete(table);
}

void DvbPsiPatDecoder::handleTable(const dvbpsi_pat_s& table) {
  // A table with this flag unset is announced for later and does not apply yet.
  if (!table.b_current_next) return;
  // Starts with the known programs and loses each one the PAT lists; what remains at the end has
  // left the PAT. With programs 1, 2, 3 known and a PAT of 2, 3, 4, program 4 is added and 1
  // remains for removal.
  std::unordered_map<int32_t, ProgramDescription*> index;
  for (auto& p : description->programs) index.emplace(p.id, &p);

  bool change = false;
  for (const dvbpsi_pat_program_t* e = table.p_first_program; e != nullptr; e = e->p_next) {
    if (e->i_number == 0) continue;  // the network PID
    // A number listed twice counts once. The first entry takes the program out of the index or
    // adds it; the second then finds it in the description and is skipped, PID included.
    auto it = index.find(e->i_number);
    if (it != index.end()) {
      if (it->second->pmtPid != e->i_pid) {
        it->second->pmtPid = e->i_pid;
        change = true;
      }
      index.erase(it);
    } else if (description->findProgram(e->i_number) == nullptr) {
      ProgramDescription p;
      p.id = e->i_number;
      p.pmtPid = e->i_pid;
      description->programs.push_back(std::move(p));
      change = true;
    }
  }
  // Programs that left the PAT take exactly their own streams with them.
  for (auto& [id, program] : index) {
    // The streams go first, while the program's list still exists. If two leaving programs share a
    // stream, the first one handled leaves it because the other still lists it, and the second one
    // then erases it.
    description->eraseStreams(program->streams, program);
    description->programs.remove_if([p = program](const ProgramDescription& x) { return &x == p; });
    change = true;
  }
  // Comes after the removals, so that PMT decoders are built for the remaining programs only.
  // Until this call the old PMT decoders may point to removed programs, so nothing may be pushed
  // to them in between.
  if (change && listener != nullptr) listener->onPatDecoded(this);
}

// ---------------------------------------------------------------------------------------

DvbPsiPmtDecoder::DvbPsiPmtDecoder(MediaDescription* description, ProgramDescription* program,
                                   int level, Listener* listener,
                                   DvbPsiMessageListener* messageListener)
    : DvbPsiHandle(level, messageListener),
      description(description),
      program(program),
      listener(listener) {
  if (!dvbpsi_pmt_attach(handle, static_cast<uint16_t>(program->id), &DvbPsiPmtDecoder::onTable,
                         this)) {
    throw datastream::VexaMediaDemuxerException("Cannot attach DVBPSI PMT");
  }
}

DvbPsiPmtDecoder::~DvbPsiPmtDecoder() {
  if (dvbpsi_decoder_present(handle)) dvbpsi_pmt_detach(handle);
}

void DvbPsiPmtDecoder::onTable(void* self, dvbpsi_pmt_s* table) {
  auto* decoder = static_cast<DvbPsiPmtDecoder*>(self);
  try {
    decoder->handleTable(*table);
  } catch (...) {
    decoder->keepFailure();
  }
  dvbpsi_pmt_delete(table);
}

void DvbPsiPmtDecoder::handleTable(const dvbpsi_pmt_s& table) {
  if (!table.b_current_next) return;
  if (table.i_program_number != program->id) {
    throw datastream::VexaMediaDemuxerException("Program in PMT (%d) != program in PAT (%d)",
                                    static_cast<int>(table.i_program_number), program->id);
  }
  // Each decoder handles a repeated version once. lastVersion starts at -1, which no version
  // number equals, so the first table gets past this. A new PAT brings new decoders, which read
  // even an unchanged version again.
  if (table.i_version == lastVersion) return;
  lastVersion = table.i_version;

  bool change = false;
  program->pcrPid = table.i_pcr_pid;
  auto programDescriptors = recordsOf(table.p_first_descriptor);
  if (programDescriptors != program->descriptors) {
    program->descriptors = std::move(programDescriptors);
    change = true;
  }

  std::vector<uint32_t> pids;
  for (const dvbpsi_pmt_es_t* es = table.p_first_es; es != nullptr; es = es->p_next) {
    if (ignoredPids.count(es->i_pid) != 0) continue;
    // The lookup covers the whole description, so a PID listed by two programs is one shared
    // stream.
    StreamDescription* stream = description->findStream(es->i_pid);
    if (stream == nullptr) {
      StreamDescription fresh;
      fresh.id = es->i_pid;
      description->streams.push_back(std::move(fresh));
      stream = &description->streams.back();
      change = true;
    }
    // Kept to compare after the update: a new table version with the same content is not a change.
    const StreamDescription before = *stream;

    // The entry's descriptors replace those of an earlier version.
    stream->descriptors = recordsOf(es->p_first_descriptor);
    // The last descriptor that sets the hint wins. A registration descriptor followed by tag 0x6A
    // ends with the hint 0x6A.
    uint32_t hint = 0;
    for (const auto& d : stream->descriptors) {
      switch (d.tag) {
        case kTagRegistration:
          // Four bytes are packed high byte first, as fourCc() does for the labels in
          // classifyStream: 'A', 'C', '-', '3' gives 0x41432D33. Shorter data leaves the hint
          // alone.
          if (d.data.size() >= 4) {
            hint = (uint32_t(d.data[0]) << 24) | (uint32_t(d.data[1]) << 16) |
                   (uint32_t(d.data[2]) << 8) | uint32_t(d.data[3]);
          }
          break;
        case kTagTeletext:
        case kTagSubtitling:
          hint = static_cast<uint32_t>(d.tag);
          if (d.data.size() >= 4) stream->language.assign(d.data.begin(), d.data.begin() + 3);
          break;
        case kTagAc3:
        case kTagEac3:
        case kTagDts:
          hint = static_cast<uint32_t>(d.tag);
          break;
        case kTagIso639:
          // Four bytes are exactly one entry: three letters of language and one further byte. Data
          // of another length leaves the language as it was.
          if (d.data.size() == 4) stream->language.assign(d.data.begin(), d.data.begin() + 3);
          break;
        default:
          break;
      }
    }
    mpegts::classifyStream(*stream, es->i_type, hint);
    if (!(before == *stream)) change = true;
    if (std::find(pids.begin(), pids.end(), es->i_pid) == pids.end()) pids.push_back(es->i_pid);
  }

  // The order counts: {256, 257} turned into {257, 256} is a change although no stream is gone. A
  // PID repeated in the table was taken once above.
  if (pids != program->streams) {
    // Streams this program no longer lists leave the description unless another
    // program lists them.
    std::vector<uint32_t> gone;
    for (uint32_t pid : program->streams) {
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) gone.push_back(pid);
    }
    program->streams = std::move(pids);
    description->eraseStreams(gone, program);
    change = true;
  }

  // Set before the listener is called, because onPmtDecoded asks the decoders in its map, this one
  // included, whether they are done.
  decoded = true;
  if (change && listener != nullptr) listener->onPmtDecoded(this);
}

// ---------------------------------------------------------------------------------------

DvbPsiSdtDecoder::DvbPsiSdtDecoder(int level, MediaDescription* description, Listener* listener,
                                   DvbPsiMessageListener* messageListener)
    : DvbPsiHandle(level, messageListener), description(description), listener(listener) {
  // The SDT's PID can carry several tables, so a demux comes first, and onNewSubtable attaches a
  // table decoder for the wanted one.
  if (!dvbpsi_AttachDemux(handle, &DvbPsiSdtDecoder::onNewSubtable, this)) {
    throw datastream::VexaMediaDemuxerException("Cannot attach DVBPSI SDT subdemuxer");
  }
}

DvbPsiSdtDecoder::~DvbPsiSdtDecoder() {
  if (dvbpsi_decoder_present(handle)) dvbpsi_DetachDemux(handle);
}

void DvbPsiSdtDecoder::onNewSubtable(dvbpsi_s* h, uint8_t tableId, uint16_t extension,
                                     void* self) {
  auto* decoder = static_cast<DvbPsiSdtDecoder*>(self);
  if (tableId != kSdtActualTableId) return;  // SDT of other streams, BAT: not decoded
  if (!dvbpsi_sdt_attach(h, tableId, extension, &DvbPsiSdtDecoder::onTable, decoder)) {
    // Thrown and caught on the spot, because keepFailure() can only store an exception being
    // handled and none may leave through the library. push() raises it later.
    try {
      throw datastream::VexaMediaDemuxerException("Failed to attach SDT subdecoder");
    } catch (...) {
      decoder->keepFailure();
    }
  }
}

void DvbPsiSdtDecoder::onTable(void* self, dvbpsi_sdt_s* table) {
  auto* decoder = static_cast<DvbPsiSdtDecoder*>(self);
  try {
    decoder->handleTable(*table);
  } catch (...) {
    decoder->keepFailure();
  }
  dvbpsi_sdt_delete(table);
}

void DvbPsiSdtDecoder::handleTable(const dvbpsi_sdt_s& table) {
  if (!table.b_current_next) return;
  bool change = false;
  for (const dvbpsi_sdt_service_t* svc = table.p_first_service; svc != nullptr;
       svc = svc->p_next) {
    // The SDT can arrive before the PAT, so an unknown service becomes a program whose PMT PID is
    // not set here. The next current PAT finds it by number and fills in the PID, or removes it
    // when it is not listed.
    ProgramDescription* program = description->findProgram(svc->i_service_id);
    if (program == nullptr) {
      ProgramDescription p;
      p.id = svc->i_service_id;
      description->programs.push_back(std::move(p));
      program = &description->programs.back();
      change = true;
    }
    for (dvbpsi_descriptor_t* d = svc->p_first_descriptor; d != nullptr; d = d->p_next) {
      if (d->i_tag == kTagService) {
        // The decoded form hangs on the descriptor and is freed with the table, hence the copies
        // below. If decoding gives null, the raw record is still considered further down.
        const dvbpsi_service_dr_t* service = dvbpsi_DecodeServiceDr(d);
        if (service != nullptr) {
          // An empty name or provider does not overwrite one already known.
          if (service->i_service_name_length > 0) {
            std::string name = serviceText(service->i_service_name, service->i_service_name_length);
            if (name != program->name) {
              program->name = std::move(name);
              change = true;
            }
          }
          if (service->i_service_provider_name_length > 0) {
            std::string provider = serviceText(service->i_service_provider_name,
                                               service->i_service_provider_name_length);
            if (provider != program->provider) {
              program->provider = std::move(provider);
              change = true;
            }
          }
        }
      }
      // Matched by tag alone: a record already present keeps its data, and a second descriptor
      // with the same tag is not added.
      const bool present = std::any_of(program->descriptors.begin(), program->descriptors.end(),
                                       [tag = d->i_tag](const DescriptorRecord& r) { return r.tag == tag; });
      if (!present) {
        DescriptorRecord r;
        r.tag = d->i_tag;
        if (d->p_data != nullptr) r.data.assign(d->p_data, d->p_data + d->i_length);
        program->descriptors.push_back(std::move(r));
        change = true;
      }
    }
  }
  if (change && listener != nullptr) listener->onSdtDecoded();
}

// ---------------------------------------------------------------------------------------

DvbPsiDecoder::DvbPsiDecoder(int level, MediaDescription* description,
                             std::set<int32_t> ignoredPids, Listener* listener,
                             DvbPsiMessageListener* messageListener, MonotonicClock clock)
    : level(level),
      description(description),
      ignoredPids(std::move(ignoredPids)),
      listener(listener),
      messageListener(messageListener),
      clock(std::move(clock)),
      patDecoder(level, description, this, messageListener),
      sdtDecoder(level, description, this, messageListener) {}

DvbPsiDecoder::~DvbPsiDecoder() {
  pmtDecoders.clear();
  retiredPmtDecoders.clear();
}

uint64_t DvbPsiDecoder::monotonicMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Fractions of a microsecond are cut off: 2 s and 5000999 ns give 2005000.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool DvbPsiDecoder::sdtWaitOver() const {
  // Without a wait the tables count from the packet that completed them. (Asking whether
  // more than no time had passed since the PAT put the announcement on that packet, or on
  // the next one when both came within one microsecond: how fast the bytes arrived then
  // decided whether the first PCR after the tables was used.)
  if (sdtDecoded || sdtWait == 0) return true;
  // The wait must be exceeded, not just reached: with patTime 1000 and sdtWait 500, a clock of
  // 1500 still waits and 1501 does not. The unsigned difference relies on a clock that never goes
  // back.
  return clock() - patTime > sdtWait;
}

bool DvbPsiDecoder::pushPacket(const uint8_t* packet) {
  if (packet[0] != ts::kSyncByte) throw datastream::VexaMediaSyncLostException("Pushed non - MPEG-TS packet");
  // The PID is 13 bits wide: the low 5 bits of the second byte, then the third byte. Bytes 0x41,
  // 0x00 give 256; the mask removes the flags above.
  const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
  bool consumed = true;
  // Decoders retired by this push are released on every way out of it.
  struct Release {
    std::vector<std::unique_ptr<DvbPsiPmtDecoder>>& retired;
    ~Release() { retired.clear(); }
  } release{retiredPmtDecoders};

  if (pid == kSdtPid) {
    consumed = sdtDecoder.push(packet);
  } else if (pid == kPatPid) {
    consumed = patDecoder.push(packet);
  } else {
    auto it = pmtDecoders.find(pid);
    if (it != pmtDecoders.end()) {
      consumed = it->second->push(packet);
    } else {
      consumed = false;
    }
  }

  // Checked on packets of any PID, since a wait can run out between tables. The library has
  // returned by now, so the owner is not called from inside a handler. If a push throws, the flags
  // stay set and a later packet makes the announcement.
  if (changed && allPmtsDecoded && sdtWaitOver()) {
    // Cleared before the call, so that an exception from the listener does not bring the same
    // announcement again.
    changed = false;
    if (listener != nullptr) listener->onDecoderInfo(this);
  }
  return consumed;
}

void DvbPsiDecoder::onPatDecoded(DvbPsiPatDecoder*) {
  // Drops an announcement still pending for the previous programs; onPmtDecoded raises the flag
  // again when the new PMTs are in.
  changed = false;
  // Called from inside the PAT push: the old decoders may not be destroyed yet.
  for (auto& [pid, decoder] : pmtDecoders) retiredPmtDecoders.push_back(std::move(decoder));
  pmtDecoders.clear();
  allPmtsDecoded = false;
  if (sdtWait > 0) patTime = clock();
  for (auto& program : description->programs) {
    if (program.pmtPid == kPatPid) continue;  // known only from the SDT
    // The decoder keeps a pointer to its program, so entries of description->programs have to stay
    // at their address while others are added or removed.
    auto decoder = std::make_unique<DvbPsiPmtDecoder>(description, &program, level, this,
                                                      messageListener);
    decoder->setIgnoredPids(ignoredPids);
    auto& slot = pmtDecoders[program.pmtPid];
    if (slot) retiredPmtDecoders.push_back(std::move(slot));
    slot = std::move(decoder);
  }
}

// With three programs, the first two reports return from the loop and the third sets the flags. A
// later version of one PMT gets through at once, since decoders stay decoded until the next PAT
// replaces them.
void DvbPsiDecoder::onPmtDecoded(DvbPsiPmtDecoder*) {
  for (const auto& [pid, decoder] : pmtDecoders) {
    if (!decoder->isDecoded()) return;
  }
  allPmtsDecoded = true;
  changed = true;
}

// Leaves allPmtsDecoded alone, so an SDT that arrives before the last PMT announces nothing by
// itself.
void DvbPsiDecoder::onSdtDecoded() {
  sdtDecoded = true;
  changed = true;
}

}  // namespace feedtap::mpegts
