#pragma once
// A UDP socket as an input (read mode) or output (write mode), unicast or multicast.
//
// URL: "udp://[iface@|@]a.b.c.d[:port]" (also "rtp://", read as plain datagrams).
// The socket is bound to the URL's address and port (53764 when none is given); a
// multicast address is joined on the named interface's IPv4 address, or on any. Several
// receivers may share a multicast group and port; a unicast port that another socket holds
// fails the open with VexaDataStreamPortTakenException.

#include <netinet/in.h>

#include "feedtap/src/datastream/vexa_data_stream.h"

namespace feedtap::datastream {

class VexaUdpDataStream : public VexaDataStream {
 public:
  static constexpr uint16_t kDefaultPort = 53764;
  static constexpr int kReadBufferSize = 1048576;
  static constexpr int kWriteBufferSize = 32768;
  static constexpr size_t kMaxDatagram = 65507;

  // Raises VexaMediaInvalidParameterException for a URL that does not parse.
  VexaUdpDataStream(int mode, const std::string& url);
  ~VexaUdpDataStream() override;

  void open() override;
  void shutdown() override;
  int64_t read(uint8_t* buffer, size_t capacity) override;
  int64_t write(const uint8_t* data, size_t size) override;
  int64_t getSize() override { return 0; }
  bool isSupportSeekType(int) override { return false; }
  int64_t seek(int seekType, int64_t offset) override;
  void close() override;

  void joinGroup();
  void leaveGroup();

  // What the URL said, for inspection.
  const sockaddr_in& getAddress() const { return address; }
  in_addr getInterfaceAddress() const { return interfaceAddress; }
  bool isMulticast() const { return multicast; }
  bool isJoined() const { return joined; }

 private:
  void parseUrl();
  [[noreturn]] void failOpen(int fd, const char* format);

  sockaddr_in address{};
  bool joined = false;
  in_addr interfaceAddress{};
  int bufferSize;
  bool multicast = false;
  int ttl = 255;
};

}  // namespace feedtap::datastream
