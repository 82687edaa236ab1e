// Little-endian binary reading and writing over in-memory byte strings.
//
// Every resource reader in the system is built from ByteCursor reads. A failed read throws
// BinaryError without moving the cursor; record readers add a context line per failing field
// ("While parsing field 'radius' in CylSphere") on the way out, innermost first, and put the
// cursor back at the record's first byte. Public entry points of the libraries catch
// BinaryError and return it as a value; the throw is an implementation detail of parsing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velmora_common::binary {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The text of the unexpected-end-of-data error.
inline constexpr const char* kUnexpectedEnd = "failed to fill whole buffer";

class BinaryError : public std::exception {
 public:
  enum class Kind { UnexpectedEnd, Custom };

  static BinaryError unexpected_end();
  // A failure that is not a short read: carries the stream position and a message.
  static BinaryError custom(std::uint64_t position, std::string message);

  Kind kind() const { return kind_; }
  bool is_unexpected_end() const { return kind_ == Kind::UnexpectedEnd; }
  std::uint64_t position() const { return position_; }
  const std::string& cause() const { return cause_; }
  // Context lines, innermost first.
  const std::vector<std::string>& context() const { return context_; }

  BinaryError& add_context(std::string line);
  BinaryError& add_field_context(const char* field, const char* record);

  // One line: the cause, then each context line innermost first, separated by "; ".
  std::string message() const;
  const char* what() const noexcept override { return rendered_.c_str(); }

 private:
  BinaryError(Kind kind, std::uint64_t position, std::string cause);
  void render();

  Kind kind_;
  std::uint64_t position_ = 0;
  std::string cause_;
  std::vector<std::string> context_;
  std::string rendered_;
};

// A read position over borrowed bytes. Reads never go past the end: a read that needs more
// bytes than remain throws BinaryError::unexpected_end() and leaves the position unchanged.
class ByteCursor {
 public:
  explicit ByteCursor(ByteView data, std::size_t position = 0) : data_(data), pos_(position) {}

  std::size_t position() const { return pos_; }
  std::size_t size() const { return data_.size(); }
  std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
  bool at_end() const { return remaining() == 0; }
  ByteView data() const { return data_; }
  void seek(std::size_t position) { pos_ = position; }

  std::uint8_t read_u8() { return load<std::uint8_t>(); }
  std::uint16_t read_u16() { return load<std::uint16_t>(); }
  std::uint32_t read_u32() { return load<std::uint32_t>(); }
  std::uint64_t read_u64() { return load<std::uint64_t>(); }
  std::int8_t read_i8() { return static_cast<std::int8_t>(read_u8()); }
  std::int16_t read_i16() { return static_cast<std::int16_t>(read_u16()); }
  std::int32_t read_i32() { return static_cast<std::int32_t>(read_u32()); }
  // The 32-bit pattern moved into a float unchanged (no conversion happens).
  float read_f32() {
    std::uint32_t bits = read_u32();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // The next n bytes as a view into the underlying data.
  ByteView take(std::size_t n) {
    require(n);
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) {
    require(n);
    pos_ += n;
  }

  // How many items of at least min_item_size bytes the rest of the input could hold: the cap
  // for any reservation made from a count read from the input.
  std::size_t reservable(std::uint64_t count, std::size_t min_item_size) const {
    std::size_t fit = remaining() / (min_item_size == 0 ? 1 : min_item_size);
    return count < fit ? static_cast<std::size_t>(count) : fit;
  }

 private:
  void require(std::size_t n) const {
    if (n > remaining()) throw BinaryError::unexpected_end();
  }
  template <class T>
  T load() {
    require(sizeof(T));
    T value = 0;
    // One load on a little-endian machine: the compilers do not merge the byte loop into one.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, data_.data() + pos_, sizeof(T));
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T(data_[pos_ + i]) << (8 * i));
    }
    pos_ += sizeof(T);
    return value;
  }

  ByteView data_;
  std::size_t pos_;
};

// A growable byte string with a write position. Writing past the end first fills the gap
// with zero bytes; writing inside overwrites.
//
// Codecs write records a few bytes at a time, so a write must be cheap: the storage runs ahead
// of the written length in zero bytes, growing geometrically, and a write inside it only copies.
// bytes() and take() trim the storage to the written length.
class OutputBuffer {
 public:
  std::size_t position() const { return pos_; }
  void seek(std::size_t position) { pos_ = position; }
  const Bytes& bytes() const {
    bytes_.resize(length_);
    return bytes_;
  }
  Bytes take() && {
    bytes_.resize(length_);
    return std::move(bytes_);
  }

