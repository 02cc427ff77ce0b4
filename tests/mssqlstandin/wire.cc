/*
 * Turns typed values into the bytes of TDS messages and back, and moves those messages over a
 * socket. Outgoing tokens are appended to a Buf, whose data can then go to Transport::SendPackets
 * as a payload. Incoming packets are joined by ReadMessage, and a Reader walks the joined payload
 * with bounds checks. Values travel between the two sides as optional text, with an empty optional
 * standing for SQL NULL. In Transport the tls_ flag decides whether bytes pass through OpenSSL's
 * memory BIOs or go straight to the socket, so Handshake must succeed before traffic is encrypted.
 * Socket failures come back as false, while malformed payloads throw ProtocolError.
 */
#include "tests/mssqlstandin/wire.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace brevane::mssqlstandin::wire {

// Numeric(25,0) values need more than 64 bits.
__extension__ typedef unsigned __int128 u128;

// The lead byte picks the sequence length and the loop advances by it. Continuation bytes are
// masked, not validated, and a byte that fits no branch becomes one unit of the same value, so bad
// input yields odd text instead of an error.
std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    }
    i += n;
    if (cp >= 0x10000) {
      // Code points past the 16-bit range need a surrogate pair. U+1F600 leaves 0xF600 here, whose
      // top ten bits give 0xD83D and low ten bits 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

static void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToUTF8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    uint32_t cp = s[i];
    // A pair is joined when a high surrogate is directly followed by a low one. An unpaired
    // surrogate falls through and is encoded by itself as three bytes.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    }
    AppendUTF8(out, cp);
  }
  return out;
}

// The caller must supply 2 * units readable bytes. Building units byte by byte makes the result
// independent of host byte order and of the alignment of the pointer.
std::string ToUTF8(const uint8_t* le, size_t units) {
  std::u16string u;
  u.reserve(units);
  for (size_t i = 0; i < units; i++) u.push_back(static_cast<char16_t>(le[2 * i] | (le[2 * i + 1] << 8)));
  return ToUTF8(u);
}

void Buf::UCS2(std::string_view utf8) {
  for (char16_t c : ToUTF16(utf8)) U16(c);
}
void Buf::BVarChar(std::string_view utf8) {
  auto u = ToUTF16(utf8);
  // The prefix is one byte and counts UTF-16 units, not bytes, so longer text is cut to keep the
  // prefix and the units that follow in step.
  if (u.size() > 255) u.resize(255);
  U8(static_cast<uint8_t>(u.size()));
  for (char16_t c : u) U16(c);
}
void Buf::USVarChar(std::string_view utf8) {
  auto u = ToUTF16(utf8);
  if (u.size() > 65535) u.resize(65535);
  U16(static_cast<uint16_t>(u.size()));
  for (char16_t c : u) U16(c);
}

// The fixed-width readers all go through Take, which does the bounds check and the advance. Their
// casts to uint8_t stop a signed char from smearing its sign bit over the higher bytes.
uint8_t Reader::U8() { return static_cast<uint8_t>(Take(1)[0]); }
uint16_t Reader::U16() {
  auto b = Take(2);
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
}
uint16_t Reader::U16BE() {
  auto b = Take(2);
  return static_cast<uint16_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
}
uint32_t Reader::U32() {
  auto b = Take(4);
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}
uint64_t Reader::U64() {
  auto b = Take(8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}
// The returned view points into the bytes the Reader was built on, so it must not outlive them. A
// failed call leaves the position unchanged.
std::string_view Reader::Take(size_t n) {
  if (n > Left()) throw ProtocolError("truncated message");
  auto v = d_.substr(pos_, n);
  pos_ += n;
  return v;
}
std::string Reader::UCS2(size_t units) {
  auto b = Take(units * 2);
  return ToUTF8(reinterpret_cast<const uint8_t*>(b.data()), units);
}
void Reader::Seek(size_t p) {
  // Seeking exactly to the end is allowed and leaves nothing to read.
  if (p > d_.size()) throw ProtocolError("offset beyond the message");
  pos_ = p;
}

Transport::~Transport() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
}

