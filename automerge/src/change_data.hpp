// The decoded form of one change, as carried by a change chunk or rebuilt
// from a document chunk, and the chunk-level codec around it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automerge/types.hpp"
#include "kelo/utf8.hpp"
#include "codec.hpp"

namespace automerge::detail {

inline constexpr std::uint8_t kMagic[4] = {0x85, 0x6f, 0x4a, 0x83};
inline constexpr std::uint8_t kChunkDocument = 0;
inline constexpr std::uint8_t kChunkChange = 1;
inline constexpr std::uint8_t kChunkDeflatedChange = 2;

enum Action : std::uint8_t {
  kMakeMap = 0,
  kSet = 1,
  kMakeList = 2,
  kDel = 3,
  kMakeText = 4,
  kInc = 5,
  kMakeTable = 6,
  kMark = 7,
};

enum ValueType : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kUint = 3,
  kInt = 4,
  kFloat = 5,
  kString = 6,
  kBytesValue = 7,
  kCounter = 8,
  kTimestamp = 9,
};

// Actor indexes below refer to an actor table passed alongside.
struct RawId {
  std::uint64_t counter = 0;
  std::uint32_t actor = 0;
};

// Where the op columns of a change lie in its chunk's body, in the order
// ColumnOps reads them.
struct OpColumns {
  enum : int {
    kObjActor, kObjCtr, kKeyActor, kKeyCtr, kKeyStr, kInsert, kAction, kValMeta, kVal,
    kPredNum, kPredActor, kPredCtr, kCount
  };
  std::uint32_t off[kCount] = {};
  std::uint32_t len[kCount] = {};
};

// A decoded change: its fields, and where its ops are. The ops stay in the
// chunk (see ColumnOps): a few bytes of run-length columns may declare two
// million of them, and a copy of each would cost a hundred-odd bytes.
struct ChangeData {
  std::uint32_t author = 0;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time = 0;
  std::optional<std::string> message;
  std::vector<ChangeHash> deps;  // sorted
  std::size_t op_count = 0;
  std::size_t body_size = 0;  // of the (uncompressed) chunk's body
  OpColumns cols;
  std::string extra;
  std::uint8_t extra_type = kBytesValue;  // as stored in a document; change chunks carry bytes
};

// Overwrites memory that held document content (note text is plaintext
// here) before it is released or reused.
void wipe(void* p, std::size_t n);
inline void wipe(Bytes& b) {
  if (!b.empty()) wipe(b.data(), b.size());
}
inline void wipe(std::string& s) {
  if (!s.empty()) wipe(s.data(), s.size());
}

// Thread-local scratch grown past this is handed back once the call that
// grew it ends. The blocking pool has dozens of threads and each in turn
// loads and hashes a large note's changes: scratch kept at the size of the
// largest change made the heap grow with every save that landed on a thread
// not used before, up to the pool's size times the note's.
inline constexpr std::size_t kKeptScratchBytes = std::size_t{64} * 1024;
// `v` emptied and its storage released when it is over that bound; the
// caller has wiped what held content.
template <class V>
void shed_if_large(V& v) {
  if (v.capacity() * sizeof(typename V::value_type) > kKeptScratchBytes) V().swap(v);
}

// SHA-256.
ChangeHash sha256(const std::uint8_t* p, std::size_t n);
// SHA-256 of a chunk's type and length byte(s) `head` followed by its body,
// hashed where they lie rather than copied together first.
ChangeHash sha256(const std::uint8_t* head, std::size_t head_len, const std::uint8_t* body, std::size_t body_len);

// Raw DEFLATE (RFC 1951) both ways; inflate accepts a trailing sync flush.
Bytes deflate_raw(ByteView in);
// `complete` refuses a stream without a final block (document columns);
// change chunks may end after a sync flush instead.
std::optional<Bytes> inflate_raw(ByteView in, std::size_t limit, bool complete = false);
// The same into `out`, whose room is used first: it comes empty or with
// nothing but zeros in its room (wiped), and is left empty on failure.
bool inflate_raw_into(ByteView in, std::size_t limit, bool complete, Bytes& out);

