// In-memory state of a document: every op of every committed change (plus
// the open transaction), the objects they built, and the change graph.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "automerge/document.hpp"
#include "big_alloc.hpp"
#include "change_data.hpp"
#include "keyed_hash.hpp"

namespace automerge {

namespace detail {

inline constexpr std::uint32_t kNone = 0xffffffffu;
inline constexpr std::uint32_t kPending = 0xfffffffeu;

// Bound on the ops (stored ones and recreated deletes) and on the changes of
// one document: run-length columns describe millions of rows in a few
// bytes, so a count read from outside is checked against this before
// anything is allocated for it. Twice the ops of the largest text a note
// may hold (16 MiB, a character an op) typed once.
inline constexpr std::size_t kMaxDocRows = std::size_t{1} << 25;
// Bound on the ops the change chunks of one load or one apply_changes may
// declare: a few bytes of run-length columns declare millions of ops, and
// each costs what the document holds for it (some 80 bytes). A document
// chunk holds the ops of a large document; change chunks carry edits (a
// save holds only those waiting for a dependency).
inline constexpr std::size_t kMaxChunkOps = std::size_t{1} << 22;

// Starts loading the cache line at `p` (a hint; never faults). GCC 12
// drops some __builtin_prefetch calls whose address it computes from a
// vector's bounds (the hash index's and the id index's slots among them):
// every prefetch of the load goes through this.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

struct Op {
  std::uint32_t counter;
  std::uint32_t actor;     // doc actor index
  std::uint32_t obj;       // object index, 0 = root
  std::uint32_t key;       // map: key string index; text: element op index or kNone (HEAD)
  // Where its value and preds begin; each ends where the next op's begin
  // (add_op appends both in op order), see Impl::val_len and pred_cnt.
  std::uint32_t val_off;   // into Impl::values
  std::uint32_t pred_off;  // into Impl::preds (op indexes)
  std::uint32_t change;    // change index, or kPending inside the open transaction
  std::uint32_t succ;      // head of this op's successor list in Impl::succs, or kNone
  std::uint32_t aux;       // make ops: object index; text inserts: element index
  std::uint8_t action;
  std::uint8_t insert;
  std::uint8_t vtype;
};

struct SuccEntry {
  std::uint32_t op;
  std::uint32_t next;
};

// One element of a text, in a few bytes: a note holds millions. Its widths
// come from its value (see Impl::widths_of).
struct Elem {
  std::uint32_t op;
  std::uint32_t block : 31;
  std::uint32_t visible : 1;
};

// An element's width in each unit.
struct Widths {
  std::uint32_t u8, u16, cp;
};

struct Block {
  std::vector<std::uint32_t> elems;
  std::uint32_t next = kNone;
  std::uint64_t vis = 0, u8 = 0, u16 = 0, cp = 0;
};

struct Object {
  std::uint32_t op = kNone;  // creating op; kNone for the root
  bool text = false;
  // map objects: key string index -> the non-delete ops on that key
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> keys;
  // text objects
  BigVec<Elem> elems;
  std::vector<Block> blocks;
  std::uint32_t first_block = 0;
  // Where the last element went: typing inserts right after it.
  std::uint32_t last_elem = kNone, last_block = 0, last_pos = 0;
};

struct Change {
  ChangeHash hash;
  std::int64_t time;
  std::uint32_t actor, seq, start_op, op_begin, op_count;
  std::uint32_t deps_off, deps_cnt;  // into Impl::deps (change indexes, hash order)
  std::uint32_t size;
  std::uint32_t message;  // kNone = no message, else index into Impl::strings
  std::uint32_t extra;    // kNone = none
  std::uint8_t extra_type;  // value type of the extra bytes as stored
};

// What changes() tells of one change row: `rows` holds the rows its
// dependencies name, `deps` the row numbers (at the row's deps_off).
template <class Rows, class Deps>
ChangeInfo change_info(const Change& ch, const std::vector<Bytes>& actors, const std::vector<std::string>& strings,
                       const Rows& rows, const Deps& deps) {
  ChangeInfo info;
  info.hash = ch.hash;
  info.actor = actors[ch.actor];
  info.seq = ch.seq;
  info.start_op = ch.start_op;
  info.time = ch.time;
  if (ch.message != kNone) info.message = strings[ch.message];
  for (std::uint32_t i = 0; i < ch.deps_cnt; ++i) info.deps.push_back(rows[deps[ch.deps_off + i]].hash);
  std::sort(info.deps.begin(), info.deps.end());
  info.op_count = ch.op_count;
  info.size = ch.size;
  return info;
}

struct HashHasher {
  std::uint64_t seed = hash_seed();
  std::size_t operator()(const ChangeHash& h) const noexcept {
    std::uint64_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return static_cast<std::size_t>(keyed_mix(v, seed));
  }
};

// Open-addressing map from (actor, counter) to op index.
class IdMap {
 public:
  void reserve(std::size_t n);
  std::uint32_t find(std::uint32_t actor, std::uint64_t counter) const;
  void insert(std::uint32_t actor, std::uint32_t counter, std::uint32_t op);
  // Inserts the id unless present; returns the op it already had, or kNone.
  std::uint32_t insert_new(std::uint32_t actor, std::uint32_t counter, std::uint32_t op);
  // Starts loading the slot of an id about to be looked up or inserted.
  void prefetch(std::uint32_t actor, std::uint32_t counter) const {
    if (keys_.empty()) return;
    const std::size_t i = slot_of(key(actor, counter)) & (keys_.size() - 1);
    prefetch_line(&keys_[i]);
    prefetch_line(&vals_[i]);
  }
  // Replaces each stored op index v by to[v]. Once only, on an index as it
  // was built: its free slots still hold 0 (a valid index whenever there
  // is an id), so the keys need not be read.
  void remap(std::span<const std::uint32_t> to) {
    if (size_ == 0) return;
    for (std::uint32_t& v : vals_) v = to[v];
  }
  void erase_all() {
    keys_.clear();
    vals_.clear();
    size_ = 0;
  }

