// age v1 with a single scrypt passphrase recipient, on OpenSSL.
//
// File layout: a text header ("age-encryption.org/v1", one "-> scrypt <salt> <work factor>"
// stanza whose body is the 16-byte file key sealed under the scrypt-derived key, then "--- " and
// an HMAC-SHA256 of the header), then a 16-byte nonce and the payload in 64 KiB chunks, each
// sealed with ChaCha20-Poly1305 under HKDF(file key, nonce, "payload") with a nonce of an 11-byte
// big-endian chunk counter and a final-chunk flag byte.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <future>
#include <system_error>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/pipeline/codecs.h"

namespace brevane::pipeline::codec {
namespace {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTag = 16;
constexpr size_t kEncChunk = kChunk + kTag;
constexpr size_t kFileKeySize = 16;
constexpr size_t kMaxHeader = 1 << 20;  // far above any real header; bounds memory on junk input

using Key = std::array<uint8_t, 32>;

// Wipes a key when it goes out of scope.
struct KeyGuard {
  uint8_t* p;
  size_t n;
  ~KeyGuard() { OPENSSL_cleanse(p, n); }
};

// ---- base64 without padding, canonical only ----

std::string B64Encode(const uint8_t* p, size_t n) {
  return base::Base64Encode(base::kRawStdBase64, std::as_bytes(std::span<const uint8_t>(p, n)));
}

// Decodes unpadded base64, refusing padding, stray characters and non-zero trailing bits.
bool B64Decode(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  auto raw = base::Base64Decode(base::Strict(base::kRawStdBase64), s);
  if (!raw) return false;
  out.assign(raw->begin(), raw->end());
  return true;
}

// ---- primitives ----

Error CryptoError(std::string_view what) {
  return base::Errorf(ErrorKind::kInternal, "age: {} failed in the crypto library", what);
}

Status Hkdf(const uint8_t* ikm, size_t ikm_len, const uint8_t* salt, size_t salt_len,
            std::string_view info, Key& out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail(CryptoError("HKDF"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return Fail(CryptoError("HKDF"));
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm),
                                                  ikm_len);
  // An empty salt means HKDF's default (a string of zeros), which is what the format asks for.
  if (salt_len > 0) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt), salt_len);
  }
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok <= 0) return Fail(CryptoError("HKDF"));
  return base::Ok();
}

Status ScryptKey(std::string_view passphrase, const uint8_t* salt16, int work_factor, Key& out) {
  std::vector<uint8_t> salt(kScryptLabel.begin(), kScryptLabel.end());
  salt.insert(salt.end(), salt16, salt16 + 16);
  return Scrypt(passphrase, salt, work_factor, 8, 1, out);
}

// One ChaCha20-Poly1305 context bound to a key; Seal/Open take the 12-byte nonce per message.
class Aead {
 public:
  Aead() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  Status Init(const Key& key, bool encrypt) {
    if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                                   encrypt ? 1 : 0) != 1) {
      return Fail(CryptoError("ChaCha20-Poly1305 set-up"));
    }
    return base::Ok();
  }

  // out receives n + 16 bytes.
  Status Seal(const uint8_t nonce[12], const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1 ||
        (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) ||
        EVP_CipherFinal_ex(ctx_, out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, out + n) != 1) {
      return Fail(CryptoError("encryption"));
    }
    return base::Ok();
  }

  // in holds n bytes (ciphertext then tag, n >= 16); out receives n - 16 bytes. False when the
  // message does not authenticate.
  bool Open(const uint8_t nonce[12], const uint8_t* in, size_t n, uint8_t* out) {
    const size_t m = n - kTag;
    int len = 0;
    uint8_t tag[kTag];
    std::memcpy(tag, in + m, kTag);
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
    if (m > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(m)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1) return false;
    return EVP_CipherFinal_ex(ctx_, out + len, &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

void HeaderMac(const Key& mac_key, std::string_view header, uint8_t out[32]) {
  unsigned int len = 32;
  HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()),
       reinterpret_cast<const unsigned char*>(header.data()), header.size(), out, &len);
}