// Writes a chunk: magic, checksum, type, length, body. Returns the chunk
// hash (SHA-256 over type, length and body).
ChangeHash write_chunk(Bytes& out, std::uint8_t type, ByteView body);

// One chunk sliced from a file.
struct RawChunk {
  std::uint8_t type = 0;
  ByteView body;       // for type 2 still compressed
  ByteView whole;      // the chunk bytes as stored
  std::uint8_t checksum[4] = {};
};
// Reads the chunk at `r`; throws DecodeError.
RawChunk read_chunk(Reader& r);

// A growable byte buffer written through a pointer, for change bodies:
// making room never zero-fills it, and whatever it lets go of is wiped
// first (the bodies hold note text). Not copyable.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(BodyBuffer&& o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() { release(); }
  std::uint8_t* data() { return p_; }
  const std::uint8_t* data() const { return p_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  void swap(BodyBuffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }
  // Makes room for `more` bytes past the end; returns the end, where they
  // go (whatever is there is unspecified until written).
  std::uint8_t* room(std::size_t more) {
    if (cap_ - size_ < more) grow(more);
    return p_ + size_;
  }
  // Moves the end to `end`, inside the room last made.
  void set_end(const std::uint8_t* end) { size_ = static_cast<std::size_t>(end - p_); }
  // Wipes what was written and empties the buffer, keeping its room.
  void clear() {
    if (size_) wipe(p_, size_);
    size_ = 0;
  }

 private:
  void grow(std::size_t more);
  void release() noexcept;
  std::uint8_t* p_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

// A change of at most one op with at most one pred (most changes of a
// keystroke trace), its bytes borrowed from wherever they were decoded.
struct SmallChange {
  struct Op {
    std::uint64_t obj_counter = 0;  // 0 = the root map
    std::uint32_t obj_actor = 0;
    bool key_is_string = false;
    std::string_view key_str;
    std::uint64_t key_counter = 0;  // 0 = HEAD
    std::uint32_t key_actor = 0;
    bool insert = false;
    std::uint64_t action = 0;
    std::uint8_t value_type = kNull;
    std::string_view value;
    const RawId* pred = nullptr;  // null: none
  };
  std::uint32_t author = 0;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time = 0;
  const std::string* message = nullptr;  // null: none
  std::span<const ChangeHash> deps;      // sorted
  const Op* op = nullptr;                // null: no op
  std::string_view extra;
};
// Appends the body of `c`'s change chunk to `out`: the bytes
// append_row_change_body writes for the same change, without its tables.
void append_small_change_body(const SmallChange& c, std::span<const Bytes> actors, BodyBuffer& out);

// A change whose ops are read one at a time from where they were decoded
// (a document's op rows), so that a large change is encoded without a
// ChangeData copy of every op.
struct RowChange {
  std::uint32_t author = 0;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time = 0;
  const std::string* message = nullptr;  // null: none
  std::span<const ChangeHash> deps;      // sorted
  std::string_view extra;
  std::size_t op_count = 0;
  // Fills `op` with op i of the change and `pred` with its preds.
  void (*op_at)(const void* context, std::size_t i, SmallChange::Op& op, std::vector<RawId>& pred) = nullptr;
  const void* context = nullptr;
};
// Appends the body of `c`'s change chunk to `out`.
void append_row_change_body(const RowChange& c, std::span<const Bytes> actors, BodyBuffer& out);

// Where the ops of a change are read from, as RowChange reads them: op i
// into `op` and `pred`, in order from 0, pass after pass.
struct OpSource {
  void (*op_at)(const void* context, std::size_t i, SmallChange::Op& op, std::vector<RawId>& pred) = nullptr;
  const void* context = nullptr;
};

// The ops of a decoded change read from its columns one after another,
// each checked as it is read; reading op 0 again starts over. The views
// it gives point into `body`.
class ColumnOps {
 public:
  ColumnOps(const ChangeData& c, ByteView body, std::size_t actor_count);
  // Throws DecodeError.
  void read(std::size_t i, SmallChange::Op& op, std::vector<RawId>& pred);
  // After the last op: throws DecodeError unless every column ended there.
  void check_end() const;
  OpSource source() const { return {&op_at, this}; }

 private:
  static void op_at(const void* self, std::size_t i, SmallChange::Op& op, std::vector<RawId>& pred);
  void start();
  const ChangeData* c_;
  ByteView body_;
  std::size_t actors_;
  std::size_t next_ = 0;
  RleDecoder<std::uint64_t> obj_actor_, obj_ctr_, key_actor_, action_, val_meta_, pred_num_, pred_actor_;
  DeltaDecoder key_ctr_, pred_ctr_;
  RleDecoder<std::string_view> key_str_;
  BoolDecoder insert_;
  Reader values_;
};

// A change read as stretches of ops: one op (count 0; at most one pred),
// or `count` characters typed one after another by the author into one
// text (op.obj_*), with consecutive counters from `first`, the first keyed
// to op.key_*, each next to the one before, and op.value holding one
// Unicode scalar value each, back to back.
struct TextStretch {
  SmallChange::Op op;
  std::uint64_t count = 0;
  std::uint64_t first = 0;
};
struct StretchChange {
  std::uint32_t author = 0;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time = 0;
  const std::string* message = nullptr;  // null: none
  std::span<const ChangeHash> deps;      // sorted
  std::string_view extra;
  std::span<const TextStretch> stretches;  // at least two ops in all
};
// Appends the body of `c`'s change chunk to `out`: the bytes
// append_row_change_body writes for the same ops one by one, written a
// stretch at a time.
void append_stretch_change_body(const StretchChange& c, std::span<const Bytes> actors, BodyBuffer& out);
// The hash of that change chunk and the length of its body, hashed where
// the stretches' values lie rather than copied into a body first.
ChangeHash hash_stretch_change(const StretchChange& c, std::span<const Bytes> actors, std::size_t& body_len);

struct UnsupportedError {
  const char* what;
};
struct DuplicateSeqError {};
// The number of ops a change chunk declares (the rows of its action
// column), read without decoding them; for bounding a batch of changes
// before any is decoded. Throws DecodeError.
std::size_t count_change_ops(const RawChunk& chunk);
// The objects (maps, texts, tables) the rows of an action column make,
// counted by runs rather than per row.
std::uint64_t objects_made(ByteView action_col);

// The checks on one op that need no document: supported actions, values
// only where an op carries one, deletes naming what they delete, keys of
// the right kind. Throws DecodeError / UnsupportedError.
void check_op_alone(std::uint64_t action, std::uint8_t value_type, bool has_pred, bool insert,
                    bool key_is_string, std::uint64_t key_counter);

// Decodes one change chunk (type 1 or 2, already sliced) into `c`, with
// `actors` receiving the chunk's actor table (author first). Verifies the
// checksum, reads every op, re-encodes and compares so only canonical
// chunks pass; then, when `check_alone`, refuses the first op
// check_op_alone refuses. `canonical`, when given, receives the chunk as
// a plain change chunk (a deflated one inflated): the bytes `c.cols`
// point into. At most `max_ops` ops are accepted, counted before any is
// read. Returns the hash. Throws DecodeError / UnsupportedError.
ChangeHash decode_change_chunk(const RawChunk& chunk, ChangeData& c, std::vector<Bytes>& actors,
                               std::size_t* encoded_size, std::size_t max_ops, Bytes* canonical = nullptr,
                               bool check_alone = false);
// The body of a plain change chunk `c` was decoded from.
inline ByteView change_body(const Bytes& chunk, const ChangeData& c) {
  return ByteView(chunk).last(c.body_size);
}

// Checks a value's bytes against its type code; throws DecodeError.
void check_value(std::uint8_t type, const std::uint8_t* p, std::size_t n);

// True when the bytes are valid UTF-8 (no surrogates, no over-long forms).
inline bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  return kelo::utf8::is_valid(std::span<const std::uint8_t>(p, n));
}

}  // namespace automerge::detail