 private:
  static std::uint64_t key(std::uint32_t a, std::uint64_t c) {
    return (static_cast<std::uint64_t>(a) << 32) | c;
  }
  // Sixteen consecutive counters of an actor share a stretch of slots (they
  // are mostly looked up one after another); the stretches are scattered
  // under the process key.
  std::size_t slot_of(std::uint64_t k) const {
    return static_cast<std::size_t>(keyed_mix(k >> 4, seed_) << 4) |
           static_cast<std::size_t>(k & 15);
  }
  void grow();
  std::uint64_t seed_ = hash_seed();
  BigVec<std::uint64_t> keys_;
  BigVec<std::uint32_t> vals_;
  std::size_t size_ = 0;
};

struct Change;
// Open-addressing index from change hash to change index.
class HashIndex {
 public:
  explicit HashIndex(const BigVec<Change>* changes) : changes_(changes) {}
  std::uint32_t find(const ChangeHash& h) const;
  std::size_t count(const ChangeHash& h) const { return find(h) == kNone ? 0 : 1; }
  void emplace(const ChangeHash& h, std::uint32_t idx);
  // Starts loading the slot `h` would be placed in: a large index misses
  // the cache on nearly every placement, and several misses can overlap.
  void prefetch(const ChangeHash& h) const {
    if (!slots_.empty()) prefetch_line(&slots_[slot_of(h) & (slots_.size() - 1)]);
  }
  void reserve(std::size_t n);
  // Empties the index, sized for n changes to be added.
  void reset(std::size_t n);
  // True when empty and sized for n changes.
  bool ready_for(std::size_t n) const { return size_ == 0 && slots_.size() >= slots_for(n); }
  // The bytes reset(n) takes.
  static std::size_t bytes_for(std::size_t n) { return slots_for(n) * sizeof(std::uint64_t); }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  // Change hashes come from outside and are cheap to grind into one
  // region of an unkeyed table: the slot is keyed.
  std::size_t slot_of(const ChangeHash& h) const {
    std::uint64_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return static_cast<std::size_t>(keyed_mix(v, seed_));
  }
  // Slots hold (other hash bytes << 32 | change index): most probes are
  // settled without reading the change table.
  static std::uint64_t tag_of(const ChangeHash& h) {
    std::uint32_t v;
    std::memcpy(&v, h.data() + 8, sizeof v);
    return static_cast<std::uint64_t>(v) << 32;
  }
  void place(const ChangeHash& h, std::uint32_t idx);
  static std::size_t slots_for(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n + n / 2) cap <<= 1;
    return cap;
  }
  const BigVec<Change>* changes_;
  std::uint64_t seed_ = hash_seed();
  BigVec<std::uint64_t> slots_;
  std::size_t size_ = 0;
};

struct Queued {
  Bytes raw;  // the change chunk, uncompressed; its ops are read from here
  ChangeHash hash;
  ChangeData data;
  std::vector<Bytes> actors;
  bool fresh = false;  // received by the call now applying the queue
  Queued() = default;
  Queued(const Queued&) = delete;
  std::unique_ptr<Queued> clone() const {
    auto q = std::make_unique<Queued>();
    q->raw = raw;
    q->hash = hash;
    q->data = data;
    q->actors = actors;
    return q;
  }
  ~Queued() { wipe(raw); }  // note content
};
using QueuedPtr = std::unique_ptr<Queued>;

// Writing a document chunk (doc_save.cpp): the document's save and the
// edit of a note held as runs write the same columns the same way.
struct OutColumn {
  std::uint32_t spec;
  Bytes data;
};
// The change columns of `rows` in order: a row's deps are change indexes
// at deps[deps_off, deps_off + deps_cnt), in hash order; its author's place
// among the chunk's actors is sidx[actor].
void change_columns(std::span<const Change> rows, std::span<const std::uint32_t> deps,
                    const std::vector<std::string>& strings, std::span<const std::uint64_t> sidx,
                    std::vector<OutColumn>& out);
// One op row as stored, its actors as places among the chunk's actors.
struct OpRow {
  bool root = false;  // of the root map (else of the object obj_*)
  std::uint64_t obj_actor = 0, obj_ctr = 0;
  bool map_key = false;  // key_str (else an element key: HEAD, or key_*)
  std::string_view key_str;
  bool head = false;
  std::uint64_t key_actor = 0, key_ctr = 0;
  std::uint64_t actor = 0, ctr = 0;
  bool insert = false;
  std::uint64_t action = 0;
  std::uint8_t vtype = 0;
  const std::uint8_t* value = nullptr;
  std::size_t value_len = 0;
};
// The op columns, row after row.
class OpColumnWriter {
 public:
  // One row; its successors (actor place, counter) in Lamport order.
  void op(const OpRow& r, std::span<const std::pair<std::uint64_t, std::uint64_t>> succ);
  // `n` >= 2 rows of characters typed one after another by first.actor into
  // the text first.obj_*, from counter first.ctr on, none deleted, each one
  // Unicode scalar value, their `bytes` bytes back to back at first.value:
  // the bytes n calls of op() would give.
  void typed(const OpRow& first, std::uint64_t n, std::size_t bytes);
  void finish(std::vector<OutColumn>& out);

