// GGUF files: the reader the models load from, and a writer for tests and
// tools. The reader works over bytes the caller keeps alive (normally a
// read-only Mapping of the file's bytes) and copies nothing of the tensor data:
// strings and arrays it hands out are views into those bytes.
//
// Reading is linear and bounded: every count is checked against the bytes
// left before anything is allocated, so a hostile file costs at most a small
// multiple of its own size in memory and one pass in time.
//
// Thread safety: a File and a Mapping are values read by any number of
// threads once built; a Writer belongs to one caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_infer/tensor.hpp"

namespace kelo::infer::gguf {

// The file's own value type codes.
enum class ValueType : std::uint32_t {
  UInt8 = 0, Int8 = 1, UInt16 = 2, Int16 = 3, UInt32 = 4, Int32 = 5, Float32 = 6,
  Bool = 7, String = 8, Array = 9, UInt64 = 10, Int64 = 11, Float64 = 12,
};
std::string_view value_type_name(ValueType t) noexcept;

// Which rule a file broke. The values are the list order, from 0.
#define KELO_GGUF_ERROR_KINDS(X)                                                          \
  X(Io)                /* the file could not be opened or mapped */                       \
  X(Truncated)         /* a field runs past the end of the file */                        \
  X(BadMagic)          /* not "GGUF" */                                                   \
  X(BadVersion)        /* a version other than 2 or 3 */                                  \
  X(CountTooLarge)     /* a count or length larger than the bytes left could hold */      \
  X(BadValueType)      /* a metadata value type outside the 13 */                         \
  X(NestingTooDeep)    /* arrays of arrays beyond the bound */                            \
  X(DuplicateKey)      /* a metadata key given twice */                                   \
  X(BadAlignment)      /* general.alignment not a power of two up to 1 MiB, or mistyped */ \
  X(BadName)           /* a tensor name empty or over 64 bytes */                         \
  X(DuplicateTensor)   /* a tensor name given twice */                                    \
  X(BadDims)           /* no dimension, more than 4, or a dimension of 0 */               \
  X(DimOverflow)       /* the dimensions' product overflows */                            \
  X(UnknownType)       /* a tensor type code no GGUF type has */                          \
  X(UnsupportedType)   /* unused: every named type is read; a model refuses what it cannot compute */ \
  X(BadShape)          /* a row length that is no multiple of the type's block */         \
  X(TensorMisaligned)  /* a tensor offset off the alignment */                            \
  X(TensorOutOfRange)  /* a tensor's bytes outside the data section */                    \
  X(TensorOverlap)     /* two tensors sharing bytes */                                    \
  X(MissingKey)        /* a metadata key looked up but absent */                          \
  X(WrongValueType)    /* a metadata key of another type than asked for */                \
  X(MissingTensor)     /* a tensor looked up but absent */
enum class GgufErrorKind : std::uint8_t { KELO_GGUF_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(GgufErrorKind k) noexcept;

struct GgufError {
  GgufErrorKind kind = GgufErrorKind::Truncated;
  std::string detail;  // names the key, tensor or type; never file contents beyond names
};

struct ArrayRef;

// One metadata value. Strings are views into the file's bytes.
struct Value {
  ValueType type = ValueType::UInt8;
  std::variant<std::uint64_t, std::int64_t, double, bool, std::string_view, std::shared_ptr<const ArrayRef>> v;

  // Integers of any width, when non-negative.
  std::optional<std::uint64_t> as_uint() const noexcept;
  std::optional<std::int64_t> as_int() const noexcept;
  // Float32 or Float64.
  std::optional<double> as_float() const noexcept;
  std::optional<bool> as_bool() const noexcept;
  std::optional<std::string_view> as_string() const noexcept;
  const ArrayRef* as_array() const noexcept;
};

// An array, already checked element by element; its elements are decoded
// again on demand from the raw bytes (no per-element allocation at read).
struct ArrayRef {
  ValueType elem = ValueType::UInt8;
  std::uint64_t count = 0;
  std::span<const std::uint8_t> bytes;  // exactly the encoded elements

  // All elements, in order (one pass).
  std::vector<Value> values() const;
  // For arrays of strings: views into the file.
  std::vector<std::string_view> strings() const;
  // For arrays of numbers (any integer or float type), converted.
  std::vector<double> numbers() const;
  std::vector<std::int64_t> integers() const;
};

struct KeyValue {
  std::string_view key;
  Value value;
};

struct TensorInfo {
  std::string_view name;
  std::uint32_t n_dims = 0;
  std::array<std::uint64_t, 4> ne{1, 1, 1, 1};
  TensorType type = TensorType::F32;
  std::uint64_t offset = 0;  // from the start of the data section
  std::uint64_t size = 0;    // bytes
};

// The bytes a tensor of this type and shape takes; nullopt on overflow or a
// row that is no whole number of blocks.
std::optional<std::uint64_t> tensor_bytes(TensorType type, const std::array<std::uint64_t, 4>& ne) noexcept;

class File {
 public:
  // Reads the header, metadata and tensor directory of `bytes` and checks
  // every tensor's place in the data section. `bytes` must outlive the File.
  static kelo::Result<File, GgufError> read(std::span<const std::uint8_t> bytes);