// A stream socket may deliver fewer bytes than asked for, so this loops until n have arrived. A
// peer that closes midway gives false, with the bytes read so far already consumed.
bool Transport::RawRead(char* p, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd_, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool Transport::RawWrite(std::string_view b) {
  while (!b.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the process.
    ssize_t k = send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    b.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

// Does a single successful recv and hands over whatever came, even part of a TLS record. The
// caller retries its SSL call and returns here if OpenSSL still needs more.
bool Transport::RecvInto() {
  char buf[16384];
  ssize_t k;
  do {
    k = recv(fd_, buf, sizeof buf, 0);
  } while (k < 0 && errno == EINTR);
  if (k <= 0) return false;
  BIO_write(rbio_, buf, static_cast<int>(k));
  return true;
}

// OpenSSL writes its records into wbio_ and does not touch the socket, so they reach the peer when
// this drains them.
bool Transport::Flush() {
  char buf[16384];
  int k;
  while ((k = BIO_read(wbio_, buf, sizeof buf)) > 0) {
    if (!RawWrite(std::string_view(buf, static_cast<size_t>(k)))) return false;
  }
  return true;
}

bool Transport::ReadExact(char* p, size_t n) {
  if (!tls_) return RawRead(p, n);
  while (n > 0) {
    int k = SSL_read(ssl_, p, static_cast<int>(n));
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    int err = SSL_get_error(ssl_, k);
    if (err != SSL_ERROR_WANT_READ) return false;
    // Output goes first because OpenSSL may have queued records during the read, and waiting for
    // input while the peer waits for those could stall both ends.
    if (!Flush() || !RecvInto()) return false;
  }
  return true;
}

bool Transport::Write(std::string_view bytes) {
  if (!tls_) return RawWrite(bytes);
  while (!bytes.empty()) {
    int k = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (k <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(k));
  }
  // SSL_write has merely filled wbio_ up to this point; nothing has been sent until the flush.
  return Flush();
}

bool Transport::Pending(int timeout_ms) {
  // Bytes already pulled off the socket are invisible to poll, so decrypted data and unread
  // records are checked first. Without this, a request that has already arrived could look absent.
  if (tls_ && (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0)) return true;
  pollfd p{fd_, POLLIN, 0};
  // A hangup or socket error also makes poll return a positive count, so true can mean that the
  // next read will fail.
  return poll(&p, 1, timeout_ms) > 0;
}

// Appends packet bodies until a header carries the end-of-message bit. The type reported is that
// of the last header read, and after a false return the payload may hold part of a message.
bool Transport::ReadMessage(uint8_t& type, std::string& payload) {
  payload.clear();
  for (;;) {
    char h[8];
    if (!ReadExact(h, 8)) return false;
    type = static_cast<uint8_t>(h[0]);
    uint8_t status = static_cast<uint8_t>(h[1]);
    size_t len = (static_cast<uint8_t>(h[2]) << 8) | static_cast<uint8_t>(h[3]);
    // The big-endian length includes the 8 header bytes. A smaller value would wrap around in the
    // subtraction below and ask for a huge resize.
    if (len < 8) return false;
    size_t at = payload.size();
    payload.resize(at + len - 8);
    if (!ReadExact(payload.data() + at, len - 8)) return false;
    if (status & 0x01) return true;
  }
}

bool Transport::SendPackets(uint8_t type, std::string_view payload, uint16_t packet_size, bool last) {
  // A packet size with no room for a body falls back to 4088 bytes, since a room of zero would
  // keep the loop from ever finishing.
  size_t room = packet_size > 8 ? packet_size - 8u : 4088u;
  std::string out;
  // Running the body before the test lets an empty payload still produce one bare header. With a
  // packet size of 4096, a 10000-byte payload becomes bodies of 4088, 4088 and 1824 bytes, and the
  // last header gives 1832 as its length.
  do {
    size_t n = std::min(room, payload.size());
    // With last set to false no packet gets the end bit, so a later call can continue the same
    // message.
    bool end = last && n == payload.size();
    size_t len = n + 8;
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(end ? 0x01 : 0x00));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xff));
    out.push_back(0);
    out.push_back(0);
    // The id runs on across messages and wraps from 255 to 0.
    out.push_back(static_cast<char>(packet_id_++));
    out.push_back(0);
    out.append(payload.substr(0, n));
    payload.remove_prefix(n);
  } while (!payload.empty());
  return Write(out);
}

