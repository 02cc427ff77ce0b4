/*
 * Seals secrets with AES-256-GCM under one 32-byte master key and opens them again. Load takes
 * that key from a text, else from a key file, which it creates with a random key when absent, and
 * hands the raw bytes to FromKey. Sealed text is kPrefix followed by unpadded base64 of nonce,
 * ciphertext and tag, in that order; Encrypt and Decrypt have to agree on this layout, or stored
 * secrets no longer open. Failures come back as errors, except in MustEncrypt, which ends the
 * process.
 */
#include "internal/secret/secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/io.h"

namespace brevane::secret {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

// Sealing adds 12 + 16 = 28 bytes before base64: a 5-byte secret becomes 33 bytes, or 44
// characters after the prefix. With another nonce or tag size, Decrypt would cut existing sealed
// text in the wrong places.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

// Secrets and key texts are the standard alphabet (RFC 4648 section 4): padded for the key,
// unpadded for sealed text. Decoding is lenient about the last character's unused bits (a key text
// written by hand or by another tool may carry them).
std::string EncodeBase64(const unsigned char* data, size_t n, bool pad) {
  return base::Base64Encode(pad ? base::kStdBase64 : base::kRawStdBase64,
                            std::as_bytes(std::span<const unsigned char>(data, n)));
}

Result<std::vector<unsigned char>> DecodeBase64(std::string_view s, bool pad) {
  auto raw = BRV_TRY(base::Base64Decode(pad ? base::kStdBase64 : base::kRawStdBase64, s));
  std::vector<unsigned char> out(raw.begin(), raw.end());
  // These bytes may be the master key, so this copy is wiped before it is freed. A plain memset
  // here could be optimised away.
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

// The result is a view into s, so the caller's text has to outlive it; text of nothing but blanks
// gives an empty view. Load needs this because the key files it writes end in a newline.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Lowers the first letter so that the text reads on after a colon: "Permission denied" becomes
// "permission denied". Two leading capitals are taken for an abbreviation and kept.
std::string Errno(int err) {
  std::string m = std::strerror(err);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

ErrorKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    default:
      return ErrorKind::kIo;
  }
}

// Takes the error number as an argument because errno may be overwritten by calls made between the
// failure and this one, such as close.
Error OsError(std::string_view op, const std::string& path, int err) {
  return base::Errorf(KindOfErrno(err), "{} {}: {}", op, path, Errno(err));
}

// On failure the contents of out must not be used: they would become a predictable key or a
// repeated nonce.
Status RandomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    return base::Fail(ErrorKind::kInternal, "the secure random source failed");
  }
  return {};
}

// Creates every missing folder of dir with mode 0700 (existing folders are left as they are).
Status MakeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // The root folder is its own parent, so without the second test the recursion would not end
  // there. Parents come first because mkdir makes one level at a time.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = MakeFolders(dir.parent_path()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Another process may have made the folder since the check above, which is as good as making
    // it here. A plain file of that name stays an error.
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return std::unexpected(OsError("mkdir", dir.string(), err));
  }
  // The process umask may only narrow the mode; make it exact.
  ::chmod(dir.c_str(), 0700);
  return {};
}

// Writes a new key file. The file is created exclusively, so an existing key is never replaced,
// and it and its folder are synced before use: a key lost in a crash would make every sealed secret
// unreadable.
Status WriteNewKeyFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(OsError("open", path, errno));
  ::fchmod(fd, 0600);
  size_t done = 0;
  int err = 0;
  // One write may take only part of the text, so the loop goes on from done; a call interrupted by
  // a signal is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // A half-written file has to go, or the next Load would find it, take it for the key and fail
  // instead of creating one.
  if (err != 0) {
    ::unlink(path.c_str());  // ours alone: created exclusively just now and never used
    return std::unexpected(OsError("write", path, err));
  }
  // The file's name is on disk only once its folder is.
  return base::SyncParentDir(path);
}

