/*
 * Pulls a tar archive out of a base::Reader through libarchive, which calls back into Impl
 * whenever it wants more source bytes. Next moves to an entry and Read then copies out its data,
 * so Read belongs after a Next that returned an entry. A source error is kept in Impl and takes
 * precedence over libarchive's message. Drain reads the source directly, past libarchive.
 */
#include "internal/pgsql/tarstream.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brevane::pgsql {

struct TarStream::Impl {
  // Borrowed: the reader has to outlive the stream.
  base::Reader* in = nullptr;
  std::vector<std::byte> buf = std::vector<std::byte>(256 * 1024);
  std::optional<base::Error> err;  // the source's own error
  bool source_done = false;
  struct archive* a = nullptr;
  bool open = false;
  bool ended = false;
  // Unread bytes of the current entry's last block.
  const char* block = nullptr;
  size_t left = 0;

  static la_ssize_t ReadCb(struct archive* a, void* data, const void** out) {
    auto* self = static_cast<Impl*>(data);
    auto n = self->in->Read(self->buf);
    if (!n) {
      // libarchive carries only a code and a text, so the source's typed error is kept here for
      // Failure to return.
      if (!self->err) self->err = n.error();
      archive_set_error(a, EIO, "read failed");
      return -1;
    }
    if (*n == 0) self->source_done = true;
    *out = self->buf.data();
    return static_cast<la_ssize_t>(*n);
  }

  base::Error Failure() const {
    if (err) return *err;
    const char* msg = archive_error_string(a);
    return base::Error(base::ErrorKind::kCorrupt, std::string("read tar: ") + (msg ? msg : "archive error"));
  }
};

TarStream::TarStream(base::Reader& in) : impl_(std::make_unique<Impl>()) {
  impl_->in = &in;
  impl_->a = archive_read_new();
  if (impl_->a == nullptr) return;
  archive_read_support_format_tar(impl_->a);
  // Makes a source of zero bytes an archive without entries instead of an unrecognized format.
  archive_read_support_format_empty(impl_->a);
  archive_read_set_options(impl_->a, "hdrcharset=BINARY");
  impl_->open = archive_read_open2(impl_->a, impl_.get(), nullptr, Impl::ReadCb, nullptr, nullptr) == ARCHIVE_OK;
}

TarStream::~TarStream() {
  if (impl_->a != nullptr) archive_read_free(impl_->a);
}

base::Result<std::optional<TarStream::Entry>> TarStream::Next() {
  Impl& m = *impl_;
  if (m.a == nullptr) return base::Fail(base::ErrorKind::kInternal, "tar: out of memory");
  if (!m.open) return base::Fail(m.Failure());
  if (m.ended) return std::optional<Entry>();
  // The block is libarchive's memory and does not outlive the move to the next header.
  m.block = nullptr;
  m.left = 0;
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(m.a, &e);
  if (rc == ARCHIVE_EOF) {
    m.ended = true;
    // A source that fails inside the end-of-archive blocks looks like the end: its error stands.
    if (m.err) return base::Fail(*m.err);
    return std::optional<Entry>();
  }
  if (rc < ARCHIVE_WARN) return base::Fail(m.Failure());
  Entry out;
  const char* raw = archive_entry_pathname(e);
  out.name = raw ? raw : "";
  auto ft = archive_entry_filetype(e);
  // Read ignores block offsets, so the holes of a sparse file would be lost; such files and hard
  // links stay kOther.
  if (ft == AE_IFREG && archive_entry_hardlink(e) == nullptr && archive_entry_sparse_count(e) == 0) {
    out.type = Type::kFile;
  } else if (ft == AE_IFDIR) {
    out.type = Type::kDir;
  }
  out.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  return std::optional<Entry>(std::move(out));
}

base::Result<size_t> TarStream::Read(std::span<std::byte> buf) {
  Impl& m = *impl_;
  if (m.left == 0) {
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(m.a, &block, &n, &offset);
    if (rc == ARCHIVE_EOF) return size_t{0};
    if (rc < ARCHIVE_WARN) return base::Fail(m.Failure());
    m.block = static_cast<const char*>(block);
    m.left = n;
    // An empty block is not the end of the entry, and returning 0 would say it was.
    if (n == 0) return Read(buf);
  }
  size_t n = std::min(buf.size(), m.left);
  std::memcpy(buf.data(), m.block, n);
  m.block += n;
  m.left -= n;
  return n;
}

void TarStream::Drain() {
  Impl& m = *impl_;
  // After a failure or the source's end there is nothing left to fetch.
  if (m.err || m.source_done) return;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = m.in->Read(buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace brevane::pgsql
