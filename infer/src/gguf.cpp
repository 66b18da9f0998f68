/*
 * Reads and writes GGUF model files. File::read walks a byte buffer through a bounds-checked
 * Cursor in a fixed order (header, metadata, tensor infos, data section) and stops at the first
 * error. What it returns borrows from the buffer: keys, strings, array spans and tensor data are
 * views, so the bytes must outlive the File. open pairs a File with the Mapping that owns such a
 * buffer. Writer collects metadata and tensors unchecked, then finish validates them against
 * limits shared with the reader and lays out the same sequence of fields.
 */
#include "kelo_infer/gguf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "kelo/unique_fd.hpp"

namespace kelo::infer::gguf {

namespace {

constexpr std::uint32_t kMaxDepth = 3;          // arrays of arrays of arrays
// Both the reader and Writer::finish hold the alignment to this limit of 1 MiB, which also bounds
// the padding before the data section.
constexpr std::uint64_t kMaxAlignment = 1u << 20;
// Counted in bytes, and shared by reader and writer, so a name that finish accepts is not refused
// for its length on reading.
constexpr std::size_t kMaxTensorName = 64;

GgufError fail(GgufErrorKind k, std::string detail = {}) { return GgufError{k, std::move(detail)}; }

// Fixed element sizes; strings and arrays take at least their length field.
std::uint64_t min_size(ValueType t) noexcept {
  // The result is used as a divisor when counts are checked, so each known type must give a
  // nonzero size. An array takes at least 12 bytes: 4 for its element type and 8 for its count.
  switch (t) {
    case ValueType::UInt8: case ValueType::Int8: case ValueType::Bool: return 1;
    case ValueType::UInt16: case ValueType::Int16: return 2;
    case ValueType::UInt32: case ValueType::Int32: case ValueType::Float32: return 4;
    case ValueType::UInt64: case ValueType::Int64: case ValueType::Float64: return 8;
    case ValueType::String: return 8;
    case ValueType::Array: return 12;
  }
  return 0;
}

// Call this before casting a raw number to ValueType: the switches over the type, and the division
// by min_size, rely on a value from 0 to 12. A new type has to be added here, in min_size,
// read_value, put_value, well_typed and the name table.
bool known_value_type(std::uint32_t t) noexcept { return t <= 12; }

// A forward reader over base[pos, end). The invariant is pos <= end, which keeps left() from
// wrapping; code that moves pos must check against left() first.
struct Cursor {
  const std::uint8_t* base;
  std::uint64_t pos;
  std::uint64_t end;

  std::uint64_t left() const noexcept { return end - pos; }