// Reads the whole file; absent when it does not exist.
Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Only a missing file counts as absent. One that exists but cannot be opened is an error, so
    // that Load does not take it for a first start; an empty file yields an empty string, which
    // Load rejects.
    if (err == ENOENT) return std::optional<std::string>();
    return std::unexpected(OsError("open", path, err));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(OsError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Stops a path that names something endless, such as a device, from filling memory. Exactly 1
    // MiB still passes.
    if (data.size() > (1 << 20)) {
      ::close(fd);
      return base::Fail(ErrorKind::kInvalid, "master key file {}: the file is too large", path);
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

Error CipherError() { return Error(ErrorKind::kInternal, "the AES-GCM cipher failed"); }

}  // namespace

Result<std::shared_ptr<const Box>> Box::Load(const std::string& key_file, std::string_view key_text) {
  std::vector<unsigned char> key;
  // A key text wins and the file is then not touched. Text of blanks alone is not empty here, so
  // it ends in an error and does not fall back to the file.
  if (!key_text.empty()) {
    auto dec = DecodeBase64(TrimSpace(key_text), true);
    if (!dec) return std::unexpected(base::Wrap(dec.error(), "master key"));
    key = std::move(*dec);
  } else {
    auto content = BRV_TRY(ReadKeyFile(key_file));
    if (!content) {
      std::array<unsigned char, kKeySize> fresh{};
      BRV_TRY(RandomBytes(fresh.data(), fresh.size()));
      std::filesystem::path p(key_file);
      BRV_TRY(MakeFolders(p.parent_path()));
      // The key is on disk before the box exists, so nothing can be sealed with a key that was not
      // saved.
      BRV_TRY(WriteNewKeyFile(key_file, EncodeBase64(fresh.data(), fresh.size(), true) + "\n"));
      return FromKey(fresh);
    }
    auto dec = DecodeBase64(TrimSpace(*content), true);
    if (!dec) return std::unexpected(base::Wrap(dec.error(), "master key file {}", key_file));
    key = std::move(*dec);
  }
  // The decoded length counts, not that of the text: 32 bytes are 44 characters with padding.
  if (key.size() != kKeySize) {
    return base::Fail(ErrorKind::kInvalid, "master key must be 32 bytes, got {}", key.size());
  }
  std::array<unsigned char, kKeySize> k{};
  std::copy(key.begin(), key.end(), k.begin());
  return FromKey(k);
}

std::shared_ptr<const Box> Box::FromKey(const std::array<unsigned char, 32>& key) {
  return std::make_shared<const Box>(key);
}

Result<std::string> Box::Encrypt(std::string_view plain) const {
  if (plain.empty()) return std::string();
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  // A fresh nonce for each call is vital: GCM loses its protection when one is used twice with the
  // same key. It also makes equal secrets seal to different text.
  BRV_TRY(RandomBytes(out.data(), kNonceSize));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CipherError());
  int len = 0;
  // The order is fixed: the cipher first, then the nonce length, and only then the key and the
  // nonce, which is read with that length.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return std::unexpected(CipherError());
  }
  int fin = 0;
  // GCM adds no bytes here, but the tag can be fetched only after this call. The ciphertext is as
  // long as the plain text, so the tag starts right behind it.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plain.size()) != 1) {
    return std::unexpected(CipherError());
  }
  return std::string(kPrefix) + EncodeBase64(out.data(), out.size(), false);
}

// Aborts instead of returning an error, so a caller can never go on to store an unsealed value.
// The message holds the error, not the secret.
std::string Box::MustEncrypt(std::string_view plain) const {
  auto r = Encrypt(plain);
  if (!r) {
    std::fprintf(stderr, "sealing a secret failed: %s\n", r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

Result<std::string> Box::Decrypt(std::string_view text) const {
  // Text without the prefix is taken as never sealed and returned unchanged, so a plain value that
  // happens to start with the prefix would be treated as sealed.
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return std::string(text);
  auto raw = BRV_TRY(DecodeBase64(text.substr(kPrefix.size()), false));
  if (raw.size() < kNonceSize) return base::Fail(ErrorKind::kCorrupt, "ciphertext too short");
  Error wrong(ErrorKind::kCorrupt, "cannot decrypt secret (wrong master key?)");
  // 28 bytes is the least that can be valid, with no ciphertext at all. Without this check the
  // unsigned subtraction below would wrap around.
  if (raw.size() < kNonceSize + kTagSize) return std::unexpected(wrong);
  size_t ct_len = raw.size() - kNonceSize - kTagSize;
  const unsigned char* nonce = raw.data();
  const unsigned char* ct = raw.data() + kNonceSize;
  unsigned char* tag = raw.data() + kNonceSize + ct_len;
  std::string plain(ct_len, '\0');
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CipherError());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) != 1) {
    return std::unexpected(CipherError());
  }
  if (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                                      static_cast<int>(ct_len)) != 1) {
    return std::unexpected(wrong);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return std::unexpected(CipherError());
  }
  int fin = 0;
  // This call compares the tag set above and fails if the key, nonce, ciphertext or tag differs.
  // The plain text was already written before that check, so on failure it is wiped and not
  // returned.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(wrong);
  }
  return plain;
}

}  // namespace brevane::secret