void ChunkNonce(uint64_t counter, bool last, uint8_t nonce[12]) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = uint8_t(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

// ---- writer ----

// The header needs the scrypt-derived key, the payload only the file key; so the scrypt runs on a
// thread of its own while the first chunks are sealed and held (up to kMaxHeld bytes), and they go
// out right behind the header once it is ready. Small files wait for it at Close.
class AgeWriter final : public base::WriteCloser {
 public:
  static constexpr size_t kMaxHeld = 16 << 20;

  explicit AgeWriter(base::Writer& next) : next_(next) { buf_.reserve(kChunk); }
  // The header's future waits for its thread when it goes (std::async); a deferred one never runs.
  ~AgeWriter() override { OPENSSL_cleanse(payload_key_.data(), payload_key_.size()); }

  Status Init(std::string_view passphrase, int work_factor) {
    Key file_key;  // the first 16 bytes are the file key
    uint8_t salt[16], nonce[16];
    if (RAND_bytes(file_key.data(), kFileKeySize) != 1 || RAND_bytes(salt, sizeof salt) != 1 ||
        RAND_bytes(nonce, sizeof nonce) != 1) {
      return Fail(CryptoError("random generation"));
    }
    Status st = Hkdf(file_key.data(), kFileKeySize, nonce, sizeof nonce, "payload", payload_key_);
    if (st) st = aead_.Init(payload_key_, true);
    if (!st) {
      OPENSSL_cleanse(file_key.data(), file_key.size());
      return st;
    }
    out_.insert(out_.end(), nonce, nonce + sizeof nonce);  // the payload starts with its nonce
    std::string pass(passphrase);
    std::array<uint8_t, 16> salt_copy;
    std::memcpy(salt_copy.data(), salt, sizeof salt);
    auto make = [pass = std::move(pass), salt_copy, file_key, work_factor]() mutable {
      auto header = MakeHeader(pass, salt_copy.data(), file_key.data(), work_factor);
      OPENSSL_cleanse(pass.data(), pass.size());
      OPENSSL_cleanse(file_key.data(), file_key.size());
      return header;
    };
    try {
      header_ = std::async(std::launch::async, std::move(make));
    } catch (const std::system_error&) {
      header_ = std::async(std::launch::deferred, std::move(make));  // no thread to spare
    }
    OPENSSL_cleanse(file_key.data(), file_key.size());
    return base::Ok();
  }

  Status Write(std::span<const std::byte> data) override {
    if (closed_) return Fail(ErrorKind::kInvalid, "age: write after close");
    if (!err_.has_value()) return err_;
    auto p = reinterpret_cast<const uint8_t*>(data.data());
    size_t n = data.size();
    while (n > 0) {
      if (buf_.size() == kChunk) {
        // More content follows, so the held chunk is not the last one.
        if (auto st = SealChunk(buf_.data(), kChunk, false); !st) return err_ = st;
        buf_.clear();
      }
      if (buf_.empty() && n > kChunk) {
        // Whole chunks with content after them are sealed straight from the input.
        if (auto st = SealChunk(p, kChunk, false); !st) return err_ = st;
        p += kChunk;
        n -= kChunk;
        continue;
      }
      size_t take = std::min(kChunk - buf_.size(), n);
      buf_.insert(buf_.end(), p, p + take);
      p += take;
      n -= take;
    }
    return base::Ok();
  }

  Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    if (!err_.has_value()) return err_;
    // The last chunk holds what is left; it is empty only when the whole content is.
    if (auto st = SealChunk(buf_.data(), buf_.size(), true); !st) return err_ = st;
    buf_.clear();
    if (auto st = Flush(true); !st) return err_ = st;
    return base::Ok();
  }

 private:
  static Result<std::string> MakeHeader(std::string_view passphrase, const uint8_t* salt,
                                        const uint8_t* file_key, int work_factor) {
    Key wrap_key;
    KeyGuard wk_guard{wrap_key.data(), wrap_key.size()};
    BRV_TRY(ScryptKey(passphrase, salt, work_factor, wrap_key));
    Aead wrap;
    BRV_TRY(wrap.Init(wrap_key, true));
    uint8_t body[kFileKeySize + kTag];
    const uint8_t zero_nonce[12] = {};
    BRV_TRY(wrap.Seal(zero_nonce, file_key, kFileKeySize, body));

    std::string header(kVersionLine);
    header += "\n-> scrypt ";
    header += B64Encode(salt, 16);
    header += ' ';
    header += std::to_string(work_factor);
    header += '\n';
    header += B64Encode(body, sizeof body);  // 43 characters: a single final body line
    header += "\n---";
    Key mac_key;
    KeyGuard mk_guard{mac_key.data(), mac_key.size()};
    BRV_TRY(Hkdf(file_key, kFileKeySize, nullptr, 0, "header", mac_key));
    uint8_t mac[32];
    HeaderMac(mac_key, header, mac);
    header += ' ';
    header += B64Encode(mac, sizeof mac);
    header += '\n';
    return header;
  }

  Status SealChunk(const uint8_t* p, size_t n, bool last) {
    uint8_t nonce[12];
    ChunkNonce(counter_++, last, nonce);
    size_t at = out_.size();
    out_.resize(at + n + kTag);
    BRV_TRY(aead_.Seal(nonce, p, n, out_.data() + at));
    return Flush(false);
  }

  // Writes out what is sealed, once the header is out; before that only when the held bytes
  // reach their limit or when `wait` asks for it, after waiting for the header.
  Status Flush(bool wait) {
    if (!header_out_) {
      const bool ready = header_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      if (!ready && !wait && out_.size() < kMaxHeld) return base::Ok();
      auto header = header_.get();
      if (!header) return Fail(header.error());
      header_out_ = true;
      BRV_TRY(next_.Write(base::AsBytes(*header)));
    }
    auto st = next_.Write(std::as_bytes(std::span<const uint8_t>(out_.data(), out_.size())));
    out_.clear();
    if (out_.capacity() > 2 * kEncChunk) out_.shrink_to_fit();  // drop what was held early
    return st;
  }

  base::Writer& next_;
  Key payload_key_{};
  Aead aead_;
  std::future<Result<std::string>> header_;
  bool header_out_ = false;
  std::vector<uint8_t> buf_;  // plaintext of the chunk not yet sealed
  std::vector<uint8_t> out_;  // sealed bytes on their way out (held until the header is out)
  uint64_t counter_ = 0;
  bool closed_ = false;
  Status err_;
};

