// error: the named error values every fallible operation returns, and the
// one mapping of them onto the C interface's integer codes.
//
// Thread safety: constants and pure functions only.
#pragma once

#include <cstdint>
#include <expected>

namespace korvane {

enum class Error : std::uint8_t {
  OutOfMemory,
  DuplicateId,
  DimensionMismatch,
  CorruptIndex,
  NotATqIndex,
  MaxEdgesMismatch,
  RoutingBitsMismatch,
  SystemResources,
  Io,  // a system call on a file failed, or the path is not a regular file
  // a setting that does not fit the index as it stands (a centre given to
  // an index that already holds vectors, or one that is not finite)
  InvalidArgument,
  Unexpected,
};

// The only place an Error becomes an integer. These codes are frozen: they
// are part of the C interface.
//   DuplicateId -> -2, DimensionMismatch -> -3, everything else -> -1.
[[nodiscard]] std::int32_t errCode(Error e) noexcept;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline constexpr Status ok() noexcept { return {}; }

// Why a file operation failed, beyond its Error value, for the message the
// C interface keeps for its caller. Saving and loading fill one in when
// they are given one; nothing in the core keeps it.
struct FailureInfo {
  // A static description of the step or the check that failed:
  //   with a failed system call: the step ("cannot open", "cannot write");
  //   with at_offset: the load-time check ("neighbour id out of range");
  //   otherwise: what is wrong with the file ("is not a regular file").
  const char* what = nullptr;
  // errno of the failing system call, or 0. A path that is a directory
  // where a regular file is needed gets EISDIR (with failed_call false),
  // which is what the system says when asked to read or replace one.
  int sys_error = 0;
  bool failed_call = false;  // `what` is a step whose system call failed
  bool at_offset = false;
  std::uint64_t offset = 0;  // the byte offset of a failed check

  // A step whose system call failed with `err`, or, with err = 0, a
  // description of the file.
  void set(const char* w, int err = 0) noexcept {
    what = w;
    sys_error = err;
    failed_call = err != 0;
    at_offset = false;
  }
  // A description of the file with the errno that stands for it.
  void setKind(const char* w, int err) noexcept {
    set(w);
    sys_error = err;
  }
  void setAt(const char* w, std::uint64_t at) noexcept {
    set(w);
    at_offset = true;
    offset = at;
  }
};

}  // namespace korvane