 private:
  void element_key(const OpRow& r);
  RleEncoder<std::uint64_t> obj_actor, obj_ctr, key_actor, id_actor, action, succ_num, succ_actor;
  DeltaEncoder key_ctr, id_ctr, succ_ctr;
  RleEncoder<std::string_view> key_str;
  BoolEncoder insert;
  ValueEncoder value;
};
// The chunk: `authors` (by bytes), heads (by hash) and the head rows, then
// the columns (those of 256 bytes or more deflated when `compress`).
Bytes document_chunk(std::span<const Bytes* const> authors, std::span<const ChangeHash> heads,
                     std::span<const std::uint32_t> head_rows, std::vector<OutColumn>& ccols,
                     std::vector<OutColumn>& ocols, bool compress);

// What the reader takes from a document chunk before replaying it.
struct DocRows;

// Decodes one change chunk (already sliced), checks what can be checked
// without the document, and appends it to `out` as a queue entry (a
// deflated chunk is kept inflated). Its ops are taken from `op_budget`.
// Throws DecodeError / UnsupportedError.
void decode_change_into(const RawChunk& rc, std::vector<QueuedPtr>& out, std::size_t& op_budget);

// The text of a document file of one document chunk holding one text of
// typed runs (see doc_load.cpp), read without building the document; nullopt
// for any other file, or one the full load would refuse: that load decides.
// `told` turns true once options.before_build was called (with what the full
// load would tell it).
std::optional<kelo::SecretString> read_text_runs(ByteView bytes, const LoadOptions& options, bool& told);

}  // namespace detail