  void write_u8(std::uint8_t v) { store(v); }
  void write_u16(std::uint16_t v) { store(v); }
  void write_u32(std::uint32_t v) { store(v); }
  void write_u64(std::uint64_t v) { store(v); }
  void write_i16(std::int16_t v) { store(static_cast<std::uint16_t>(v)); }
  void write_i32(std::int32_t v) { store(static_cast<std::uint32_t>(v)); }
  void write_f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    store(bits);
  }
  void write_bytes(ByteView data);

 private:
  // The n bytes at the position, which then moves past them.
  std::uint8_t* reserve_at_position(std::size_t n) {
    const std::size_t end = pos_ + n;
    if (end > bytes_.size()) grow(end);
    std::uint8_t* out = bytes_.data() + pos_;
    pos_ = end;
    if (end > length_) length_ = end;
    return out;
  }
  void grow(std::size_t end);
  template <class T>
  void store(T value) {
    std::uint8_t* out = reserve_at_position(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }

  // Every byte from length_ to the end of the storage is zero.
  mutable Bytes bytes_;
  std::size_t length_ = 0;  // how far the writes have gone
  std::size_t pos_ = 0;
};

// Runs one field read; on failure adds "While parsing field '<field>' in <record>". The primitive
// under RecordReader, for the one reader whose fields come from a file rather than a cursor.
template <class F>
decltype(auto) read_field(const char* record, const char* field, F&& read) {
  try {
    return read();
  } catch (BinaryError& e) {
    e.add_field_context(field, record);
    throw;
  }
}

// Reads one record field by field, naming the record once:
//
//   RecordReader r(cursor, "CylSphere");
//   cylinder.origin = r.record<Vector3>("origin");
//   cylinder.radius = r.f32("radius");
//
// A field that fails gains its context line and puts the cursor back at the record's first
// byte, so a record whose every read goes through its reader fails as a whole. Nested records
// read through their own readers, which is what stacks the context lines innermost first.
class RecordReader {
 public:
  RecordReader(ByteCursor& cursor, const char* record)
      : cursor_(cursor), record_(record), start_(cursor.position()) {}

  // One field read by `read` from the record's cursor: a list, or anything the helpers below
  // do not cover.
  template <class F>
  decltype(auto) field(const char* name, F&& read) {
    try {
      return read();
    } catch (BinaryError& e) {
      e.add_field_context(name, record_);
      cursor_.seek(start_);
      throw;
    }
  }

  std::uint8_t u8(const char* name) { return field(name, [this] { return cursor_.read_u8(); }); }
  std::uint16_t u16(const char* name) { return field(name, [this] { return cursor_.read_u16(); }); }
  std::uint32_t u32(const char* name) { return field(name, [this] { return cursor_.read_u32(); }); }
  std::uint64_t u64(const char* name) { return field(name, [this] { return cursor_.read_u64(); }); }
  float f32(const char* name) { return field(name, [this] { return cursor_.read_f32(); }); }
  // The next n bytes, as a view into the cursor's data.
  ByteView bytes(const char* name, std::size_t n) { return field(name, [this, n] { return cursor_.take(n); }); }
  // A nested record, read by T::read(cursor, args...).
  template <class T, class... Args>
  T record(const char* name, Args&&... args) {
    return field(name, [&] { return T::read(cursor_, std::forward<Args>(args)...); });
  }

 private:
  ByteCursor& cursor_;
  const char* record_;
  std::size_t start_;
};

// Runs a whole record read; on failure puts the cursor back at the record's first byte. For
// records whose fields carry no context lines of their own.
template <class F>
decltype(auto) read_record(ByteCursor& cursor, F&& read) {
  const std::size_t start = cursor.position();
  try {
    return read();
  } catch (BinaryError&) {
    cursor.seek(start);
    throw;
  }
}

// Debug rendering of a text: double quotes, with backslash escapes for quotes, backslashes and
// control characters (\n, \r, \t, \0, others as \u{1b}). Invalid UTF-8 bytes show as \x{..}.
std::string debug_quote(std::string_view text);

}  // namespace velmora_common::binary
