// The GGUF reader against files of our writer and hand-built directories
// that break one rule each.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "kelo_infer/gguf.hpp"
#include "testkit/temp_dir.hpp"

namespace gguf_test {

using namespace kelo::infer;
using namespace kelo::infer::gguf;

// Copies the floats in the host's byte order, which is the file's order on a little-endian
// machine. The byte count is 4 per value, as the writer requires for an F32 tensor.
std::vector<std::uint8_t> f32_bytes(std::initializer_list<float> xs) {
  std::vector<std::uint8_t> out(xs.size() * 4);
  std::memcpy(out.data(), std::data(xs), out.size());
  return out;
}

// Writes one key of each value type, plus arrays of strings, integers and arrays, and reads them
// back through both the raw values and the typed getters. Most numbers lie near the end of their
// type's range, so a value passed through a narrower or differently signed type would come back
// changed.
TEST(GgufReader, EveryValueTypeRoundTrips) {
  Writer w;
  w.set("u8", WValue::u8(250));
  w.set("i8", WValue::i8(-100));
  w.set("u16", WValue::u16(65000));
  w.set("i16", WValue::i16(-32000));
  w.set("u32", WValue::u32(4000000000u));
  w.set("i32", WValue::i32(-2000000000));
  w.set("f32", WValue::f32(1.5f));
  w.set("bool", WValue::boolean(true));
  w.set("str", WValue::str("héllo"));
  // The largest u64 does not fit an i64 and the smallest i64 does not fit a u64, so neither
  // survives a reader that keeps all integers in one signed or one unsigned 64-bit type.
  w.set("u64", WValue::u64(std::numeric_limits<std::uint64_t>::max()));
  w.set("i64", WValue::i64(std::numeric_limits<std::int64_t>::min()));
  w.set("f64", WValue::f64(1e300));
  w.set("strs", WValue::strings({"a", "", "ĠĠ", "<|im_end|>"}));
  w.set("ints", WValue::array(ValueType::Int32, {WValue::i32(-1), WValue::i32(7)}));
  // Two levels of arrays, which the format's writer and reader both take; the writer test below
  // shows four levels refused.
  w.set("nested", WValue::array(ValueType::Array, {WValue::strings({"x"}), WValue::strings({"y", "z"})}));
  const auto bytes = *w.finish();
  auto f = File::read(bytes);
  ASSERT_TRUE(f) << to_string(f.error().kind) << " " << f.error().detail;
  EXPECT_EQ(f->version(), 3u);
  // Exactly the 15 keys set above: the writer adds none of its own when no alignment was set.
  EXPECT_EQ(f->metadata().size(), 15u);
  EXPECT_EQ(f->find("u8")->type, ValueType::UInt8);
  // get_uint takes an unsigned integer of any width and widens it to 64 bits. The signed values
  // are read through find and as_int instead, since get_uint refuses a negative one.
  EXPECT_EQ(*f->get_uint("u8"), 250u);
  EXPECT_EQ(*f->find("i8")->as_int(), -100);
  EXPECT_EQ(*f->get_uint("u16"), 65000u);
  EXPECT_EQ(*f->find("i16")->as_int(), -32000);
  EXPECT_EQ(*f->get_uint("u32"), 4000000000u);
  EXPECT_EQ(*f->find("i32")->as_int(), -2000000000);
  EXPECT_EQ(f->find("f32")->type, ValueType::Float32);
  // Exact comparison is right here because 1.5 has an exact form as a float and widening to double
  // does not change it.
  EXPECT_EQ(*f->get_float("f32"), 1.5);
  EXPECT_TRUE(*f->get_bool("bool"));
  EXPECT_EQ(*f->get_string("str"), "héllo");
  EXPECT_EQ(*f->get_uint("u64"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*f->find("i64")->as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*f->get_float("f64"), 1e300);
  auto strs = f->get_array("strs");
  ASSERT_TRUE(strs);
  EXPECT_EQ((*strs)->elem, ValueType::String);
  EXPECT_EQ((*strs)->strings(), (std::vector<std::string_view>{"a", "", "ĠĠ", "<|im_end|>"}));
  // integers() widens each element to 64 bits with its sign, so an Int32 of -1 stays -1.
  EXPECT_EQ((*f->get_array("ints"))->integers(), (std::vector<std::int64_t>{-1, 7}));
  auto nested = (*f->get_array("nested"))->values();
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[1].as_array()->strings(), (std::vector<std::string_view>{"y", "z"}));

  // Typed accessors name the key they refuse.
  EXPECT_EQ(f->get_uint("str").error().kind, GgufErrorKind::WrongValueType);
  EXPECT_EQ(f->get_uint("i8").error().kind, GgufErrorKind::WrongValueType);  // negative
  EXPECT_EQ(f->get_string("absent").error().kind, GgufErrorKind::MissingKey);
  EXPECT_EQ(f->get_string("absent").error().detail, "absent");
  // The default stands in for an absent key only. A key that is present with another type is still
  // an error, as the next check shows, so a malformed file cannot pass as one that left the key
  // out.
  EXPECT_EQ(*f->get_uint_or("absent", 9), 9u);
  EXPECT_EQ(f->get_float_or("str", 1.0).error().kind, GgufErrorKind::WrongValueType);
}

// The tensors take 12, 68, 8 and 10 bytes, none a multiple of the alignment, so the writer has to
// pad between them. In this order and at 32 the earliest aligned offsets are 0, 32, 128 and 160;
// at 64 they are 0, 64, 192 and 256.
TEST(GgufReader, TensorsAtEitherAlignmentAreViewsOfTheirBytes) {
  for (std::uint32_t align : {32u, 64u}) {
    SCOPED_TRACE(align);
    Writer w(2);
    w.set_alignment(align);
    w.set("general.architecture", WValue::str("qwen2"));
    w.add_tensor("a", TensorType::F32, {3}, f32_bytes({1, 2, 3}));
    // Two rows of 32 values make one Q8_0 block each, and a block takes 34 bytes: a 2-byte scale
    // and 32 codes.
    std::vector<std::uint8_t> q(2 * 34, 7);
    w.add_tensor("q", TensorType::Q8_0, {32, 2}, q);
    w.add_tensor("h", TensorType::F16, {2, 1, 1, 2}, std::vector<std::uint8_t>(8, 1));
    w.add_tensor("b", TensorType::BF16, {5}, std::vector<std::uint8_t>(10, 2));
    const auto bytes = *w.finish();
    auto f = File::read(bytes);
    ASSERT_TRUE(f) << to_string(f.error().kind) << " " << f.error().detail;
    EXPECT_EQ(f->version(), 2u);
    EXPECT_EQ(f->alignment(), align);
    EXPECT_EQ(f->data_offset() % align, 0u);
    ASSERT_EQ(f->tensors().size(), 4u);
    // Tensor offsets count from data_offset, so they are aligned within the file only because
    // data_offset itself was checked above.
    for (const auto& t : f->tensors()) EXPECT_EQ(t.offset % align, 0u) << t.name;
    auto a = f->tensor("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->elements(), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(a->data.begin(), a->data.end()), f32_bytes({1, 2, 3}));
    auto qv = f->tensor("q");
    EXPECT_EQ(qv->type, TensorType::Q8_0);
    EXPECT_EQ(qv->ne[1], 2u);
    EXPECT_EQ(qv->data.size(), 68u);
    EXPECT_EQ(qv->data[67], 7);
    auto h = f->tensor("h");
    // Dimensions of 1 are kept, not folded away: {2, 1, 1, 2} stays four dimensions with 4
    // elements.
    EXPECT_EQ(h->n_dims, 4u);
    EXPECT_EQ(h->elements(), 4u);
    EXPECT_EQ(f->tensor("b")->data.size(), 10u);
    EXPECT_EQ(f->tensor("nope").error().kind, GgufErrorKind::MissingTensor);
    // The lookup a model builder takes outlives a move of the File.
    auto lookup = f->lookup();
    File moved = std::move(*f);
    // Comparing the addresses, not the contents, shows that the lookup taken before the move and
    // the moved File give the same view rather than two equal copies.
    EXPECT_EQ(lookup("q")->data.data(), moved.tensor("q")->data.data());
    EXPECT_EQ(lookup("b")->ne[0], 5u);
    EXPECT_FALSE(lookup("nope"));
  }
}

// set and add_tensor report nothing at the call; the writer keeps the error and finish() returns
// it. Each case starts from a fresh Writer and breaks one rule, so the kind returned can only come
// from that rule.
TEST(GgufWriter, RefusesWhatTheReaderWouldRefuse) {
  struct Case {
    const char* name;
    // Takes the Writer by reference so that a case can replace it whole, as the version case does:
    // the version is given only to the constructor.
    std::function<void(Writer&)> make;
    GgufErrorKind kind;
  };
  // Each case keeps everything else valid. The alignment key holds an allowed number but as a u64,
  // and the Q8_0 row of 16 comes with 17 bytes, exactly half a block, so it is the row length that
  // is refused and not a wrong share of bytes.
  const std::vector<Case> cases = {
      {"version 1", [](Writer& w) { w = Writer(1); }, GgufErrorKind::BadVersion},
      {"alignment 48", [](Writer& w) { w.set_alignment(48); }, GgufErrorKind::BadAlignment},
      {"alignment key of another type", [](Writer& w) { w.set("general.alignment", WValue::u64(32)); },
       GgufErrorKind::BadAlignment},
      {"array of mixed types",
       [](Writer& w) { w.set("k", WValue::array(ValueType::UInt8, {WValue::u8(1), WValue::str("x")})); },
       GgufErrorKind::BadValueType},
      {"arrays nested too deep",
       [](Writer& w) {
         auto v = WValue::strings({"x"});
         // strings() is already one array, so three wraps make four levels.
         for (int i = 0; i < 3; ++i) v = WValue::array(ValueType::Array, {v});
         w.set("k", v);
       },
       GgufErrorKind::BadValueType},
      {"empty name", [](Writer& w) { w.add_tensor("", TensorType::F32, {1}, f32_bytes({1})); }, GgufErrorKind::BadName},
      {"name given twice",
       [](Writer& w) {
         // The two tensors are equal in type, shape and data, which leaves the repeated name as
         // the only fault.
         w.add_tensor("t", TensorType::F32, {1}, f32_bytes({1}));
         w.add_tensor("t", TensorType::F32, {1}, f32_bytes({1}));
       },
       GgufErrorKind::DuplicateTensor},
      {"5 dims", [](Writer& w) { w.add_tensor("t", TensorType::F32, {1, 1, 1, 1, 1}, f32_bytes({1})); },
       GgufErrorKind::BadDims},
      {"a dimension of 0", [](Writer& w) { w.add_tensor("t", TensorType::F32, {0}, {}); }, GgufErrorKind::BadDims},
      {"data short of the shape", [](Writer& w) { w.add_tensor("t", TensorType::F32, {2}, f32_bytes({1})); },
       GgufErrorKind::BadShape},
      {"Q8_0 row of 16", [](Writer& w) { w.add_tensor("t", TensorType::Q8_0, {16}, std::vector<std::uint8_t>(17)); },
       GgufErrorKind::BadShape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.make(w);
    auto r = w.finish();
    ASSERT_FALSE(r);
    // The kinds are compared as text so that a failure prints their names instead of raw enum
    // values.
    EXPECT_EQ(to_string(r.error().kind), to_string(c.kind)) << r.error().detail;
  }
}

// A hand-built file: the header and directory exactly as given.
struct Raw {
  // Holds the file from its first byte, so b.size() is also the current file offset, which pad
  // relies on.
  std::vector<std::uint8_t> b;
  // Appends the value's own bytes, so the type of the argument sets the width of the field.
  // Callers name the type for literals, as in put<std::uint64_t>(0), because a bare 0 would write
  // only the size of an int.
  template <class T>
  Raw& put(T v) {
    const auto at = b.size();
    b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
    return *this;
  }
  // A string is a 64-bit length and then its bytes with no terminator, so "k" takes 9 bytes. The
  // cases that need a false length write the number with put instead.
  Raw& str(std::string_view s) {
    put<std::uint64_t>(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // 24 bytes: magic, 32-bit version, then the two 64-bit counts, tensors before metadata. The
  // counts are written as given and are not tied to what follows, which lets a case claim more
  // entries than it holds. Cutting the header to 20 bytes ends it inside the metadata count.
  Raw& header(std::uint32_t version, std::uint64_t n_tensors, std::uint64_t n_kv) {
    b.insert(b.end(), {'G', 'G', 'U', 'F'});
    return put(version).put(n_tensors).put(n_kv);
  }
  // One directory entry: name, 32-bit dimension count, 64-bit dimensions, 32-bit type code, 64-bit
  // offset from the start of the data. Nothing is checked, and the count follows the list, so an
  // entry with 0 or 5 dimensions can be written.
  Raw& tensor(std::string_view name, std::vector<std::uint64_t> ne, std::uint32_t type, std::uint64_t offset) {
    str(name).put<std::uint32_t>(static_cast<std::uint32_t>(ne.size()));
    for (auto d : ne) put(d);
    return put(type).put(offset);
  }
  // Called after the last directory entry and before data, to bring the data section to the
  // alignment. It adds nothing when the size is already a multiple of a.
  Raw& pad(std::size_t a = 32) {
    while (b.size() % a) b.push_back(0);
    return *this;
  }
  // Appends n zero bytes. Besides tensor data it serves as filler after a broken field, so that
  // the file is refused for the field and not simply for ending there.
  Raw& data(std::size_t n) {
    b.resize(b.size() + n, 0);
    return *this;
  }
};

struct Refusal {
  const char* name;
  std::vector<std::uint8_t> bytes;
  GgufErrorKind kind;
  // A part of the error's detail, usually the field, key or tensor at fault, so a refusal of the
  // right kind in the wrong place still fails the test.
  const char* detail_has;
};

// Each case is a complete small file that is sound up to the one rule it breaks, so the expected
// kind also fixes which check must catch it. The duplicate tensors, for instance, sit at offsets 0
// and 32 with 4 bytes each, so they do not overlap and only the name can be refused.
TEST(GgufReader, RefusesEachBrokenRuleByName) {
  // 2^32 drives both overflow cases. {big, big, 4} is 2^66 values, too many for 64 bits already as
  // a count. {big, big / 4} is 2^62 values, which fits, but at 4 bytes each the size is 2^64 and
  // wraps to 0, so the byte size needs its own check.
  const std::uint64_t big = std::uint64_t{1} << 32;
  // Sizes sit just past their limits. The array claims 5 elements of 8 bytes, 40 in all, with 16
  // left. The tensor past the end needs 64 bytes and has 60. In the overlapping pair a covers
  // bytes 0 to 63 and b starts at 32. The Q4_K row of 896 is 3.5 blocks of 256, though a whole
  // number of 32-value blocks.
  std::vector<Refusal> cases = {
      {"empty", {}, GgufErrorKind::Truncated, "magic"},
      {"magic", Raw{}.put<std::uint32_t>(0x46554746).put<std::uint32_t>(3).put<std::uint64_t>(0).put<std::uint64_t>(0).b,
       GgufErrorKind::BadMagic, ""},
      {"version 1", Raw{}.header(1, 0, 0).b, GgufErrorKind::BadVersion, "version 1"},
      {"version 4", Raw{}.header(4, 0, 0).b, GgufErrorKind::BadVersion, "version 4"},
      {"header cut", [] { auto b = Raw{}.header(3, 0, 0).b; b.resize(20); return b; }(), GgufErrorKind::Truncated,
       "metadata count"},
      {"metadata count larger than the file", Raw{}.header(3, 0, 1000).b, GgufErrorKind::CountTooLarge,
       "metadata count"},
      {"tensor count larger than the file", Raw{}.header(3, 1u << 20, 0).b, GgufErrorKind::CountTooLarge,
       "tensor count"},
      {"string length 2^63",
       Raw{}.header(3, 0, 1).put<std::uint64_t>(std::uint64_t{1} << 63).data(16).b, GgufErrorKind::CountTooLarge,
       "metadata key length"},
      {"value string length 2^63",
       Raw{}.header(3, 0, 1).str("k").put<std::uint32_t>(8).put<std::uint64_t>(std::uint64_t{1} << 63).data(8).b,
       GgufErrorKind::CountTooLarge, "k length"},
      {"array count larger than the file",
       Raw{}.header(3, 0, 1).str("k").put<std::uint32_t>(9).put<std::uint32_t>(10).put<std::uint64_t>(5).data(16).b,
       GgufErrorKind::CountTooLarge, "k element count"},
      {"value type 13", Raw{}.header(3, 0, 1).str("k").put<std::uint32_t>(13).data(8).b, GgufErrorKind::BadValueType,
       "k: type 13"},
      {"array element type 99",
       Raw{}.header(3, 0, 1).str("k").put<std::uint32_t>(9).put<std::uint32_t>(99).put<std::uint64_t>(0).b,
       GgufErrorKind::BadValueType, "element type 99"},
      {"duplicate key",
       Raw{}.header(3, 0, 2).str("k").put<std::uint32_t>(0).put<std::uint8_t>(1).str("k").put<std::uint32_t>(0)
           .put<std::uint8_t>(2).b,
       GgufErrorKind::DuplicateKey, "k"},
      {"alignment 48",
       Raw{}.header(3, 0, 1).str("general.alignment").put<std::uint32_t>(4).put<std::uint32_t>(48).b,
       GgufErrorKind::BadAlignment, ""},
      {"alignment as a string",
       Raw{}.header(3, 0, 1).str("general.alignment").put<std::uint32_t>(8).str("32").b,
       GgufErrorKind::BadAlignment, ""},
      {"5 dims", Raw{}.header(3, 1, 0).tensor("t", {1, 1, 1, 1, 1}, 0, 0).pad().data(32).b, GgufErrorKind::BadDims,
       "t: 5 dimensions"},
      {"0 dims", Raw{}.header(3, 1, 0).tensor("t", {}, 0, 0).data(16).pad().data(32).b, GgufErrorKind::BadDims, ""},
      {"a dimension of 0", Raw{}.header(3, 1, 0).tensor("t", {4, 0}, 0, 0).pad().data(32).b, GgufErrorKind::BadDims,
       ""},
      {"dim product overflowing", Raw{}.header(3, 1, 0).tensor("t", {big, big, 4}, 0, 0).pad().data(32).b,
       GgufErrorKind::DimOverflow, "t"},
      {"bytes overflowing", Raw{}.header(3, 1, 0).tensor("t", {big, big / 4}, 0, 0).pad().data(32).b,
       GgufErrorKind::DimOverflow, "t"},
      {"unknown type 43", Raw{}.header(3, 1, 0).tensor("t", {32}, 43, 0).pad().data(64).b,
       GgufErrorKind::UnknownType, "t: type 43"},
      {"a retired type code", Raw{}.header(3, 1, 0).tensor("t", {32}, 31, 0).pad().data(64).b,
       GgufErrorKind::UnknownType, "t: type 31"},
      {"Q4_K row of 896", Raw{}.header(3, 1, 0).tensor("t", {896}, 12, 0).pad().data(1024).b, GgufErrorKind::BadShape,
       "t: rows of 896 are not whole Q4_K blocks"},
      {"IQ2_XS row of 128", Raw{}.header(3, 1, 0).tensor("t", {128}, 17, 0).pad().data(256).b,
       GgufErrorKind::BadShape, "not whole IQ2_XS blocks"},
      {"Q4_0 row of 48", Raw{}.header(3, 1, 0).tensor("t", {48}, 2, 0).pad().data(64).b, GgufErrorKind::BadShape,
       "t: rows of 48"},
      {"Q8_0 row of 33", Raw{}.header(3, 1, 0).tensor("t", {33}, 8, 0).pad().data(64).b, GgufErrorKind::BadShape,
       "t"},
      {"name of 65 bytes", Raw{}.header(3, 1, 0).tensor(std::string(65, 'n'), {1}, 0, 0).pad().data(32).b,
       GgufErrorKind::BadName, ""},
      {"duplicate tensor",
       Raw{}.header(3, 2, 0).tensor("t", {1}, 0, 0).tensor("t", {1}, 0, 32).pad().data(64).b,
       GgufErrorKind::DuplicateTensor, "t"},
      {"tensor past the end", Raw{}.header(3, 1, 0).tensor("t", {16}, 0, 0).pad().data(60).b,
       GgufErrorKind::TensorOutOfRange, "t"},
      {"tensor offset past the end", Raw{}.header(3, 1, 0).tensor("t", {1}, 0, 1u << 30).pad().data(32).b,
       GgufErrorKind::TensorOutOfRange, "t"},
      {"tensor with no data section", Raw{}.header(3, 1, 0).tensor("t", {1}, 0, 0).b,
       GgufErrorKind::TensorOutOfRange, "t"},
      {"overlapping", Raw{}.header(3, 2, 0).tensor("a", {16}, 0, 0).tensor("b", {8}, 0, 32).pad().data(128).b,
       GgufErrorKind::TensorOverlap, "a, b"},
      {"misaligned", Raw{}.header(3, 1, 0).tensor("t", {1}, 0, 4).pad().data(64).b, GgufErrorKind::TensorMisaligned,
       "t"},
      {"directory cut", Raw{}.header(3, 1, 0).str("tttttttttt").put<std::uint32_t>(1).put<std::uint64_t>(1)
           .put<std::uint32_t>(0).b,
       GgufErrorKind::Truncated, "tensor offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = File::read(c.bytes);
    ASSERT_FALSE(f);
    EXPECT_EQ(to_string(f.error().kind), to_string(c.kind)) << f.error().detail;
    EXPECT_NE(f.error().detail.find(c.detail_has), std::string::npos) << f.error().detail;
  }
}

TEST(GgufReader, EveryNamedTypeIsReadWithItsBlockSize) {
  // The block sizes as the published layouts add up (QK = 256 values), so
  // a file of any type is sized right and a model can refuse the ones it
  // does not compute by name.
  constexpr std::uint64_t QK = 256;
  // values and bytes describe one block, not one element; for the plain number types a block is a
  // single value.
  struct Row {
    std::uint32_t code;
    const char* name;
    std::uint64_t values, bytes;
  };
  // The sums list the parts of each block. For Q4_K that is 2 + 2 + 12 + 128 = 144 bytes for 256
  // values, and for Q6_K 128 + 64 + 16 + 2 = 210. A new type code needs its row here and, if the
  // kernels compute it, a place in the computed_type check below.
  const Row rows[] = {
      {0, "F32", 1, 4},   {1, "F16", 1, 2},   {2, "Q4_0", 32, 2 + 16},   {3, "Q4_1", 32, 2 + 2 + 16},
      {6, "Q5_0", 32, 2 + 4 + 16},   {7, "Q5_1", 32, 2 + 2 + 4 + 16},   {8, "Q8_0", 32, 2 + 32},
      {9, "Q8_1", 32, 2 + 2 + 32},   {10, "Q2_K", QK, 2 + 2 + QK / 16 + QK / 4},
      {11, "Q3_K", QK, 2 + QK / 4 + QK / 8 + 12},   {12, "Q4_K", QK, 2 + 2 + 12 + QK / 2},
      {13, "Q5_K", QK, 2 + 2 + 12 + QK / 8 + QK / 2},   {14, "Q6_K", QK, QK / 2 + QK / 4 + QK / 16 + 2},
      {15, "Q8_K", QK, 4 + QK + 2 * QK / 16},   {16, "IQ2_XXS", QK, 2 + QK / 4},
      {17, "IQ2_XS", QK, 2 + QK / 4 + QK / 32},   {18, "IQ3_XXS", QK, 2 + 3 * QK / 8},
      {19, "IQ1_S", QK, 2 + QK / 8 + QK / 16},   {20, "IQ4_NL", 32, 2 + 16},
      {21, "IQ3_S", QK, 2 + QK / 4 + QK / 32 + QK / 8 + QK / 64},   {22, "IQ2_S", QK, 2 + QK / 4 + QK / 32 + QK / 32},
      {23, "IQ4_XS", QK, 2 + 2 + QK / 64 + QK / 2},   {24, "I8", 1, 1},   {25, "I16", 1, 2},   {26, "I32", 1, 4},
      {27, "I64", 1, 8},   {28, "F64", 1, 8},   {29, "IQ1_M", QK, QK / 8 + QK / 16 + QK / 32},   {30, "BF16", 1, 2},
      {34, "TQ1_0", QK, 2 + 4 * 13},   {35, "TQ2_0", QK, 2 + QK / 4},   {39, "MXFP4", 32, 1 + 16},
      {40, "NVFP4", 64, 4 + 32},   {41, "Q1_0", 128, 2 + 16},   {42, "Q2_0", 64, 2 + 16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::uint64_t bytes = 3 * 2 * r.bytes;  // rows of two blocks, three rows
    Raw raw;
    // Rounds the data up to a multiple of 32. For Q4_0, six blocks of 18 bytes are 108, and (108 +
    // 31) / 32 * 32 gives 128; the tensor's view must still be 108 bytes long.
    raw.header(3, 1, 0).tensor("t", {2 * r.values, 3}, r.code, 0).pad().data((bytes + 31) / 32 * 32);
    auto f = File::read(raw.b);
    ASSERT_TRUE(f) << to_string(f.error().kind) << " " << f.error().detail;
    const auto t = f->tensor("t");
    ASSERT_TRUE(t);
    EXPECT_EQ(type_name(t->type), r.name);
    EXPECT_EQ(t->data.size(), bytes);
    // Being readable is not being computable: every row above must parse, but computed_type holds
    // only for the codes listed here. Q8_K and the IQ types, for example, are sized correctly and
    // still answer false.
    EXPECT_EQ(computed_type(t->type), r.code <= 3 || (r.code >= 6 && r.code <= 8) ||
                                          (r.code >= 10 && r.code <= 14) || r.code == 30);
    // One byte short of the last row.
    Raw short_raw;
    // Without the rounding, the file ends one byte before the tensor does, so the reader has to
    // compare the exact size and not one rounded to blocks or to the alignment.
    short_raw.header(3, 1, 0).tensor("t", {2 * r.values, 3}, r.code, 0).pad().data(bytes - 1);
    EXPECT_FALSE(File::read(short_raw.b));
  }
}

TEST(GgufReader, AcceptsTheSmallestWellFormedFiles) {
  // No tensors and no metadata: nothing past the header is needed.
  EXPECT_TRUE(File::read(Raw{}.header(3, 0, 0).b));
  // Tensors sharing no byte but touching, in any directory order.
  auto f = File::read(Raw{}.header(3, 2, 0).tensor("b", {8}, 0, 32).tensor("a", {8}, 0, 0).pad().data(64).b);
  // b comes first in the directory but second in the data, and each tensor takes 32 bytes, so a
  // ends exactly where b begins. An overlap check that trusted the directory order, or counted
  // touching ends as shared, would refuse this file.
  ASSERT_TRUE(f) << f.error().detail;
  // Only the size is looked at: the bytes passed to read belonged to a temporary that ended with
  // its statement.
  EXPECT_EQ(f->tensor("b")->data.size(), 32u);
}

// The file has a string key, a string array and two tensors so that the cuts fall inside every
// kind of field: header, lengths, strings, directory entries, padding and tensor data.
TEST(GgufReader, EveryPrefixOfAFileIsRefusedWithoutACrash) {
  Writer w;
  w.set("general.architecture", WValue::str("qwen2"));
  w.set("tokenizer.ggml.tokens", WValue::strings({"a", "b", "ab"}));
  // 12 bytes, so padding separates this tensor from the next one and some cuts end within it.
  w.add_tensor("a", TensorType::F32, {3}, f32_bytes({1, 2, 3}));
  w.add_tensor("b", TensorType::F32, {2}, f32_bytes({4, 5}));
  const auto bytes = *w.finish();
  ASSERT_TRUE(File::read(bytes));
  // The last tensor's padding is not needed, its bytes are.
  const auto* last = &File::read(bytes)->tensors().back();
  const std::size_t needed = File::read(bytes)->data_offset() + last->offset + last->size;
  for (std::size_t n = 0; n < needed; ++n) {
    std::span<const std::uint8_t> cut(bytes.data(), n);
    EXPECT_FALSE(File::read(cut)) << n;
  }
}

TEST(GgufReader, MapsAFileFromDisk) {
  testkit::TempDir dir;
  Writer w;
  w.add_tensor("a", TensorType::F32, {2}, f32_bytes({1, 2}));
  const auto bytes = *w.finish();
  const auto path = (dir / "m.gguf").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto loaded = open(path);
  ASSERT_TRUE(loaded) << loaded.error().detail;
  auto t = loaded->file.tensor("a");
  float x[2];
  // Copied out rather than read through a cast pointer, since the view is of bytes and a float
  // must not be read through one that may be misaligned.
  std::memcpy(x, t->data.data(), 8);
  EXPECT_EQ(x[1], 2.0f);
  EXPECT_EQ(open((dir / "absent.gguf").string()).error().kind, GgufErrorKind::Io);
  // A directory exists, unlike the path above, but cannot be read as a file; both must come back
  // as Io and not as a malformed file.
  EXPECT_EQ(open(dir.path().string()).error().kind, GgufErrorKind::Io);
}

// A model file cut short after loading (a person truncating it, a disk tool) must leave the loaded
// model's bytes readable: with the file mapped, touching a page past the new end raised SIGBUS and
// killed the program. The reading runs in a child so a signal fails this test, not the runner.
TEST(GgufReader, AFileCutShortAfterLoadingLeavesItsBytesReadable) {
  testkit::TempDir dir;
  // 64 * 1024 floats are 256 KiB, or 64 pages of 4096 bytes, so either cut below takes away nearly
  // all of the file behind the loaded tensor.
  std::vector<float> values(64 * 1024);
  // The period of 251 does not divide the 1024 floats of a page: 1024 leaves 20, so each page
  // starts at another point of the pattern and a page read from the wrong place would not compare
  // equal.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 251);
  std::vector<std::uint8_t> raw(values.size() * 4);
  std::memcpy(raw.data(), values.data(), raw.size());
  Writer w;
  w.add_tensor("w", TensorType::F32, {values.size()}, raw);
  const auto bytes = *w.finish();
  const auto path = (dir / "m.gguf").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto loaded = open(path);
  ASSERT_TRUE(loaded) << loaded.error().detail;
  // The larger cut has to come first. resize_file also grows files, so going from 0 to 4096 would
  // fill the file with zeros instead of shortening it.
  for (const auto cut : {std::size_t{4096}, std::size_t{0}}) {
    std::filesystem::resize_file(path, cut);
    // A forked child reads the bytes; gtest's death tests match their output with a regex that the
    // tokenizer's Oniguruma shadows in this program.
    const ::pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const auto t = loaded->file.tensor("w");
      // The size is checked before memcmp so that the comparison stays inside both buffers; with
      // equal data memcmp then reads the whole view, every page of it.
      const bool same = t && t->data.size() == raw.size() && std::memcmp(t->data.data(), raw.data(), raw.size()) == 0;
      // _Exit ends the child without running destructors or exit handlers. Returning from the test
      // instead would let the child's copy of dir clean up the directory the parent still uses,
      // and would run the rest of the test program twice.
      std::_Exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A child
    // killed by a signal fails here and the message names the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "cut to " << cut << ": " << (WIFSIGNALED(status) ? std::string("killed by ") + ::strsignal(WTERMSIG(status)) : "the bytes differ");
    // The next load sees the file as it now is and refuses it by name.
    EXPECT_FALSE(open(path)) << "cut to " << cut;
  }
}

}  // namespace gguf_test