struct Document::Impl {
  // actors
  std::vector<Bytes> actors;
  std::unordered_map<std::string, std::uint32_t, detail::KeyedStringHash, std::equal_to<>> actor_index;
  std::vector<std::uint32_t> rank;      // rank[actor] = position by bytes
  std::vector<std::uint32_t> by_bytes;  // actor indexes in that order
  ActorId self;
  std::uint32_t self_idx = detail::kNone;

  // ops and their side tables
  detail::BigVec<detail::Op> ops;
  std::string values;
  detail::BigVec<std::uint32_t> preds;
  detail::BigVec<detail::SuccEntry> succs;
  detail::IdMap ids;
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::uint32_t, detail::KeyedStringHash, std::equal_to<>> key_index;
  std::vector<detail::Object> objects;

  // changes
  detail::BigVec<detail::Change> changes;
  detail::BigVec<std::uint32_t> deps;
  std::vector<std::string> strings;  // messages and extra bytes; [0] is ""
  detail::HashIndex by_hash{&changes};
  std::vector<detail::BigVec<std::uint32_t>> actor_changes;  // per actor, by seq
  std::vector<std::uint32_t> heads;                       // change indexes, hash order
  std::uint64_t max_op = 0;
  std::size_t committed_ops = 0;
  std::uint32_t last_local = detail::kNone;
  std::size_t op_limit = detail::kMaxDocRows;  // ops this document may hold
  // Load only: the caller's options, and the ops the change chunks beside
  // the document chunk declare (both counted against the bound at once).
  const LoadOptions* load_options = nullptr;
  std::size_t declared_beside = 0;
  std::size_t elem_hint = 0;  // expected elements of the next text object (load)
  bool defer_ids = false;     // load: `ids` comes whole from the reader

  std::vector<detail::QueuedPtr> queue;

  Impl();
  ~Impl();
  Impl(const Impl&) = delete;

  std::uint32_t actor_idx(const Bytes& a);
  // Adds the actors not yet known and ranks them (one newcomer in linear
  // time, several by one sort); `amap`, when given, receives each one's
  // index.
  void add_actors(std::span<const Bytes> list, std::vector<std::uint32_t>* amap = nullptr);
  std::uint32_t key_idx(std::string_view k);
  bool lamport_less(std::uint32_t a, std::uint32_t b) const {
    const auto& x = ops[a];
    const auto& y = ops[b];
    if (x.counter != y.counter) return x.counter < y.counter;
    return rank[x.actor] < rank[y.actor];
  }

  // Validates then applies one change (its fields in `c`, its ops read
  // from `src`) whose actor indexes are mapped to ours by `amap`. Throws
  // DecodeError / UnsupportedError, leaving nothing applied.
  // `dep_changes`, when given, holds the change indexes of c.deps (same order).
  void apply_change_data(const detail::ChangeData& c, detail::OpSource src,
                         std::span<const std::uint32_t> amap, const ChangeHash& hash, std::size_t size,
                         const std::uint32_t* dep_changes = nullptr);

