/*
 * Writer collects bytes in bytes_ and, when sink_.put is set, hands them to that sink whenever the
 * buffer would grow past flush_bytes_; every accepted byte also feeds checksum_ and written_.
 * Reader walks an image of length_ bytes with pos_, either over memory it already has or, when
 * source_.read is set, through buffer_, whose window (window_pos_, window_len_) raw, copyTo and
 * the skips refill as they advance.
 */
#include "format/coding.h"

#include <algorithm>

#include "util/alloc.h"

namespace korvane {

namespace {

// The message refuse gets whenever a read or skip asks for more than remaining().
constexpr const char* c_truncated = "the image ends inside a section";

}  // namespace

// ---------------------------------------------------------------------------
// Writer

Status Writer::raw(std::span<const std::uint8_t> data) noexcept {
  // Only a writer with a sink flushes; without one everything stays in bytes_. Example:
  // flush_bytes_ 4096 with 4000 buffered and 200 new bytes flushes the 4000, then buffers the 200.
  if (sink_.put != nullptr && bytes_->size() + data.size() > flush_bytes_) {
    if (auto s = flush(); !s) return s;
    // A block at least as large as the buffer would only be copied through
    // it: hand it over directly.
    if (data.size() >= flush_bytes_) {
      if (auto s = sink_.put(sink_.context, data); !s) return s;
      checksum_.update(data);
      written_ += data.size();
      return ok();
    }
  }
  if (data.empty()) return ok();
  // Reserving first turns an allocation failure into a Status before anything is appended, so
  // checksum_ and written_ count only bytes kept.
  if (auto s = tryReserveMore(*bytes_, data.size()); !s) return s;
  bytes_->insert(bytes_->end(), data.begin(), data.end());  // room reserved: cannot throw
  checksum_.update(data);
  written_ += data.size();
  return ok();
}

Status Writer::flush() noexcept {
  if (sink_.put == nullptr || bytes_->empty()) return ok();
  Status s = sink_.put(sink_.context, *bytes_);
  // The buffer is emptied even when put fails.
  bytes_->clear();
  return s;
}

// ---------------------------------------------------------------------------
// Reader

Status Reader::fill(std::size_t len) noexcept {
  const std::size_t offset = static_cast<std::size_t>(pos_ - window_pos_);
  const std::size_t unread = window_len_ - offset;
  // If len unread bytes already sit in the window, nothing is read.
  if (unread >= len) return ok();
  // Keep the unread tail, then read as much as fits and the image still has.
  if (unread > 0) std::memmove(buffer_.data(), buffer_.data() + offset, unread);
  window_pos_ = pos_;
  window_len_ = unread;
  const std::uint64_t left = length_ - (window_pos_ + window_len_);
  // Capped by free buffer room and by the bytes the image has left. Example: buffer 64, unread 10,
  // left 30 gives want 30.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - unread, left));
  if (auto s = source_.read(source_.context, buffer_.data() + unread, want); !s) {
    if (s.error() == Error::CorruptIndex) refuse("the file ended before its size");
    return s;
  }
  // Only newly read bytes are hashed; the moved tail was hashed when first read.
  if (checksum_ != nullptr) checksum_->update({buffer_.data() + unread, want});
  window_len_ += want;
  return ok();
}

std::expected<std::span<const std::uint8_t>, Error> Reader::raw(std::uint64_t len) noexcept {
  if (len > remaining()) return refuse(c_truncated);
  if (source_.read != nullptr) {
    // Callers read longer spans through copyTo; this is a programming error.
    if (len > buffer_.size()) return std::unexpected(Error::Unexpected);
    // The returned span points into the window, which the next fill overwrites.
    if (auto s = fill(static_cast<std::size_t>(len)); !s) return std::unexpected(s.error());
  }
  const std::uint8_t* at = window_ + (pos_ - window_pos_);
  pos_ += len;
  return std::span<const std::uint8_t>(at, static_cast<std::size_t>(len));
}

Status Reader::copyTo(void* dest, std::uint64_t len) noexcept {
  if (len > remaining()) return refuse(c_truncated);
  if (len == 0) return ok();
  auto* out = static_cast<std::uint8_t*>(dest);
  const std::size_t offset = static_cast<std::size_t>(pos_ - window_pos_);
  const std::size_t buffered =
      static_cast<std::size_t>(std::min<std::uint64_t>(window_len_ - offset, len));
  std::memcpy(out, window_ + offset, buffered);
  if (buffered < len) {
    // Only a streaming reader gets here: the rest goes from the source
    // straight to its destination, and the window restarts empty after it.
    const std::size_t rest = static_cast<std::size_t>(len - buffered);
    if (auto s = source_.read(source_.context, out + buffered, rest); !s) {
      if (s.error() == Error::CorruptIndex) refuse("the file ended before its size");
      return s;
    }
    if (checksum_ != nullptr) checksum_->update({out + buffered, rest});
    // The window restarts empty at the new position, so the next fill reads from pos_.
    window_pos_ = pos_ + len;
    window_len_ = 0;
  }
  pos_ += len;
  return ok();
}

Status Reader::skipRest() noexcept {
  if (source_.read == nullptr) {
    pos_ = length_;
    return ok();
  }
  while (remaining() > 0) {
    const std::uint64_t step = std::min<std::uint64_t>(remaining(), buffer_.size());
    // Skipped bytes are read in buffer-sized steps so the checksum still covers them.
    if (auto bytes = raw(step); !bytes) return std::unexpected(bytes.error());
  }
  return ok();
}

Status Reader::skip(std::uint64_t len) noexcept {
  if (len > remaining()) return refuse(c_truncated);
  if (source_.read == nullptr) {
    pos_ += len;
    return ok();
  }
  while (len > 0) {
    const std::uint64_t step = std::min<std::uint64_t>(len, buffer_.size());
    if (auto bytes = raw(step); !bytes) return std::unexpected(bytes.error());
    len -= step;
  }
  return ok();
}

}  // namespace korvane
