#pragma once
// Common Encryption (ISO/IEC 23001-7) of a clear fragmented-MP4 byte sequence for one
// track: an init segment alone (ftyp, moov) or followed by fragments (moof, mdat).
//
//   mp4::CencParams params;
//   params.scheme = mp4::CencScheme::Cenc;     // or Cbcs
//   params.kid = kid; params.key = key;        // 16 bytes each
//   params.iv = constantIv;                    // 'cbcs' only; 'cenc' draws its own IVs
//   mp4::Result<mp4::Bytes> out = mp4::encryptCenc(params, 1, initAndFragment);
//   if (!out) { log(out.error().message); answer("Can't encrypt segment CENC"); }
//
// What comes out: 'ftyp' first (the input's brands plus 'iso6', or 'mp42' 0 ['iso6'] when
// the input had none), then every other top-level box in input order. In 'moov' the
// sample entries of the protected track become 'encv' or 'enca' with a last child
// 'sinf' (frma, schm, schi/tenc with the KID); optional 'pssh' boxes end the 'moov'.
// Every 'moof' is rebuilt: tfhd bases on the moof, every trun gets a data offset, the
// protected traf gains saiz, saio and senc, and a new 'mdat' follows with the samples
// of the moof in traf order (an 'mdat' after a moof is replaced by it). A segment index
// ('sidx') keeps its place, and its first offset and referenced sizes count the rebuilt
// boxes (a reader that walks the index, or checks that it covers the file, finds every
// moof where the index says); one whose references do not fall on top-level boxes of
// the input is copied as it came.
//
// Schemes:
// - 'cenc': AES-128-CTR, a 16-byte IV per sample in senc. The first IV of a call has
//   8 random bytes (RAND_bytes) in its high half and 0 in its low half, and the low
//   half counts on by the blocks each sample used, so no counter block repeats under
//   one key however many segments are built. (`fixedIv` replaces the random start for
//   reproducible tests.)
// - 'cbcs': AES-128-CBC with the constant IV `iv` from tenc; video with the 1:9
//   pattern, restarting from the IV at every subsample; audio whole blocks only.
// Video subsamples keep the NAL length prefix and the NAL header clear (for 'cbcs'
// AVC also the slice header); non-VCL NAL units stay clear; protected bytes of a 'cenc'
// subsample are whole blocks, the leftover sits in the clear part before them.
//
// Failures (never clear media under a protected name): no movie or no track
// `trackId`; a track that cannot be protected (not audio or video, already
// protected, 'cbcs' HEVC); fragments present but no sample of the track protected;
// a sample or NAL unit that runs past its data; a sample's auxiliary information
// larger than 255 bytes. Stateless: any number of threads may call it at once.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mp4/boxes.h"
#include "mp4/error.h"

namespace mp4 {

enum class CencScheme { Cenc, Cbcs };

struct CencParams {
  CencScheme scheme = CencScheme::Cenc;
  Key16 kid{};
  Key16 key{};
  Key16 iv{};                    // 'cbcs': the constant IV; not used by 'cenc'
  std::optional<Key16> fixedIv;  // 'cenc': the first sample's IV instead of a random one (tests)
  std::vector<ProtectionSystemHeader> pssh;  // written at the end of the moov
};

// The pattern of 'cbcs' video: 1 block encrypted, 9 clear.
constexpr uint8_t kCbcsCryptBlocks = 1;
constexpr uint8_t kCbcsSkipBlocks = 9;

Result<Bytes> encryptCenc(const CencParams& params, uint32_t trackId, std::span<const uint8_t> data);

}  // namespace mp4