  // Records a change whose ops [op_begin, op_begin + c.op_count) are already
  // in `ops`: its row, dependencies (change indexes, hash order), hash index
  // entry, place in the author's list, maxOp and the heads. Returns its index.
  std::uint32_t record_change(const detail::ChangeData& c, std::uint32_t author,
                              std::uint32_t op_begin, std::span<const std::uint32_t> dep_idx,
                              const ChangeHash& hash, std::size_t size);

  // Appends one op (already validated); returns its index.
  struct OpIn {
    std::uint32_t counter, actor, obj, key;
    std::uint8_t action, insert, vtype;
    std::string_view value;
    std::span<const std::uint32_t> pred;
  };
  std::uint32_t add_op(const OpIn& in, std::uint32_t change);

  void integrate(detail::Object& obj, std::uint32_t op_idx);
  // The bytes of the value of `op` (an entry of `ops`), and its preds.
  std::uint32_t val_len(const detail::Op& op) const {
    const auto i = static_cast<std::size_t>(&op - ops.data());
    return static_cast<std::uint32_t>((i + 1 < ops.size() ? ops[i + 1].val_off : values.size()) - op.val_off);
  }
  std::string_view value_of(const detail::Op& op) const {
    return std::string_view(values).substr(op.val_off, val_len(op));
  }
  std::uint32_t pred_cnt(const detail::Op& op) const {
    const auto i = static_cast<std::size_t>(&op - ops.data());
    return static_cast<std::uint32_t>((i + 1 < ops.size() ? ops[i + 1].pred_off : preds.size()) - op.pred_off);
  }
  // The widths of the element inserted by `op_idx`.
  detail::Widths widths_of(std::uint32_t op_idx) const {
    const detail::Op& op = ops[op_idx];
    const char* p = values.data() + op.val_off;
    const std::uint32_t n = val_len(op);
    if (n == 1) return {1, 1, 1};  // ASCII: most text
    detail::Widths w{n, 0, 0};
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto ch = static_cast<unsigned char>(p[i]);
      if ((ch & 0xc0) != 0x80) {
        ++w.cp;
        w.u16 += ch >= 0xf0 ? 2 : 1;
      }
    }
    return w;
  }
  void set_invisible(std::uint32_t op_idx);

  Bytes encode_change_at(std::uint32_t ci) const;
  // Op `i` of the op table from `begin` on, as a change encoder reads it
  // (RowChange::op_at, with a TableOps as its context).
  struct TableOps {
    const Impl* d;
    std::uint32_t begin;
  };
  static void table_op_at(const void* context, std::size_t i, detail::SmallChange::Op& o,
                          std::vector<detail::RawId>& pred);

  // The winning op under root "text", or kNone. `included` limits to changes.
  std::uint32_t text_object(const std::vector<char>* included) const;

  // Applies (queue semantics) decoded changes. Changes from earlier calls
  // that fail once released are dropped; the first failure among
  // `incoming` is thrown after everything else releasable was applied.
  void enqueue_and_apply(std::vector<detail::QueuedPtr>&& incoming);

  // Ops the document may still take: the bound minus what it holds and
  // what waits in the queue.
  std::size_t op_budget() const;

  // The fields of the change at `ci` (its ops are read through TableOps),
  // with doc actor indexes.
  void export_change(std::uint32_t ci, detail::ChangeData& out) const;

  // Reads a document chunk into this (empty) document, with `executor`'s
  // help when not null. Throws DecodeError / UnsupportedError.
  void load_document_chunk(const detail::RawChunk& chunk, Executor* executor);
  // The loader's last phase: rebuild, hash and apply every change row.
  void replay(detail::DocRows& rows, Executor* executor);
  Bytes save_document(bool compress) const;
};

}  // namespace automerge