  // Copies sizeof(T) bytes out and advances. When too few are left it fails without moving. `what`
  // serves as the text of the error.
  template <class T>
  kelo::Result<T, GgufError> fixed(std::string_view what) {
    if (left() < sizeof(T)) return kelo::err(fail(GgufErrorKind::Truncated, std::string(what)));
    T v;
    // The fields of the file are packed, so the address may not be aligned for T; memcpy reads it
    // where a pointer cast would be undefined.
    std::memcpy(&v, base + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }

  // A string is a 64-bit length followed by that many bytes, with no terminator. The result is a
  // view into the buffer, not a copy, and may be empty.
  kelo::Result<std::string_view, GgufError> string(std::string_view what) {
    auto n = fixed<std::uint64_t>(what);
    if (!n) return kelo::err(n.error());
    // Compared with what is left rather than by adding to pos, since a length near 2^64 would wrap
    // the sum and pass.
    if (*n > left()) return kelo::err(fail(GgufErrorKind::CountTooLarge, std::string(what) + " length"));
    std::string_view s(reinterpret_cast<const char*>(base + pos), static_cast<std::size_t>(*n));
    pos += *n;
    return s;
  }
};

// Reads one value of type `t` at the cursor; arrays are walked and checked
// but kept as raw bytes.
kelo::Result<Value, GgufError> read_value(Cursor& c, ValueType t, std::uint32_t depth, std::string_view what) {
  Value out;
  out.type = t;
  // Holds `out` by reference, so each case must store its value before it calls wrap; on a failed
  // read the error is passed on instead.
  auto wrap = [&](auto r) -> kelo::Result<Value, GgufError> {
    if (!r) return kelo::err(r.error());
    return out;
  };
  switch (t) {
    case ValueType::UInt8: { auto r = c.fixed<std::uint8_t>(what); if (r) out.v = std::uint64_t{*r}; return wrap(r); }
    case ValueType::UInt16: { auto r = c.fixed<std::uint16_t>(what); if (r) out.v = std::uint64_t{*r}; return wrap(r); }
    case ValueType::UInt32: { auto r = c.fixed<std::uint32_t>(what); if (r) out.v = std::uint64_t{*r}; return wrap(r); }
    case ValueType::UInt64: { auto r = c.fixed<std::uint64_t>(what); if (r) out.v = std::uint64_t{*r}; return wrap(r); }
    case ValueType::Int8: { auto r = c.fixed<std::int8_t>(what); if (r) out.v = std::int64_t{*r}; return wrap(r); }
    case ValueType::Int16: { auto r = c.fixed<std::int16_t>(what); if (r) out.v = std::int64_t{*r}; return wrap(r); }
    case ValueType::Int32: { auto r = c.fixed<std::int32_t>(what); if (r) out.v = std::int64_t{*r}; return wrap(r); }
    case ValueType::Int64: { auto r = c.fixed<std::int64_t>(what); if (r) out.v = std::int64_t{*r}; return wrap(r); }
    case ValueType::Float32: { auto r = c.fixed<float>(what); if (r) out.v = double{*r}; return wrap(r); }
    case ValueType::Float64: { auto r = c.fixed<double>(what); if (r) out.v = double{*r}; return wrap(r); }
    case ValueType::Bool: {
      auto r = c.fixed<std::uint8_t>(what);
      if (r) out.v = (*r != 0);
      return wrap(r);
    }
    case ValueType::String: {
      auto r = c.string(what);
      if (r) out.v = *r;
      return wrap(r);
    }
    case ValueType::Array: {
      // The outermost value has depth 0, so arrays at depths 0, 1 and 2 are read and one at depth
      // 3 is refused. This also bounds the recursion, whatever the input holds.
      if (depth >= kMaxDepth) return kelo::err(fail(GgufErrorKind::NestingTooDeep, std::string(what)));
      auto et = c.fixed<std::uint32_t>(what);
      if (!et) return kelo::err(et.error());
      if (!known_value_type(*et)) {
        return kelo::err(fail(GgufErrorKind::BadValueType, std::string(what) + ": element type " + std::to_string(*et)));
      }
      auto n = c.fixed<std::uint64_t>(what);
      if (!n) return kelo::err(n.error());
      const auto elem = static_cast<ValueType>(*et);
      // Dividing avoids the overflow that count times size could have. With 20 bytes left and
      // 8-byte elements, 20 / 8 = 2, so a count of 3 is refused. For fixed-size elements this
      // check alone keeps the jump over them inside the buffer.
      if (*n > c.left() / min_size(elem)) {
        return kelo::err(fail(GgufErrorKind::CountTooLarge, std::string(what) + " element count"));
      }
      const std::uint64_t start = c.pos;
      // Strings and nested arrays vary in length, so each one is parsed to find where it ends. The
      // parsed elements are dropped; ArrayRef::values parses them again on demand.
      if (elem == ValueType::String || elem == ValueType::Array) {
        for (std::uint64_t i = 0; i < *n; ++i) {
          auto e = read_value(c, elem, depth + 1, what);
          if (!e) return kelo::err(e.error());
        }
      } else {
        c.pos += *n * min_size(elem);
      }
      auto a = std::make_shared<ArrayRef>();
      a->elem = elem;
      a->count = *n;
      // Covers the elements but not the element type and count before them, which is why ArrayRef
      // can start a new Cursor at 0.
      a->bytes = std::span<const std::uint8_t>(c.base + start, c.pos - start);
      out.v = std::shared_ptr<const ArrayRef>(std::move(a));
      return out;
    }
  }
  return kelo::err(fail(GgufErrorKind::BadValueType, std::string(what)));
}

// Returns true on overflow, when `out` holds the wrapped product. `out` may be the same variable
// as an operand, as the callers that accumulate a product do.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return __builtin_mul_overflow(a, b, &out);
}

}  // namespace

std::string_view value_type_name(ValueType t) noexcept {
  // Indexed by the numeric value of the type, so the order must follow the enum's numbering.
  static constexpr std::string_view kNames[] = {"UInt8", "Int8", "UInt16", "Int16", "UInt32",
                                                "Int32", "Float32", "Bool", "String", "Array",
                                                "UInt64", "Int64", "Float64"};
  const auto i = static_cast<std::uint32_t>(t);
  return i < std::size(kNames) ? kNames[i] : "?";
}

std::string_view to_string(GgufErrorKind k) noexcept {
  return KELO_ENUM_NAMES(GgufErrorKind, KELO_GGUF_ERROR_KINDS).name(k, "Unknown");
}

// ---- Value -----------------------------------------------------------------

std::optional<std::uint64_t> Value::as_uint() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&v); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}
// The counterpart of as_uint: unsigned values are accepted up to INT64_MAX, and larger ones give
// nothing rather than a negative number.
std::optional<std::int64_t> Value::as_int() const noexcept {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}
// Integers are not converted, so a key stored as an integer makes File::get_float report a wrong
// type.
std::optional<double> Value::as_float() const noexcept {
  if (auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}
std::optional<bool> Value::as_bool() const noexcept {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}
std::optional<std::string_view> Value::as_string() const noexcept {
  if (auto* s = std::get_if<std::string_view>(&v)) return *s;
  return std::nullopt;
}
// The pointer is borrowed from the shared_ptr inside this Value, so it is good for as long as this
// Value, or another holder of the same array, keeps it. Null means the value is not an array.
const ArrayRef* Value::as_array() const noexcept {
  if (auto* a = std::get_if<std::shared_ptr<const ArrayRef>>(&v)) return a->get();
  return nullptr;
}

// Parses the raw elements again on each call, so callers that loop should keep the result. Strings
// and nested arrays in it still point into the file's bytes.
std::vector<Value> ArrayRef::values() const {
  std::vector<Value> out;
  // File::read has checked the count against the bytes present, so the reservation stays in
  // proportion to the input.
  out.reserve(static_cast<std::size_t>(count));
  Cursor c{bytes.data(), 0, bytes.size()};
  for (std::uint64_t i = 0; i < count; ++i) {
    // Checked when the file was read: this cannot fail.
    auto v = read_value(c, elem, 0, "array");
    if (!v) break;
    out.push_back(std::move(*v));
  }
  return out;
}

// Reads the strings straight from the bytes without building a Value for each. An array of another
// element type gives an empty list, which looks the same as an empty array of strings.
std::vector<std::string_view> ArrayRef::strings() const {
  std::vector<std::string_view> out;
  if (elem != ValueType::String) return out;
  out.reserve(static_cast<std::size_t>(count));
  Cursor c{bytes.data(), 0, bytes.size()};
  for (std::uint64_t i = 0; i < count; ++i) {
    auto s = c.string("array");
    if (!s) break;
    out.push_back(*s);
  }
  return out;
}

// Gives one double for each element, or an empty list for strings and nested arrays. Integers
// beyond 2^53 may be rounded.
std::vector<double> ArrayRef::numbers() const {
  std::vector<double> out;
  if (elem == ValueType::String || elem == ValueType::Array) return out;
  for (const auto& v : values()) {
    // The order matters: as_int takes most integers, as_uint then catches a UInt64 above
    // INT64_MAX, and booleans come last as 1 or 0.
    if (auto f = v.as_float()) out.push_back(*f);
    else if (auto i = v.as_int()) out.push_back(static_cast<double>(*i));
    else if (auto u = v.as_uint()) out.push_back(static_cast<double>(*u));
    else if (auto b = v.as_bool()) out.push_back(*b ? 1.0 : 0.0);
  }
  return out;
}

std::vector<std::int64_t> ArrayRef::integers() const {
  std::vector<std::int64_t> out;
  // Float arrays give an empty list instead of being truncated to integers.
  if (elem == ValueType::String || elem == ValueType::Array || elem == ValueType::Float32 ||
      elem == ValueType::Float64) {
    return out;
  }
  for (const auto& v : values()) {
    if (auto i = v.as_int()) out.push_back(*i);
    else if (auto u = v.as_uint()) out.push_back(static_cast<std::int64_t>(*u));
    else if (auto b = v.as_bool()) out.push_back(*b ? 1 : 0);
  }
  return out;
}

// ---- Tensors ----------------------------------------------------------------

std::optional<std::uint64_t> tensor_bytes(TensorType type, const std::array<std::uint64_t, 4>& ne) noexcept {
  std::uint64_t rows = 1;
  for (int d = 1; d < 4; ++d) {
    if (mul_overflows(rows, ne[d], rows)) return std::nullopt;
  }
  const auto shape = block_shape(type);
  if (!shape || ne[0] % shape->values != 0) return std::nullopt;
  std::uint64_t row = 0;
  if (mul_overflows(ne[0] / shape->values, shape->bytes, row)) return std::nullopt;
  std::uint64_t total = 0;
  if (mul_overflows(row, rows, total)) return std::nullopt;
  return total;
}

// ---- File --------------------------------------------------------------------

kelo::Result<File, GgufError> File::read(std::span<const std::uint8_t> bytes) {
  File f;
  f.bytes_ = bytes;
  Cursor c{bytes.data(), 0, bytes.size()};

  auto magic = c.fixed<std::uint32_t>("magic");
  if (!magic) return kelo::err(magic.error());
  // The four bytes are known to be there because the read of the magic succeeded.
  if (std::memcmp(bytes.data(), "GGUF", 4) != 0) return kelo::err(fail(GgufErrorKind::BadMagic));
  auto version = c.fixed<std::uint32_t>("version");
  if (!version) return kelo::err(version.error());
  if (*version != 2 && *version != 3) {
    return kelo::err(fail(GgufErrorKind::BadVersion, "version " + std::to_string(*version)));
  }
  f.version_ = *version;
  auto n_tensors = c.fixed<std::uint64_t>("tensor count");
  if (!n_tensors) return kelo::err(n_tensors.error());
  auto n_kv = c.fixed<std::uint64_t>("metadata count");
  if (!n_kv) return kelo::err(n_kv.error());

  // A key-value pair takes at least a length, a type and one byte; a tensor
  // info a name length, a dimension count, one dimension, a type and an offset.
  if (*n_kv > c.left() / 13) return kelo::err(fail(GgufErrorKind::CountTooLarge, "metadata count"));
  f.kv_.reserve(static_cast<std::size_t>(*n_kv));
  // Holds views into the input rather than into kv_, so they stay good as that vector grows.
  std::unordered_set<std::string_view> keys;
  for (std::uint64_t i = 0; i < *n_kv; ++i) {
    auto key = c.string("metadata key");
    if (!key) return kelo::err(key.error());
    auto t = c.fixed<std::uint32_t>("value type");
    if (!t) return kelo::err(t.error());
    if (!known_value_type(*t)) {
      return kelo::err(fail(GgufErrorKind::BadValueType, std::string(*key) + ": type " + std::to_string(*t)));
    }
    auto v = read_value(c, static_cast<ValueType>(*t), 0, *key);
    if (!v) return kelo::err(v.error());
    // find returns the first match, so a second pair with the same key would be unreachable; it is
    // refused instead.
    if (!keys.insert(*key).second) return kelo::err(fail(GgufErrorKind::DuplicateKey, std::string(*key)));
    f.kv_.push_back(KeyValue{*key, std::move(*v)});
  }

  // Looked up after all the pairs are read, since the key may stand anywhere among them, and
  // before the tensors, whose placement depends on it. When it is absent, alignment_ keeps its
  // initial value.
  if (const Value* a = f.find("general.alignment")) {
    auto u = a->as_uint();
    // as_uint would accept other integer types, so the stored type is tested too. The value must
    // be a power of two from 1 to 2^20.
    if (a->type != ValueType::UInt32 || !u || *u == 0 || !std::has_single_bit(*u) || *u > kMaxAlignment) {
      return kelo::err(fail(GgufErrorKind::BadAlignment, "general.alignment"));
    }
    f.alignment_ = *u;
  }

  // The 32 bytes are 8 + 4 + 8 + 4 + 8 for the smallest tensor info. The metadata has been
  // consumed by now, so left() counts just what follows it.
  if (*n_tensors > c.left() / 32) return kelo::err(fail(GgufErrorKind::CountTooLarge, "tensor count"));
  f.tensors_.reserve(static_cast<std::size_t>(*n_tensors));
  std::unordered_set<std::string_view> names;
  for (std::uint64_t i = 0; i < *n_tensors; ++i) {
    TensorInfo ti;
    auto name = c.string("tensor name");
    if (!name) return kelo::err(name.error());
    if (name->empty() || name->size() > kMaxTensorName) {
      return kelo::err(fail(GgufErrorKind::BadName, "tensor " + std::to_string(i)));
    }
    ti.name = *name;
    const std::string label(*name);
    auto nd = c.fixed<std::uint32_t>("tensor dimension count");
    if (!nd) return kelo::err(nd.error());
    if (*nd == 0 || *nd > 4) {
      return kelo::err(fail(GgufErrorKind::BadDims, label + ": " + std::to_string(*nd) + " dimensions"));
    }
    ti.n_dims = *nd;
    std::uint64_t product = 1;
    for (std::uint32_t d = 0; d < *nd; ++d) {
      auto ne = c.fixed<std::uint64_t>("tensor dimension");
      if (!ne) return kelo::err(ne.error());
      if (*ne == 0) return kelo::err(fail(GgufErrorKind::BadDims, label + ": a dimension of 0"));
      // The element count must also fit a signed 64-bit integer: 2^32 by 2^31 is 2^63, which fits
      // unsigned but is refused.
      if (mul_overflows(product, *ne, product) || product > static_cast<std::uint64_t>(INT64_MAX)) {
        return kelo::err(fail(GgufErrorKind::DimOverflow, label));
      }
      ti.ne[d] = *ne;
    }
    auto type = c.fixed<std::uint32_t>("tensor type");
    if (!type) return kelo::err(type.error());
    // Every type the format names is read, computed or not, so a model can
    // refuse one it does not compute by its name.
    ti.type = static_cast<TensorType>(*type);
    // Kept for the error below, where its block length tells a bad row from an overflow.
    const auto shape = block_shape(ti.type);
    if (type_name(ti.type).empty() || !shape) {
      return kelo::err(fail(GgufErrorKind::UnknownType, label + ": type " + std::to_string(*type)));
    }
    auto off = c.fixed<std::uint64_t>("tensor offset");
    if (!off) return kelo::err(off.error());
    ti.offset = *off;
    // The element count fits, yet the byte size may not: 2^62 values of 4 bytes need 2^64 bytes.
    // With the type already known, a failure is either that or a row that does not divide into
    // whole blocks.
    auto size = tensor_bytes(ti.type, ti.ne);
    if (!size) {
      return kelo::err(fail(ti.ne[0] % shape->values != 0 ? GgufErrorKind::BadShape : GgufErrorKind::DimOverflow,
                            label + (ti.ne[0] % shape->values != 0
                                         ? ": rows of " + std::to_string(ti.ne[0]) + " are not whole " +
                                               std::string(type_name(ti.type)) + " blocks"
                                         : std::string())));
    }
    ti.size = *size;
    if (!names.insert(*name).second) return kelo::err(fail(GgufErrorKind::DuplicateTensor, label));
    f.tensors_.push_back(ti);
  }

  // The data section starts at the next multiple of the alignment.
  const std::uint64_t a = f.alignment_;
  const std::uint64_t rem = c.pos % a;
  // With an alignment of 32, a position of 100 has a remainder of 4 and moves to 128, while 96
  // stays.
  f.data_offset_ = rem == 0 ? c.pos : c.pos + (a - rem);
  // A file without tensors may end before the padding does. The size is then 0 instead of a
  // wrapped difference, and the file is still accepted.
  const std::uint64_t data_size = f.data_offset_ <= bytes.size() ? bytes.size() - f.data_offset_ : 0;
  std::vector<const TensorInfo*> order;
  order.reserve(f.tensors_.size());
  for (const auto& t : f.tensors_) {
    if (t.offset % a != 0) return kelo::err(fail(GgufErrorKind::TensorMisaligned, std::string(t.name)));
    // The tests run in this order so that data_size - t.offset cannot wrap, and no sum of offset
    // and size is formed before both are known to be in range.
    if (f.data_offset_ > bytes.size() || t.offset > data_size || t.size > data_size - t.offset) {
      return kelo::err(fail(GgufErrorKind::TensorOutOfRange, std::string(t.name)));
    }
    order.push_back(&t);
  }
  // Sorts pointers, so tensors_ keeps the order of the file. Once sorted by offset, comparing
  // neighbours is enough to find an overlap.
  std::sort(order.begin(), order.end(), [](auto* x, auto* y) { return x->offset < y->offset; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    // A tensor of 40 bytes at 0 collides with one at 32 but not with one at 64. Gaps between
    // tensors are allowed.
    if (order[i - 1]->offset + order[i - 1]->size > order[i]->offset) {
      return kelo::err(fail(GgufErrorKind::TensorOverlap,
                            std::string(order[i - 1]->name) + ", " + std::string(order[i]->name)));
    }
  }
  return f;
}

// A linear search, so repeated lookups are better kept by the caller. The pointer refers into kv_
// and must not outlive it.
const Value* File::find(std::string_view key) const noexcept {
  for (const auto& kv : kv_) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

namespace {
GgufError missing(std::string_view key) { return fail(GgufErrorKind::MissingKey, std::string(key)); }
GgufError mistyped(std::string_view key) { return fail(GgufErrorKind::WrongValueType, std::string(key)); }
}  // namespace

// The typed getters tell an absent key (MissingKey) from one whose value does not convert
// (WrongValueType). Here a nonnegative signed integer counts as unsigned.
kelo::Result<std::uint64_t, GgufError> File::get_uint(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return kelo::err(missing(key));
  auto u = v->as_uint();
  if (!u) return kelo::err(mistyped(key));
  return *u;
}
kelo::Result<double, GgufError> File::get_float(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return kelo::err(missing(key));
  auto d = v->as_float();
  if (!d) return kelo::err(mistyped(key));
  return *d;
}
kelo::Result<bool, GgufError> File::get_bool(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return kelo::err(missing(key));
  auto b = v->as_bool();
  if (!b) return kelo::err(mistyped(key));
  return *b;
}
kelo::Result<std::string_view, GgufError> File::get_string(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return kelo::err(missing(key));
  auto s = v->as_string();
  if (!s) return kelo::err(mistyped(key));
  return *s;
}
kelo::Result<const ArrayRef*, GgufError> File::get_array(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return kelo::err(missing(key));
  const ArrayRef* a = v->as_array();
  if (!a) return kelo::err(mistyped(key));
  return a;
}
// The default stands in for an absent key alone; a key present with an unusable value is still an
// error.
kelo::Result<std::uint64_t, GgufError> File::get_uint_or(std::string_view key, std::uint64_t dflt) const {
  if (!find(key)) return dflt;
  return get_uint(key);
}
kelo::Result<double, GgufError> File::get_float_or(std::string_view key, double dflt) const {
  if (!find(key)) return dflt;
  return get_float(key);
}

const TensorInfo* File::find_tensor(std::string_view name) const noexcept {
  for (const auto& t : tensors_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Does no range check, so `info` must come from this File, where read has checked it. The name is
// copied, but the data is a span into the file's bytes.
TensorView File::view(const TensorInfo& info) const {
  TensorView v;
  v.name = std::string(info.name);
  v.type = info.type;
  v.n_dims = info.n_dims;
  v.ne = info.ne;
  v.data = bytes_.subspan(static_cast<std::size_t>(data_offset_ + info.offset), static_cast<std::size_t>(info.size));
  return v;
}

kelo::Result<TensorView, GgufError> File::tensor(std::string_view name) const {
  const TensorInfo* t = find_tensor(name);
  if (!t) return kelo::err(fail(GgufErrorKind::MissingTensor, std::string(name)));
  return view(*t);
}

// The returned function carries its own tensor list, so it may outlive this File, though not the
// bytes behind it. The metadata is left out of the copy because lookups by tensor name do not use
// it.
std::function<std::optional<TensorView>(std::string_view)> File::lookup() const {
  File copy;
  copy.bytes_ = bytes_;
  copy.data_offset_ = data_offset_;
  copy.tensors_ = tensors_;
  return [f = std::move(copy)](std::string_view name) -> std::optional<TensorView> {
    const TensorInfo* t = f.find_tensor(name);
    if (!t) return std::nullopt;
    return f.view(*t);
  };
}

// ---- Mapping -------------------------------------------------------------------

Mapping::~Mapping() {
  // A moved-from Mapping and one of an empty file have no data and release nothing.
  if (data_ && size_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}
Mapping::Mapping(Mapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
Mapping& Mapping::operator=(Mapping&& o) noexcept {
  // Without this test, assigning to itself would unmap the memory it still needs.
  if (this != &o) {
    if (data_ && size_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

kelo::Result<Mapping, GgufError> Mapping::open(const std::string& path) {
  kelo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return kelo::err(fail(GgufErrorKind::Io, std::string("open: ") + std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kelo::err(fail(GgufErrorKind::Io, "stat"));
  if (!S_ISREG(st.st_mode)) return kelo::err(fail(GgufErrorKind::Io, "not a regular file"));
  Mapping m;
  // mmap refuses a length of 0, so an empty file gives an empty Mapping. File::read then reports
  // it as truncated at the magic.
  if (st.st_size == 0) return m;
  // The bytes are read into memory of our own rather than mapped from the file: pages mapped from a
  // file that is later cut short raise SIGBUS on the next token, while a copy cannot shrink. The
  // anonymous mapping keeps the page alignment the kernels had from a file mapping.
  const auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return kelo::err(fail(GgufErrorKind::Io, std::string("mmap: ") + std::strerror(errno)));
  // Handed to m before any read, so each error return below unmaps the memory through the
  // destructor.
  m.data_ = static_cast<const std::uint8_t*>(p);
  m.size_ = size;
  auto* out = static_cast<std::uint8_t*>(p);
  for (std::size_t at = 0; at < size;) {
    // Reads at most 64 MiB per call and may get less, so `at` advances by what arrived.
    const ::ssize_t n = ::read(fd.get(), out + at, std::min<std::size_t>(size - at, std::size_t{1} << 26));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kelo::err(fail(GgufErrorKind::Io, std::string("read: ") + std::strerror(errno)));
    // End of file before the size seen by fstat. Bytes appended after that fstat are not read.
    if (n == 0) return kelo::err(fail(GgufErrorKind::Io, "the file shrank while it was read"));
    at += static_cast<std::size_t>(n);
  }
  // The page cache's copy is not needed again: the model reads only ours.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  // Done after the copy is complete, since the reads need the pages writable; from here on a stray
  // write faults instead of changing the weights.
  if (::mprotect(p, size, PROT_READ) != 0)
    return kelo::err(fail(GgufErrorKind::Io, std::string("mprotect: ") + std::strerror(errno)));
  return m;
}

// Mapping and File travel together because the File points into the mapped memory. Moving the
// Mapping into the unique_ptr does not move the mapped bytes. If parsing fails, the memory is
// released on return.
kelo::Result<Loaded, GgufError> open(const std::string& path) {
  auto m = Mapping::open(path);
  if (!m) return kelo::err(m.error());
  auto map = std::make_unique<Mapping>(std::move(*m));
  auto f = File::read(map->bytes());
  if (!f) return kelo::err(f.error());
  return Loaded{std::move(map), std::move(*f)};
}

// ---- Writer ----------------------------------------------------------------------

WValue WValue::u8(std::uint8_t x) { WValue v; v.type = ValueType::UInt8; v.u = x; return v; }
WValue WValue::i8(std::int8_t x) { WValue v; v.type = ValueType::Int8; v.i = x; return v; }
WValue WValue::u16(std::uint16_t x) { WValue v; v.type = ValueType::UInt16; v.u = x; return v; }
WValue WValue::i16(std::int16_t x) { WValue v; v.type = ValueType::Int16; v.i = x; return v; }
WValue WValue::u32(std::uint32_t x) { WValue v; v.type = ValueType::UInt32; v.u = x; return v; }
WValue WValue::i32(std::int32_t x) { WValue v; v.type = ValueType::Int32; v.i = x; return v; }
// Held as a double, which represents each float value exactly, and narrowed again in put_value.
WValue WValue::f32(float x) { WValue v; v.type = ValueType::Float32; v.f = x; return v; }
WValue WValue::boolean(bool x) { WValue v; v.type = ValueType::Bool; v.b = x; return v; }
WValue WValue::str(std::string x) { WValue v; v.type = ValueType::String; v.s = std::move(x); return v; }
WValue WValue::u64(std::uint64_t x) { WValue v; v.type = ValueType::UInt64; v.u = x; return v; }
WValue WValue::i64(std::int64_t x) { WValue v; v.type = ValueType::Int64; v.i = x; return v; }
WValue WValue::f64(double x) { WValue v; v.type = ValueType::Float64; v.f = x; return v; }
// The items are not compared with `elem` here; Writer::finish does that through well_typed.
WValue WValue::array(ValueType elem, std::vector<WValue> items) {
  WValue v;
  v.type = ValueType::Array;
  v.elem = elem;
  v.items = std::move(items);
  return v;
}
WValue WValue::strings(const std::vector<std::string>& xs) {
  std::vector<WValue> items;
  items.reserve(xs.size());
  for (const auto& s : xs) items.push_back(str(s));
  return array(ValueType::String, std::move(items));
}

namespace {

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  const auto at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
  put<std::uint64_t>(out, s.size());
  const auto at = out.size();
  out.resize(at + s.size());
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(out.data() + at, s.data(), s.size());
}

// Writes the payload alone, in the form read_value expects; the type tag before it comes from the
// caller. Array elements carry no tag of their own, so each must have the declared type, as
// well_typed ensures.
void put_value(std::vector<std::uint8_t>& out, const WValue& v) {
  switch (v.type) {
    case ValueType::UInt8: put<std::uint8_t>(out, static_cast<std::uint8_t>(v.u)); break;
    case ValueType::Int8: put<std::int8_t>(out, static_cast<std::int8_t>(v.i)); break;
    case ValueType::UInt16: put<std::uint16_t>(out, static_cast<std::uint16_t>(v.u)); break;
    case ValueType::Int16: put<std::int16_t>(out, static_cast<std::int16_t>(v.i)); break;
    case ValueType::UInt32: put<std::uint32_t>(out, static_cast<std::uint32_t>(v.u)); break;
    case ValueType::Int32: put<std::int32_t>(out, static_cast<std::int32_t>(v.i)); break;
    case ValueType::Float32: put<float>(out, static_cast<float>(v.f)); break;
    case ValueType::Bool: put<std::uint8_t>(out, v.b ? 1 : 0); break;
    case ValueType::String: put_string(out, v.s); break;
    case ValueType::UInt64: put<std::uint64_t>(out, v.u); break;
    case ValueType::Int64: put<std::int64_t>(out, v.i); break;
    case ValueType::Float64: put<double>(out, v.f); break;
    case ValueType::Array:
      put<std::uint32_t>(out, static_cast<std::uint32_t>(v.elem));
      put<std::uint64_t>(out, v.items.size());
      for (const auto& e : v.items) put_value(out, e);
      break;
  }
}

// `a` must not be 0; finish checks the alignment before it gets here.
void pad_to(std::vector<std::uint8_t>& out, std::uint64_t a) {
  while (out.size() % a != 0) out.push_back(0);
}

// Arrays hold elements of their declared type, nested no deeper than the
// reader reads.
bool well_typed(const WValue& v, std::uint32_t depth) {
  if (v.type != ValueType::Array) return static_cast<std::uint32_t>(v.type) <= 12;
  // The same depth test as in read_value, so nesting that passes here can be read back.
  if (depth >= kMaxDepth || static_cast<std::uint32_t>(v.elem) > 12) return false;
  return std::all_of(v.items.begin(), v.items.end(),
                     [&](const WValue& e) { return e.type == v.elem && well_typed(e, depth + 1); });
}

}  // namespace

void Writer::set_alignment(std::uint32_t a) { alignment_ = a; }

// Replacing a value keeps the key's position and leaves each key in the list once, as the reader
// requires.
void Writer::set(std::string key, WValue value) {
  for (auto& kv : kv_) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  kv_.emplace_back(std::move(key), std::move(value));
}

// Accepts anything; the name, dimensions and data size are checked in finish.
void Writer::add_tensor(std::string name, TensorType type, std::vector<std::uint64_t> ne,
                        std::vector<std::uint8_t> data) {
  tensors_.push_back(T{std::move(name), type, std::move(ne), std::move(data)});
}

kelo::Result<std::vector<std::uint8_t>, GgufError> Writer::finish() const {
  if (version_ != 2 && version_ != 3) {
    return kelo::err(fail(GgufErrorKind::BadVersion, "version " + std::to_string(version_)));
  }
  if (alignment_ == 0 || !std::has_single_bit(alignment_) || alignment_ > kMaxAlignment) {
    return kelo::err(fail(GgufErrorKind::BadAlignment, "general.alignment"));
  }
  for (const auto& [k, v] : kv_) {
    if (!well_typed(v, 0)) return kelo::err(fail(GgufErrorKind::BadValueType, k));
    // A key set by hand must agree with alignment_, because the offsets below are computed from
    // the latter while a reader goes by the former.
    if (k == "general.alignment" && (v.type != ValueType::UInt32 || v.u != alignment_)) {
      return kelo::err(fail(GgufErrorKind::BadAlignment, "general.alignment is set through set_alignment"));
    }
  }
  std::unordered_set<std::string_view> names;
  for (const auto& t : tensors_) {
    if (t.name.empty() || t.name.size() > kMaxTensorName) return kelo::err(fail(GgufErrorKind::BadName, t.name));
    if (!names.insert(t.name).second) return kelo::err(fail(GgufErrorKind::DuplicateTensor, t.name));
    if (t.ne.empty() || t.ne.size() > 4) return kelo::err(fail(GgufErrorKind::BadDims, t.name));
    // tensor_bytes multiplies all four dimensions, so the absent ones are filled with 1.
    std::array<std::uint64_t, 4> ne{1, 1, 1, 1};
    for (std::size_t d = 0; d < t.ne.size(); ++d) {
      if (t.ne[d] == 0) return kelo::err(fail(GgufErrorKind::BadDims, t.name));
      ne[d] = t.ne[d];
    }
    const auto size = tensor_bytes(t.type, ne);
    // The offsets are built from the data sizes while a reader derives sizes from the shape, so
    // the two must be equal.
    if (!size || *size != t.data.size()) {
      return kelo::err(fail(GgufErrorKind::BadShape, t.name + ": data of another size than its shape"));
    }
  }
  std::vector<std::uint8_t> out;
  put<std::uint32_t>(out, 0x46554747u);  // "GGUF" little-endian
  put<std::uint32_t>(out, version_);
  put<std::uint64_t>(out, tensors_.size());
  // 32 is the format's default alignment and needs no key. Any other value must be recorded, or a
  // reader would look for the data in the wrong place.
  const bool align_key = alignment_ != 32;
  std::uint64_t n_kv = kv_.size();
  bool has_align = false;
  for (const auto& kv : kv_) has_align |= kv.first == "general.alignment";
  // The count precedes the pairs, so this condition must match the one that writes the extra pair
  // below.
  if (align_key && !has_align) ++n_kv;
  put<std::uint64_t>(out, n_kv);
  if (align_key && !has_align) {
    put_string(out, "general.alignment");
    put<std::uint32_t>(out, static_cast<std::uint32_t>(ValueType::UInt32));
    put<std::uint32_t>(out, alignment_);
  }
  for (const auto& [k, v] : kv_) {
    put_string(out, k);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(v.type));
    put_value(out, v);
  }
  // Offsets are relative to the start of the data section, not of the file.
  std::uint64_t offset = 0;
  for (const auto& t : tensors_) {
    put_string(out, t.name);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(t.ne.size()));
    for (auto d : t.ne) put<std::uint64_t>(out, d);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(t.type));
    put<std::uint64_t>(out, offset);
    offset += t.data.size();
    // Rounds up to the next multiple: 40 bytes at an alignment of 32 give (40 + 31) / 32 * 32 =
    // 64.
    offset = (offset + alignment_ - 1) / alignment_ * alignment_;
  }
  // Aligns the start of the data section as the reader computes it. As that start is a multiple of
  // the alignment, padding the whole buffer after each tensor puts the next one at its recorded
  // offset.
  pad_to(out, alignment_);
  for (const auto& t : tensors_) {
    const auto at = out.size();
    out.resize(at + t.data.size());
    if (!t.data.empty()) std::memcpy(out.data() + at, t.data.data(), t.data.size());
    pad_to(out, alignment_);
  }
  return out;
}

}  // namespace kelo::infer::gguf