// Alternates between letting OpenSSL advance and feeding it the client's next record or packet.
// While this runs tls_ is still false, which is what makes SendPackets put the wrapped records on
// the socket unencrypted by the session.
bool Transport::Handshake(SSL_CTX* ctx, uint16_t packet_size) {
  ssl_ = SSL_new(ctx);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // Ownership of both BIOs passes to ssl_ here; rbio_ and wbio_ remain as borrowed pointers.
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_accept_state(ssl_);
  for (;;) {
    int r = SSL_do_handshake(ssl_);
    std::string out;
    char buf[16384];
    int k;
    while ((k = BIO_read(wbio_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
    // Output is sent before the result is examined, because the step that completes the handshake
    // can also produce records the client needs, and a failing step can leave an alert.
    if (!out.empty() && !SendPackets(kPrelogin, out, packet_size)) return false;
    if (r == 1) break;
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
      // The error queue belongs to the thread, so leftovers could mislead a later SSL_get_error
      // call on it.
      ERR_clear_error();
      return false;
    }
    // The client wraps its handshake records in PRELOGIN packets, but some clients send their
    // last flight (TLS 1.3's Finished) as bare records: both are read.
    char first;
    if (!RawRead(&first, 1)) return false;
    std::string in;
    // One byte tells the two forms apart: PRELOGIN is 18, while TLS record types start at 20. The
    // remaining seven header bytes hold the length at offsets 1 and 2.
    if (static_cast<uint8_t>(first) == kPrelogin) {
      char h[7];
      if (!RawRead(h, 7)) return false;
      size_t len = (static_cast<uint8_t>(h[1]) << 8) | static_cast<uint8_t>(h[2]);
      if (len < 8) return false;
      in.resize(len - 8);
      if (!RawRead(in.data(), in.size())) return false;
    } else {
      char h[4];
      if (!RawRead(h, 4)) return false;
      size_t len = (static_cast<uint8_t>(h[2]) << 8) | static_cast<uint8_t>(h[3]);
      // The five record header bytes go back in front of the body because OpenSSL must see the
      // complete record. In the packet branch the TDS header is dropped instead.
      in.push_back(first);
      in.append(h, 4);
      size_t at = in.size();
      in.resize(at + len);
      if (!RawRead(in.data() + at, len)) return false;
    }
    BIO_write(rbio_, in.data(), static_cast<int>(in.size()));
  }
  tls_ = true;
  return true;
}

// Clears the flag and nothing else: ssl_ lives on until the destructor, while reads and writes go
// directly to the socket.
void Transport::DropTls() { tls_ = false; }

void PutDone(Buf& b, uint8_t token, uint16_t status, uint64_t rows) {
  b.U8(token);
  b.U16(status);
  b.U16(0);
  b.U64(rows);
}

void PutMessage(Buf& b, const Message& m, const std::string& server) {
  // The token's length precedes its contents, so the body is built separately and measured. It has
  // to fit the 16-bit length field.
  Buf body;
  body.U32(static_cast<uint32_t>(m.number));
  body.U8(static_cast<uint8_t>(m.state));
  body.U8(static_cast<uint8_t>(m.severity));
  body.USVarChar(m.text);
  body.BVarChar(server);
  body.BVarChar("");
  body.U32(1);
  // Severity above 10 selects the ERROR token, and 10 or below the INFO token.
  b.U8(m.severity > 10 ? 0xAA : 0xAB);
  b.U16(static_cast<uint16_t>(body.data.size()));
  b.Bytes(body.data);
}

void PutEnvChange(Buf& b, uint8_t type, std::string_view now, std::string_view before) {
  Buf body;
  body.U8(type);
  // These lengths count bytes, whereas the other types carry text whose lengths count UTF-16
  // units.
  if (type == 7) {  // collation: B_VARBYTE
    body.U8(static_cast<uint8_t>(now.size()));
    body.Bytes(now);
    body.U8(static_cast<uint8_t>(before.size()));
    body.Bytes(before);
  } else {
    body.BVarChar(now);
    body.BVarChar(before);
  }
  b.U8(0xE3);
  b.U16(static_cast<uint16_t>(body.data.size()));
  b.Bytes(body.data);
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years are treated as starting in March,
// which puts the leap day last and keeps month offsets regular. For 1900-01-01 the year becomes
// 1899, era 4, year 299 of the era and day 306, giving -25567.
static int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years; January and February get their year
// back in the last step.
static void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

static const int64_t kEpoch1900 = DaysFromCivil(1900, 1, 1);

bool ParseDateTime(std::string_view t, int64_t& days, int64_t& msec) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0;
  int n = 0;
  std::string text(t);
  // Any single character may separate date and time. If the seconds are missing, the date is
  // scanned again, but hours and minutes found by this first scan stay set, so "2024-01-01 10:30"
  // keeps its 10:30.
  if (sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d%n", &y, &mo, &d, &sep, &h, &mi, &s, &n) < 7) {
    if (sscanf(text.c_str(), "%d-%d-%d", &y, &mo, &d) != 3) return false;
    n = static_cast<int>(text.size());
  }
  int64_t frac = 0;
  if (static_cast<size_t>(n) < text.size() && text[static_cast<size_t>(n)] == '.') {
    int digits = 0;
    for (size_t i = static_cast<size_t>(n) + 1; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); i++) {
      // Digits past the third are skipped, not rounded, and shorter fractions are padded below:
      // ".5" gives 500 and ".1239" gives 123.
      if (digits < 3) {
        frac = frac * 10 + (text[i] - '0');
        digits++;
      }
    }
    while (digits < 3) {
      frac *= 10;
      digits++;
    }
  }
  days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - kEpoch1900;
  msec = ((h * 60 + mi) * 60 + s) * 1000LL + frac;
  return true;
}

// Expects msec to be a non-negative time within one day, since the hours are not reduced or
// carried into the date. 37230123 prints as 10:20:30.123.
std::string FormatDateTime(int64_t days, int64_t msec) {
  int y;
  unsigned m, d;
  CivilFromDays(days + kEpoch1900, y, m, d);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%03lld", y, m, d,
           static_cast<long long>(msec / 3600000), static_cast<long long>(msec / 60000 % 60),
           static_cast<long long>(msec / 1000 % 60), static_cast<long long>(msec % 1000));
  return buf;
}

