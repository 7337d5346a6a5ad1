#pragma once
// Errors of the media inputs and of the transport-stream demuxer.
//
// Every exception carries a fixed-size text built at the throw site from a literal
// printf format; callers pass URLs and other outside text only as arguments.

#include <cstdarg>
#include <exception>

namespace feedtap::datastream {

class VexaMediaException : public std::exception {
 public:
  static constexpr int kMessageSize = 1024;

  VexaMediaException(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* what() const noexcept override { return message; }

 protected:
  VexaMediaException() { message[0] = '\0'; }
  void formatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

 private:
  char message[kMessageSize];
};

#define VEXA_MEDIA_EXCEPTION(Name)                                                   \
  class Name : public VexaMediaException {                                           \
   public:                                                                           \
    Name(const char* format, ...) __attribute__((format(printf, 2, 3))) {            \
      va_list args;                                                                  \
      va_start(args, format);                                                        \
      formatV(format, args);                                                         \
      va_end(args);                                                                  \
    }                                                                                \
  }

VEXA_MEDIA_EXCEPTION(VexaDataStreamAlreadyOpenedException);
VEXA_MEDIA_EXCEPTION(VexaDataStreamErrorException);
// A unicast UDP port that another socket holds: trying again does not help.
VEXA_MEDIA_EXCEPTION(VexaDataStreamPortTakenException);
VEXA_MEDIA_EXCEPTION(VexaMediaInterruptedException);
VEXA_MEDIA_EXCEPTION(VexaDataStreamNotOpenedException);
VEXA_MEDIA_EXCEPTION(VexaMediaUnsupportedException);
VEXA_MEDIA_EXCEPTION(VexaMediaInvalidParameterException);
VEXA_MEDIA_EXCEPTION(VexaMediaUnexistingStreamException);
VEXA_MEDIA_EXCEPTION(VexaMediaUnexistingProgramException);
VEXA_MEDIA_EXCEPTION(VexaMediaSyncLostException);
VEXA_MEDIA_EXCEPTION(VexaMediaDemuxerException);

#undef VEXA_MEDIA_EXCEPTION

}  // namespace feedtap::datastream