  std::uint32_t version() const noexcept { return version_; }
  std::uint64_t alignment() const noexcept { return alignment_; }
  std::uint64_t data_offset() const noexcept { return data_offset_; }

  const std::vector<KeyValue>& metadata() const noexcept { return kv_; }
  const Value* find(std::string_view key) const noexcept;

  // Typed metadata: MissingKey or WrongValueType (naming the key) otherwise.
  kelo::Result<std::uint64_t, GgufError> get_uint(std::string_view key) const;
  kelo::Result<double, GgufError> get_float(std::string_view key) const;
  kelo::Result<bool, GgufError> get_bool(std::string_view key) const;
  kelo::Result<std::string_view, GgufError> get_string(std::string_view key) const;
  kelo::Result<const ArrayRef*, GgufError> get_array(std::string_view key) const;
  // The default when the key is absent; still WrongValueType when mistyped.
  kelo::Result<std::uint64_t, GgufError> get_uint_or(std::string_view key, std::uint64_t dflt) const;
  kelo::Result<double, GgufError> get_float_or(std::string_view key, double dflt) const;

  const std::vector<TensorInfo>& tensors() const noexcept { return tensors_; }
  const TensorInfo* find_tensor(std::string_view name) const noexcept;
  // A view of the tensor's bytes in the file; MissingTensor when absent.
  kelo::Result<TensorView, GgufError> tensor(std::string_view name) const;
  TensorView view(const TensorInfo& info) const;
  // The tensors by name for a model builder: a view, or nullopt when the
  // file has none of that name. It holds its own copy of the directory, so
  // it stays valid when the File moves; the bytes must stay mapped.
  std::function<std::optional<TensorView>(std::string_view)> lookup() const;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint32_t version_ = 0;
  std::uint64_t alignment_ = 32;
  std::uint64_t data_offset_ = 0;
  std::vector<KeyValue> kv_;
  std::vector<TensorInfo> tensors_;
};

// A file's bytes read whole into page-aligned memory of its own, read-only
// once filled, released when dropped: what happens to the file afterwards
// (cut short, rewritten) cannot reach a model built over them. Moving keeps
// the address, so views into it stay valid.
class Mapping {
 public:
  static kelo::Result<Mapping, GgufError> open(const std::string& path);
  Mapping() noexcept = default;
  ~Mapping();
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A file's bytes with their reading: what a model loader keeps alive.
struct Loaded {
  std::unique_ptr<Mapping> mapping;
  File file;
};
kelo::Result<Loaded, GgufError> open(const std::string& path);

// ---- Writer (tests and tools) ----------------------------------------------

// An owned value to write. Arrays hold elements of one type (nested arrays
// are allowed and written as such).
struct WValue {
  ValueType type = ValueType::UInt8;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string s;
  ValueType elem = ValueType::UInt8;
  std::vector<WValue> items;

  static WValue u8(std::uint8_t x);
  static WValue i8(std::int8_t x);
  static WValue u16(std::uint16_t x);
  static WValue i16(std::int16_t x);
  static WValue u32(std::uint32_t x);
  static WValue i32(std::int32_t x);
  static WValue f32(float x);
  static WValue boolean(bool x);
  static WValue str(std::string x);
  static WValue u64(std::uint64_t x);
  static WValue i64(std::int64_t x);
  static WValue f64(double x);
  static WValue array(ValueType elem, std::vector<WValue> items);
  static WValue strings(const std::vector<std::string>& xs);
};

class Writer {
 public:
  explicit Writer(std::uint32_t version = 3) : version_(version) {}
  // general.alignment is written as a UInt32 key when set to other than 32.
  void set_alignment(std::uint32_t a);
  void set(std::string key, WValue value);
  // ne in the file's order (ne[0] the row length); `data` exactly the bytes.
  void add_tensor(std::string name, TensorType type, std::vector<std::uint64_t> ne,
                  std::vector<std::uint8_t> data);
  // The file; refuses (as File::read would) a version other than 2 or 3, a
  // bad alignment, a tensor name empty, over 64 bytes or given twice, 0 or
  // more than 4 dimensions, a dimension of 0, or data of another size than
  // the type and shape take.
  kelo::Result<std::vector<std::uint8_t>, GgufError> finish() const;

 private:
  struct T {
    std::string name;
    TensorType type;
    std::vector<std::uint64_t> ne;
    std::vector<std::uint8_t> data;
  };
  std::uint32_t version_;
  std::uint32_t alignment_ = 32;
  std::vector<std::pair<std::string, WValue>> kv_;
  std::vector<T> tensors_;
};

}  // namespace kelo::infer::gguf
