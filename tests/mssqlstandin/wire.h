#pragma once
// The TDS wire code of the stand-in: byte buffers, UTF-16, the transport (plain or TLS through
// memory BIOs), token encoders and the decoding of RPC parameter values.

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/mssqlstandin/standin.h"

namespace brevane::mssqlstandin::wire {

// Packet types.
inline constexpr uint8_t kSQLBatch = 1, kRPC = 3, kReply = 4, kAttention = 6, kTransaction = 14,
                         kLogin7 = 16, kPrelogin = 18;
// DONE status bits.
inline constexpr uint16_t kDoneFinal = 0x00, kDoneMore = 0x01, kDoneError = 0x02,
                          kDoneCount = 0x10, kDoneAttn = 0x20;
// The collation every character column and parameter carries (SQL_Latin1_General_CP1_CI_AS).
inline constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::u16string ToUTF16(std::string_view utf8);
std::string ToUTF8(std::u16string_view utf16);
std::string ToUTF8(const uint8_t* le, size_t units);  // UTF-16LE bytes

class Buf {
 public:
  std::string data;
  void U8(uint8_t v) { data.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { U8(v & 0xff); U8(v >> 8); }
  void U16BE(uint16_t v) { U8(v >> 8); U8(v & 0xff); }
  void U32(uint32_t v) { for (int i = 0; i < 4; i++) U8((v >> (8 * i)) & 0xff); }
  void U64(uint64_t v) { for (int i = 0; i < 8; i++) U8((v >> (8 * i)) & 0xff); }
  void Bytes(std::string_view b) { data.append(b); }
  void UCS2(std::string_view utf8);  // UTF-16LE, no length
  void BVarChar(std::string_view utf8);   // 1-byte length in UTF-16 units
  void USVarChar(std::string_view utf8);  // 2-byte length in UTF-16 units
};

// Reads little-endian values from a byte range; throws ProtocolError past its end.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  uint8_t U8();
  uint16_t U16();
  uint16_t U16BE();
  uint32_t U32();
  uint64_t U64();
  std::string_view Take(size_t n);
  std::string UCS2(size_t units);
  size_t Pos() const { return pos_; }
  size_t Left() const { return d_.size() - pos_; }
  void Seek(size_t p);

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// The byte stream of one session: plain TCP, or TLS records over it through memory BIOs (so that
// the handshake can travel inside TDS packets and the session can drop back to plain text after
// a login-only encryption).
class Transport {
 public:
  explicit Transport(int fd) : fd_(fd) {}
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool ReadExact(char* p, size_t n);
  bool Write(std::string_view bytes);
  // Whether input is waiting (for an attention while an answer is paused).
  bool Pending(int timeout_ms);
  int fd() const { return fd_; }

  // TLS: the handshake's records travel as the payload of PRELOGIN packets.
  bool Handshake(SSL_CTX* ctx, uint16_t packet_size);
  void DropTls();  // back to plain text after the login packet
  bool Encrypted() const { return tls_; }

  // One message of packets up to the end-of-message bit; false at the end of the stream.
  bool ReadMessage(uint8_t& type, std::string& payload);
  // A message split into packets of at most `packet_size` bytes; `last` sets end-of-message on
  // the final packet.
  bool SendPackets(uint8_t type, std::string_view payload, uint16_t packet_size, bool last = true);

 private:
  bool RecvInto();
  bool Flush();
  bool RawRead(char* p, size_t n);
  bool RawWrite(std::string_view b);
  int fd_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  bool tls_ = false;
  uint8_t packet_id_ = 1;
};

// Tokens.
void PutDone(Buf& b, uint8_t token, uint16_t status, uint64_t rows);
void PutMessage(Buf& b, const Message& m, const std::string& server);
void PutEnvChange(Buf& b, uint8_t type, std::string_view now, std::string_view before);
void PutResultSet(Buf& b, const ResultSet& rs);  // COLMETADATA and ROWs

// One RPC parameter value as text (the TYPE_INFO and value are consumed from the reader).
Value ReadParamValue(Reader& r);

// Text forms of typed values (shared with the model's answers).
bool ParseDateTime(std::string_view text, int64_t& days, int64_t& msec);  // days since 1900-01-01
std::string FormatDateTime(int64_t days, int64_t msec);
bool ParseGuid(std::string_view text, uint8_t out[16]);  // SQL Server byte order
std::string FormatGuid(const uint8_t in[16]);

}  // namespace brevane::mssqlstandin::wire