// ---- reader ----

Error HeaderError(std::string text) {
  return Error(ErrorKind::kCorrupt, "age header: " + std::move(text));
}
Error PayloadError(std::string text) {
  return Error(ErrorKind::kCorrupt, "age payload: " + std::move(text));
}

class AgeReader final : public base::Reader {
 public:
  explicit AgeReader(base::Reader& src) : src_(src) { in_.resize(2 * kEncChunk + 1); }
  ~AgeReader() override { OPENSSL_cleanse(payload_key_.data(), payload_key_.size()); }

  Status Open(std::string_view passphrase, int max_work_factor) {
    std::string header;  // the bytes the MAC covers
    std::string line;
    BRV_TRY(ReadLine(line, header));
    if (line != kVersionLine) {
      if (line.starts_with("-----BEGIN AGE ENCRYPTED FILE-----")) {
        return Fail(HeaderError("the file is ASCII-armored; only binary age files are read"));
      }
      if (line.starts_with("age-encryption.org/")) {
        return Fail(HeaderError("unsupported age version " + line.substr(19)));
      }
      return Fail(HeaderError("not an age file"));
    }
    header += '\n';

    struct Stanza {
      std::vector<std::string> args;
      std::vector<uint8_t> body;
    };
    std::vector<Stanza> stanzas;
    std::string mac_b64;
    for (;;) {
      size_t line_start = header.size();
      BRV_TRY(ReadLine(line, header));
      if (line.starts_with("---")) {
        if (line.size() < 4 || line[3] != ' ') return Fail(HeaderError("malformed MAC line"));
        mac_b64 = line.substr(4);
        header.resize(line_start + 3);  // the MAC covers the header up to and including "---"
        break;
      }
      if (!line.starts_with("-> ")) return Fail(HeaderError("malformed stanza"));
      header += '\n';
      Stanza st;
      std::string_view rest = std::string_view(line).substr(3);
      for (;;) {
        size_t sp = rest.find(' ');
        std::string_view arg = rest.substr(0, sp);
        if (arg.empty()) return Fail(HeaderError("malformed stanza arguments"));
        for (char c : arg) {
          if (c < 33 || c > 126) return Fail(HeaderError("malformed stanza arguments"));
        }
        st.args.emplace_back(arg);
        if (sp == std::string_view::npos) break;
        rest = rest.substr(sp + 1);
      }
      std::string body_b64;
      for (;;) {
        BRV_TRY(ReadLine(line, header));
        header += '\n';
        if (line.size() > 64) return Fail(HeaderError("stanza body line too long"));
        body_b64 += line;
        if (line.size() < 64) break;
      }
      if (!B64Decode(body_b64, st.body)) return Fail(HeaderError("stanza body is not valid base64"));
      stanzas.push_back(std::move(st));
    }
    if (stanzas.empty()) return Fail(HeaderError("no recipient stanza"));
    std::vector<uint8_t> mac;
    if (mac_b64.size() != 43 || !B64Decode(mac_b64, mac) || mac.size() != 32) {
      return Fail(HeaderError("malformed MAC"));
    }

    const Stanza* scrypt = nullptr;
    for (const auto& s : stanzas) {
      if (s.args[0] == "scrypt") {
        if (stanzas.size() != 1) {
          return Fail(HeaderError("an scrypt stanza must be the only stanza in the header"));
        }
        scrypt = &s;
      }
    }
    if (!scrypt) {
      return Fail(HeaderError("the file is not encrypted with a passphrase (no scrypt recipient)"));
    }
    if (scrypt->args.size() != 3) return Fail(HeaderError("malformed scrypt stanza"));
    std::vector<uint8_t> salt;
    if (!B64Decode(scrypt->args[1], salt) || salt.size() != 16) {
      return Fail(HeaderError("malformed scrypt salt"));
    }
    const std::string& wf = scrypt->args[2];
    if (wf.empty() || wf.size() > 2 || wf[0] < '1' || wf[0] > '9' ||
        (wf.size() == 2 && (wf[1] < '0' || wf[1] > '9'))) {
      return Fail(HeaderError("malformed scrypt work factor " + wf));
    }
    const int work_factor = std::stoi(wf);
    if (work_factor > max_work_factor) {
      return Fail(HeaderError(fmt::format("scrypt work factor {} is above the limit of {}",
                                          work_factor, max_work_factor)));
    }
    if (scrypt->body.size() != kFileKeySize + kTag) {
      return Fail(HeaderError("malformed scrypt stanza body"));
    }

    Key wrap_key;
    KeyGuard wk_guard{wrap_key.data(), wrap_key.size()};
    BRV_TRY(ScryptKey(passphrase, salt.data(), work_factor, wrap_key));
    Aead wrap;
    BRV_TRY(wrap.Init(wrap_key, false));
    uint8_t file_key[kFileKeySize];
    KeyGuard fk_guard{file_key, sizeof file_key};
    const uint8_t zero_nonce[12] = {};
    if (!wrap.Open(zero_nonce, scrypt->body.data(), scrypt->body.size(), file_key)) {
      return Fail(Error(ErrorKind::kPermission, "age: incorrect passphrase"));
    }

    Key mac_key;
    KeyGuard mk_guard{mac_key.data(), mac_key.size()};
    BRV_TRY(Hkdf(file_key, kFileKeySize, nullptr, 0, "header", mac_key));
    uint8_t want[32];
    HeaderMac(mac_key, header, want);
    if (CRYPTO_memcmp(want, mac.data(), 32) != 0) {
      return Fail(HeaderError("MAC mismatch (the header is damaged)"));
    }

    BRV_TRY(Fill(16));
    if (end_ - pos_ < 16) return Fail(PayloadError("the file is truncated (no payload)"));
    BRV_TRY(Hkdf(file_key, kFileKeySize, in_.data() + pos_, 16, "payload", payload_key_));
    pos_ += 16;
    BRV_TRY(aead_.Init(payload_key_, false));
    plain_.resize(kChunk);
    return base::Ok();
  }

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    while (plain_pos_ == plain_len_) {
      if (!err_.has_value()) return Fail(err_.error());
      if (done_) return 0;
      if (auto st = NextChunk(); !st) {
        err_ = st;
        return Fail(st.error());
      }
    }
    size_t n = std::min(buf.size(), plain_len_ - plain_pos_);
    std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    return n;
  }

 private:
  // Makes at least `want` bytes available from pos_ unless the source ends first.
  Status Fill(size_t want) {
    if (end_ - pos_ >= want || src_eof_) return base::Ok();
    if (pos_ > 0) {
      std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < want && !src_eof_) {
      auto n = src_.Read(std::as_writable_bytes(std::span<uint8_t>(in_.data() + end_, in_.size() - end_)));
      if (!n) return Fail(n.error());
      if (*n == 0) {
        src_eof_ = true;
      } else {
        end_ += *n;
      }
    }
    return base::Ok();
  }

  // Reads one header line (without its line feed) and appends it to header.
  Status ReadLine(std::string& line, std::string& header) {
    line.clear();
    for (;;) {
      if (pos_ == end_) {
        BRV_TRY(Fill(1));
        if (pos_ == end_) return Fail(HeaderError("the file ends inside the header"));
      }
      const uint8_t* start = in_.data() + pos_;
      auto nl = static_cast<const uint8_t*>(std::memchr(start, '\n', end_ - pos_));
      size_t take = nl ? size_t(nl - start) : end_ - pos_;
      line.append(reinterpret_cast<const char*>(start), take);
      header.append(reinterpret_cast<const char*>(start), take);
      pos_ += take;
      if (header.size() > kMaxHeader) return Fail(HeaderError("header too long"));
      if (nl) {
        ++pos_;
        return base::Ok();
      }
    }
  }

  Status NextChunk() {
    // One byte beyond a full chunk tells whether more chunks follow.
    BRV_TRY(Fill(kEncChunk + 1));
    size_t avail = end_ - pos_;
    bool last = avail <= kEncChunk;
    size_t n = last ? avail : kEncChunk;
    if (n < kTag) {
      return Fail(PayloadError(counter_ == 0 && n == 0 ? "the file is truncated (no payload chunk)"
                                                       : "the file is truncated"));
    }
    if (last && n == kTag && counter_ > 0) {
      return Fail(PayloadError("the final chunk is empty (the file is damaged)"));
    }
    uint8_t nonce[12];
    ChunkNonce(counter_, last, nonce);
    if (!aead_.Open(nonce, in_.data() + pos_, n, plain_.data())) {
      return Fail(PayloadError(fmt::format(
          "chunk {} failed authentication (the file is damaged or truncated)", counter_)));
    }
    ++counter_;
    pos_ += n;
    plain_pos_ = 0;
    plain_len_ = n - kTag;
    done_ = last;
    return base::Ok();
  }

  base::Reader& src_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0, end_ = 0;
  bool src_eof_ = false;
  Key payload_key_{};
  Aead aead_;
  std::vector<uint8_t> plain_;
  size_t plain_pos_ = 0, plain_len_ = 0;
  uint64_t counter_ = 0;
  bool done_ = false;
  Status err_;
};

}  // namespace

Result<std::unique_ptr<base::WriteCloser>> NewAgeWriter(base::Writer& next,
                                                         std::string_view passphrase,
                                                         int work_factor) {
  if (work_factor < 1 || work_factor > 30) {
    return Fail(ErrorKind::kInvalid, "age: invalid scrypt work factor {}", work_factor);
  }
  auto w = std::make_unique<AgeWriter>(next);
  BRV_TRY(w->Init(passphrase, work_factor));
  return w;
}

Result<std::unique_ptr<base::Reader>> NewAgeReader(base::Reader& source,
                                                   std::string_view passphrase,
                                                   int max_work_factor) {
  auto r = std::make_unique<AgeReader>(source);
  BRV_TRY(r->Open(passphrase, max_work_factor));
  return r;
}

}  // namespace brevane::pipeline::codec