static int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dashes and braces are skipped between byte pairs, and exactly 16 bytes must result. The output
// array is written on success alone.
bool ParseGuid(std::string_view text, uint8_t out[16]) {
  uint8_t raw[16];
  int n = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '-' || text[i] == '{' || text[i] == '}') continue;
    if (i + 1 >= text.size() || n >= 16) return false;
    int a = Hex(text[i]), b = Hex(text[i + 1]);
    if (a < 0 || b < 0) return false;
    raw[n++] = static_cast<uint8_t>(a * 16 + b);
    i++;
  }
  if (n != 16) return false;
  // The first three groups are little-endian on the wire.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Text beginning 00112233-4455-6677 is stored as 33 22 11 00 55 44 77 66.
  for (int i = 0; i < 16; i++) out[i] = raw[order[i]];
  return true;
}

std::string FormatGuid(const uint8_t in[16]) {
  char buf[40];
  snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           in[3], in[2], in[1], in[0], in[5], in[4], in[7], in[6], in[8], in[9], in[10], in[11], in[12],
           in[13], in[14], in[15]);
  return buf;
}

namespace {

bool ParseUnsigned128(std::string_view t, u128& v, bool& negative) {
  negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // 38 digits is the limit because the largest such number is still below 2^128, so the
  // accumulation cannot overflow.
  if (t.empty() || t.size() > 38) return false;
  v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

std::string Unsigned128Text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Chosen once per column, because the column's type description and all of its row values must use
// the same layout.
struct ColumnWire {
  bool plp = false;  // nvarchar(max)
};

// The layouts declared here must match what PutValue writes, or the client loses its place in the
// rows. Integers use the nullable form, where the width is a length byte.
void PutTypeInfo(Buf& b, Type t, const ColumnWire& w) {
  switch (t) {
    case Type::kInt: b.U8(0x26); b.U8(4); break;
    case Type::kBigInt: b.U8(0x26); b.U8(8); break;
    case Type::kSmallInt: b.U8(0x26); b.U8(2); break;
    case Type::kTinyInt: b.U8(0x26); b.U8(1); break;
    case Type::kBit: b.U8(0x68); b.U8(1); break;
    case Type::kNVarChar:
      b.U8(0xE7);
      // The limit is in bytes, so 8000 means 4000 UTF-16 units; 0xFFFF announces the chunked form.
      b.U16(w.plp ? 0xFFFF : 8000);
      b.Bytes(std::string_view(reinterpret_cast<const char*>(kCollation), 5));
      break;
    case Type::kDateTime: b.U8(0x6F); b.U8(8); break;
    case Type::kGuid: b.U8(0x24); b.U8(16); break;
    case Type::kNumeric: b.U8(0x6C); b.U8(13); b.U8(25); b.U8(0); break;
    case Type::kFloat: b.U8(0x6D); b.U8(8); break;
    case Type::kVarBinary: b.U8(0xA5); b.U16(8000); break;
  }
}

void PutIntN(Buf& b, int width, int64_t v) {
  b.U8(static_cast<uint8_t>(width));
  for (int i = 0; i < width; i++) b.U8(static_cast<uint8_t>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}

// Accepts boolean words as well as digits. Other text makes std::stoll throw, and PutValue lets
// that exception pass to its caller.
int64_t ToInt(const std::string& s) {
  if (s == "true" || s == "TRUE") return 1;
  if (s == "false" || s == "FALSE") return 0;
  return std::stoll(s);
}

// NULL depends on the length field: zero for one-byte lengths, 0xFFFF for two-byte lengths and all
// ones for the chunked form. Dates, GUIDs and numerics that fail to parse are also sent as NULL.
void PutValue(Buf& b, Type t, const ColumnWire& w, const Value& v) {
  switch (t) {
    case Type::kInt:
    case Type::kBigInt:
    case Type::kSmallInt:
    case Type::kTinyInt: {
      if (!v) return b.U8(0);
      int width = t == Type::kInt ? 4 : t == Type::kBigInt ? 8 : t == Type::kSmallInt ? 2 : 1;
      return PutIntN(b, width, ToInt(*v));
    }
    case Type::kBit:
      if (!v) return b.U8(0);
      b.U8(1);
      return b.U8(ToInt(*v) != 0 ? 1 : 0);
    case Type::kNVarChar: {
      if (w.plp) {
        if (!v) return b.U64(~0ULL);
        auto u = ToUTF16(*v);
        b.U64(u.size() * 2);
        // A zero chunk length ends the value, so an empty string writes no chunk and goes straight
        // to the terminator.
        if (!u.empty()) {
          b.U32(static_cast<uint32_t>(u.size() * 2));
          for (char16_t c : u) b.U16(c);
        }
        return b.U32(0);
      }
      if (!v) return b.U16(0xFFFF);
      auto u = ToUTF16(*v);
      b.U16(static_cast<uint16_t>(u.size() * 2));
      for (char16_t c : u) b.U16(c);
      return;
    }
    case Type::kDateTime: {
      int64_t days, ms;
      if (!v || !ParseDateTime(*v, days, ms)) return b.U8(0);
      b.U8(8);
      b.U32(static_cast<uint32_t>(days));
      // Time is sent in ticks of 1/300 second, rounded to the nearest: 123 ms becomes 37 ticks,
      // which DateTimeText turns back into 123 ms.
      return b.U32(static_cast<uint32_t>((ms * 300 + 500) / 1000));
    }
    case Type::kGuid: {
      uint8_t g[16];
      if (!v || !ParseGuid(*v, g)) return b.U8(0);
      b.U8(16);
      return b.Bytes(std::string_view(reinterpret_cast<const char*>(g), 16));
    }
    case Type::kNumeric: {
      u128 n;
      bool neg;
      if (!v || !ParseUnsigned128(*v, n, neg)) return b.U8(0);
      b.U8(13);
      // The sign byte is 1 for zero or positive values and 0 for negative ones. With the 12
      // magnitude bytes it makes up the length of 13.
      b.U8(neg ? 0 : 1);
      for (int i = 0; i < 12; i++) b.U8(static_cast<uint8_t>((n >> (8 * i)) & 0xff));
      return;
    }
    case Type::kFloat: {
      if (!v) return b.U8(0);
      double d = std::stod(*v);
      uint64_t bits;
      memcpy(&bits, &d, 8);
      b.U8(8);
      return b.U64(bits);
    }
    case Type::kVarBinary:
      if (!v) return b.U16(0xFFFF);
      b.U16(static_cast<uint16_t>(v->size()));
      return b.Bytes(*v);
  }
}

}  // namespace

void PutResultSet(Buf& b, const ResultSet& rs) {
  std::vector<ColumnWire> wires(rs.columns.size());
  for (size_t c = 0; c < rs.columns.size(); c++) {
    if (rs.columns[c].type != Type::kNVarChar) continue;
    for (const auto& row : rs.rows) {
      // All rows must be scanned before the column descriptions are written, as one value over
      // 4000 units switches the whole column to the chunked form.
      if (c < row.size() && row[c] && ToUTF16(*row[c]).size() > 4000) wires[c].plp = true;
    }
  }
  b.U8(0x81);
  b.U16(static_cast<uint16_t>(rs.columns.size()));
  for (size_t c = 0; c < rs.columns.size(); c++) {
    b.U32(0);       // user type
    b.U16(0x0001);  // nullable
    PutTypeInfo(b, rs.columns[c].type, wires[c]);
    b.BVarChar(rs.columns[c].name);
  }
  for (const auto& row : rs.rows) {
    b.U8(0xD1);
    for (size_t c = 0; c < rs.columns.size(); c++) {
      // A row shorter than the column list is filled out with NULLs, since the client expects a
      // value for every described column.
      PutValue(b, rs.columns[c].type, wires[c], c < row.size() ? row[c] : Value{});
    }
  }
}

namespace {

std::string IntText(Reader& r, size_t n, bool is_signed = true) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(r.U8()) << (8 * i);
  // Copies the sign bit into the unused high bytes: FE FF reads as 0xFFFE and becomes -2. The test
  // for n below 8 avoids a shift by the full 64 bits, which is undefined.
  if (is_signed && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~0ULL << (8 * n);
  if (!is_signed) return std::to_string(v);
  return std::to_string(static_cast<int64_t>(v));
}

std::string FloatText(Reader& r, size_t n) {
  char buf[40];
  if (n == 4) {
    uint32_t bits = r.U32();
    float f;
    memcpy(&f, &bits, 4);
    // Nine significant digits are enough to restore a float exactly, and the 17 used below do the
    // same for a double.
    snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
  } else {
    uint64_t bits = r.U64();
    double d;
    memcpy(&d, &bits, 8);
    snprintf(buf, sizeof buf, "%.17g", d);
  }
  return buf;
}

// Four bytes hold unsigned days and minutes; the longer form holds signed days, so dates before
// 1900 work, and 1/300 second ticks.
std::string DateTimeText(Reader& r, size_t n) {
  if (n == 4) {
    int64_t days = r.U16();
    int64_t mins = r.U16();
    return FormatDateTime(days, mins * 60000);
  }
  auto days = static_cast<int32_t>(r.U32());
  uint32_t ticks = r.U32();
  return FormatDateTime(days, (static_cast<int64_t>(ticks) * 1000 + 150) / 300);
}

std::string NumericText(Reader& r, size_t n, int scale) {
  bool positive = r.U8() == 1;
  u128 v = 0;
  // The length n includes the sign byte already read, so n - 1 magnitude bytes remain.
  for (size_t i = 0; i + 1 < n; i++) v |= static_cast<u128>(r.U8()) << (8 * i);
  std::string s = Unsigned128Text(v);
  if (scale > 0) {
    while (s.size() <= static_cast<size_t>(scale)) s.insert(s.begin(), '0');
    // The padding above guarantees a digit before the point: 5 with scale 2 becomes "005" and then
    // "0.05".
    s.insert(s.end() - scale, '.');
  }
  return positive ? s : "-" + s;
}

// Joins chunks until one of length zero. Apart from the NULL marker the announced total is not
// used, so a sender need not know it beforehand.
std::string PLP(Reader& r) {
  uint64_t total = r.U64();
  if (total == ~0ULL) throw ProtocolError("null");
  std::string out;
  for (;;) {
    uint32_t chunk = r.U32();
    if (chunk == 0) break;
    out.append(r.Take(chunk));
  }
  return out;
}

}  // namespace

// The type byte decides what follows: fixed-size types go straight to the value, others carry a
// maximum and an actual length. The reader ends just past the value, ready for the next field, and
// truncated input throws through Take.
Value ReadParamValue(Reader& r) {
  uint8_t t = r.U8();
  switch (t) {
    case 0x1F: return std::nullopt;                      // NULL
    case 0x30: return IntText(r, 1, false);              // tinyint
    case 0x32: return std::to_string(r.U8() != 0);        // bit
    case 0x34: return IntText(r, 2);
    case 0x38: return IntText(r, 4);
    case 0x7F: return IntText(r, 8);
    case 0x3B: return FloatText(r, 4);
    case 0x3E: return FloatText(r, 8);
    case 0x3D: return DateTimeText(r, 8);
    case 0x3A: return DateTimeText(r, 4);
    case 0x26: case 0x68: case 0x6D: case 0x6F: case 0x24: case 0x6E: {
      r.U8();  // max length
      uint8_t n = r.U8();
      if (n == 0) return std::nullopt;
      // One-byte integers are unsigned here, so 0xFF reads as 255 and not -1.
      if (t == 0x26) return IntText(r, n, n != 1);
      if (t == 0x68) return std::to_string(r.U8() != 0);
      if (t == 0x6D) return FloatText(r, n);
      if (t == 0x6F) return DateTimeText(r, n);
      if (t == 0x24) {
        uint8_t g[16];
        auto b = r.Take(16);
        memcpy(g, b.data(), 16);
        return FormatGuid(g);
      }
      // money: 1/10000 units
      int64_t v;
      if (n == 4) {
        v = static_cast<int32_t>(r.U32());
      } else {
        // The eight-byte form sends its high half first, though each half is little-endian.
        uint64_t hi = r.U32();
        uint64_t lo = r.U32();
        v = static_cast<int64_t>((hi << 32) | lo);
      }
      char buf[40];
      snprintf(buf, sizeof buf, "%.4f", static_cast<double>(v) / 10000.0);
      return std::string(buf);
    }
    case 0x6A: case 0x6C: {
      r.U8();
      r.U8();  // precision
      int scale = r.U8();
      uint8_t n = r.U8();
      if (n == 0) return std::nullopt;
      return NumericText(r, n, scale);
    }
    case 0x28: {  // date
      uint8_t n = r.U8();
      if (n == 0) return std::nullopt;
      uint32_t d = r.U8() | (r.U8() << 8) | (r.U8() << 16);
      // The wire counts days from 0001-01-01, and 1900-01-01 is day 693595. The first ten
      // characters keep the date and drop the zero time.
      return FormatDateTime(static_cast<int64_t>(d) - 693595, 0).substr(0, 10);
    }
    case 0x29: case 0x2A: case 0x2B: {  // time, datetime2, datetimeoffset
      r.U8();  // scale
      uint8_t n = r.U8();
      if (n == 0) return std::nullopt;
      std::string raw(r.Take(n));
      return raw;  // kept raw: the engine sends times as text
    }
    case 0xA7: case 0xAF: case 0xE7: case 0xEF: case 0xA5: case 0xAD: {
      uint16_t max = r.U16();
      bool text = t == 0xA7 || t == 0xAF || t == 0xE7 || t == 0xEF;
      // Character types carry a five-byte collation that binary types lack; it is skipped, not
      // interpreted.
      if (text) r.Take(5);
      std::string raw;
      if (max == 0xFFFF) {
        size_t at = r.Pos();
        // Peeks at the total so NULL can be returned normally, then rewinds because PLP reads the
        // total itself and throws on NULL.
        if (r.U64() == ~0ULL) return std::nullopt;
        r.Seek(at);
        raw = PLP(r);
      } else {
        uint16_t n = r.U16();
        if (n == 0xFFFF) return std::nullopt;
        raw = std::string(r.Take(n));
      }
      // The Unicode types are converted to UTF-8, while the other character types and binary data
      // are returned byte for byte.
      if (t == 0xE7 || t == 0xEF) {
        return ToUTF8(reinterpret_cast<const uint8_t*>(raw.data()), raw.size() / 2);
      }
      return raw;
    }
    case 0x23: case 0x63: case 0x22: {  // text, ntext, image
      r.U32();
      if (t != 0x22) r.Take(5);
      uint32_t n = r.U32();
      if (n == 0xFFFFFFFF) return std::nullopt;
      auto raw = r.Take(n);
      if (t == 0x63) return ToUTF8(reinterpret_cast<const uint8_t*>(raw.data()), raw.size() / 2);
      return std::string(raw);
    }
    default: {
      char buf[64];
      snprintf(buf, sizeof buf, "parameter type 0x%02X is not understood", t);
      // An unknown type has an unknown length, so the reader could not find the next parameter and
      // decoding has to stop.
      throw ProtocolError(buf);
    }
  }
}

}  // namespace brevane::mssqlstandin::wire
