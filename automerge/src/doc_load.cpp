// Reading a document chunk: decode the change and op columns, rebuild every
// change canonically (deletes recreated from successor lists), hash them,
// replay them, and check the stored heads.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "columns.hpp"
#include "doc_impl.hpp"
#include "shared_work.hpp"

namespace automerge {

using namespace detail;

namespace {

struct ColMeta {
  std::uint32_t spec;
  std::uint64_t len;
};

void read_metas(Reader& r, std::vector<ColMeta>& out) {
  std::uint64_t n = r.uleb();
  if (n > r.left()) throw DecodeError{"truncated column metadata"};
  out.clear();
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 32)));  // a document has a dozen or so
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t spec = r.uleb();
    std::uint64_t len = r.uleb();
    if (spec > 0xffffffffULL) throw DecodeError{"bad column spec"};
    if (!out.empty() && ((out.back().spec & ~8u) >= (spec & ~8u) ||
                         col::below_in_low_byte(out.back().spec, static_cast<std::uint32_t>(spec))))
      throw DecodeError{"columns out of order"};
    out.push_back({static_cast<std::uint32_t>(spec), len});
  }
}

// Column data by id (spec without the deflate bit); deflated ones inflated.
struct Columns {
  std::vector<std::pair<std::uint32_t, ByteView>> cols;
  std::vector<Bytes> owned;  // inflated columns: wiped when dropped
  // Wiped buffers an inflated column may take before a new one is made.
  std::vector<Bytes>* spare = nullptr;
  Columns() = default;
  Columns(const Columns&) = delete;
  ~Columns() {
    for (Bytes& b : owned) wipe(b);
  }
  ByteView get(std::uint32_t spec) const {
    for (const auto& [s, v] : cols)
      if (s == spec) return v;
    return {};
  }
  bool has(std::uint32_t spec) const {
    for (const auto& [s, v] : cols)
      if (s == spec) return true;
    return false;
  }
};

void read_columns(Reader& r, const std::vector<ColMeta>& metas, Columns& out) {
  out.cols.reserve(metas.size());
  out.owned.reserve(metas.size());
  for (const ColMeta& m : metas) {
    if (m.len > r.left()) throw DecodeError{"column runs past the end"};
    ByteView v(r.take(static_cast<std::size_t>(m.len)), static_cast<std::size_t>(m.len));
    if (m.spec & 8) {
      Bytes& inf = out.owned.emplace_back();
      if (out.spare && !out.spare->empty()) {
        inf.swap(out.spare->back());
        out.spare->pop_back();
      }
      if (!inflate_raw_into(v, std::size_t{1} << 28, /*complete=*/true, inf)) throw DecodeError{"bad deflated column"};
      v = inf;
    }
    if (!v.empty()) out.cols.emplace_back(m.spec & ~8u, v);
  }
}

Bytes read_bytes(Reader& r) {
  std::uint64_t n = r.uleb();
  if (n > r.left()) throw DecodeError{"truncated byte string"};
  const std::uint8_t* p = r.take(static_cast<std::size_t>(n));
  return Bytes(p, p + n);
}

struct DocOp {
  std::uint32_t id_ctr;
  std::uint32_t id_actor;
  std::uint32_t obj_ctr;  // 0 = root
  std::uint32_t obj_actor;
  // An element key (key_ctr 0: HEAD), or where a string key is in its
  // column; key_is_string tells which. The string key and the value are
  // kept as places in their columns (every op row is read many times
  // over; views would make it a quarter larger).
  union {
    std::uint32_t key_ctr;
    std::uint32_t key_off;
  };
  union {
    std::uint32_t key_actor;
    std::uint32_t key_len;
  };
  // The value ends where the next stored op's begins (they are read in
  // row order); a recreated delete has none.
  std::uint32_t val_off;
  // The op row an element key names, found once while the ids are hashed
  // (kNone: HEAD, a string key, or no such op).
  std::uint32_t key_row;
  // The successor count is spent once the deletes are recreated; the
  // op's change takes its place, as that change's place among its
  // author's rows (by_actor and max_ops).
  union {
    std::uint32_t succ_cnt;
    std::uint32_t change;
  };
  std::uint8_t action;  // clamped: anything above 255 is unknown anyway
  std::uint8_t vtype;
  bool insert;
  bool key_is_string;
};


std::uint32_t as_actor(std::optional<std::uint64_t> v, std::size_t n) {
  if (!v || *v >= n) throw DecodeError{"actor index out of range"};
  return static_cast<std::uint32_t>(*v);
}

std::uint64_t as_counter(std::optional<std::int64_t> v) {
  if (!v || *v <= 0 || *v > 0xffffffffLL) throw DecodeError{"bad counter"};
  return static_cast<std::uint64_t>(*v);
}

// The index tables of a load (runs of row and op numbers), released with
// it: one block, taken once the counts are known.
class IndexArena {
 public:
  IndexArena() = default;
  IndexArena(const IndexArena&) = delete;
  ~IndexArena() { release(); }
  // Room for n numbers in all.
  void reserve(std::size_t n) {
    release();
    base_ = static_cast<std::uint32_t*>(big_alloc(n * sizeof(std::uint32_t)));
    cap_ = n;
    used_ = 0;
  }
  // The next n numbers, all zero.
  std::span<std::uint32_t> take(std::size_t n) {
    if (n > cap_ - used_) throw DecodeError{"rows disagree with their count"};
    std::uint32_t* p = base_ + used_;
    used_ += n;
    std::fill(p, p + n, 0u);
    return {p, n};
  }

 private:
  void release() {
    big_free(base_, cap_ * sizeof(std::uint32_t));
    base_ = nullptr;
  }
  std::uint32_t* base_ = nullptr;
  std::size_t cap_ = 0, used_ = 0;
};

}  // namespace

// Everything read from a document chunk before the changes are rebuilt.
struct detail::DocRows {
  // The change rows go straight into the document's change table (their
  // messages and extra bytes into its strings); until the ops are counted,
  // a row's start_op holds its maxOp, and hash and size are filled last.
  DocRows(BigVec<Change>& changes, std::vector<std::string>& strings) : rows(changes), strings(strings) {}
  BigVec<Change>& rows;
  std::vector<std::string>& strings;
  // A rebuilt change takes its row's author, numbers, time, message and extra.
  template <class C>
  void take_header(const Change& row, C& c) const {
    c.author = row.actor;
    c.seq = row.seq;
    c.start_op = row.start_op;
    c.time = row.time;
    if (row.message != kNone) c.message = &strings[row.message];
    if (row.extra != kNone) c.extra = strings[row.extra];
  }
  std::vector<Bytes> actors;
  std::vector<ChangeHash> heads;  // as stored
  std::vector<ColMeta> cmetas, ometas;
  Columns cc, oc;                 // change and op columns
  // The index tables below (first, so released last).
  IndexArena arena;
  // Dependencies (row numbers); each actor's row count, then its rows and
  // their maxOps (ascending): actor a's are at [actor_start[a],
  // actor_start[a + 1]) of by_actor and max_ops.
  BigVec<std::uint32_t> dep_rows;
  std::vector<std::uint32_t> actor_rows, actor_start;
  std::vector<std::uint32_t> seen;  // work space of index_change_rows
  std::size_t n_rows = 0;       // as counted before they are read
  std::size_t n_op_room = 0;    // stored ops and successor entries, as counted
  std::size_t n_succ_room = 0;  // successor entries, as counted
  std::span<std::uint32_t> by_actor, max_ops;
  // Op rows: the stored ops, then the deletes recreated from succ lists.
  BigVec<DocOp> ops;
  const char* key_col = nullptr;  // the string key and value columns
  const char* val_col = nullptr;
  std::string_view key_of(const DocOp& op) const { return {key_col + op.key_off, op.key_len}; }
  std::size_t val_size = 0;
  std::size_t stored = 0;  // ops read from the rows, before the deletes
  // `op` is an entry of `ops`.
  std::string_view value_of(const DocOp& op) const {
    const auto i = static_cast<std::size_t>(&op - ops.data());
    if (i >= stored) return {};
    const std::size_t end = i + 1 < stored ? ops[i + 1].val_off : val_size;
    return {val_col + op.val_off, end - op.val_off};
  }
  std::size_t inserts = 0;  // stored ops that insert
  BigVec<std::pair<std::uint64_t, std::uint32_t>> succ_ids;  // (counter, actor)
  // Every op id to its op row; becomes the document's id index.
  IdMap where;
  std::size_t n_succ = 0;
  // pred lists, CSR: the preds of op i are pred_list[pred_cnt[i], pred_cnt[i + 1]).
  std::span<std::uint32_t> pred_cnt, pred_list;
  // Ops grouped by change: order[per_change[r], per_change[r + 1]) are row r's
  // (rows before `good`), in counter order; fin[i] is op i's place there,
  // which is its place in the op table (kNone: not placed).
  std::span<std::uint32_t> per_change, order, fin;
  // The first row the checks on the rows alone refuse (or the row count),
  // and why.
  std::uint32_t good = 0;
  const char* bad_what = nullptr;
  // The document's op bound, the ops declared beside this chunk and the
  // caller's options (for the hook run once the ops are counted).
  std::size_t op_limit = kMaxDocRows;
  std::size_t declared_beside = 0;
  const LoadOptions* options = nullptr;
};

namespace {

// The type and length before a chunk's body, as its hash reads them.
struct ChunkHead {
  std::uint8_t bytes[11];
  std::size_t len;
  ChunkHead(std::uint8_t type, std::size_t body_len) {
    bytes[0] = type;
    len = static_cast<std::size_t>(write_uleb(bytes + 1, body_len) - bytes);
  }
};

// Hashed where the body lies: a copy of it would be one more unwiped copy of
// the note's columns, and as long to make as the hash.
void check_checksum(const RawChunk& chunk) {
  const ChunkHead head(chunk.type, chunk.body.size());
  ChangeHash h = sha256(head.bytes, head.len, chunk.body.data(), chunk.body.size());
  if (std::memcmp(h.data(), chunk.checksum, 4) != 0) throw DecodeError{"checksum mismatch"};
}

// Actors, heads, both column sets; the head indexes are informative only.
void read_fields(Reader& r, DocRows& d) {
  std::uint64_t na = r.uleb();
  if (na > r.left()) throw DecodeError{"truncated actors"};
  for (std::uint64_t i = 0; i < na; ++i) d.actors.push_back(read_bytes(r));
  std::uint64_t nh = r.uleb();
  if (nh > r.left() / 32) throw DecodeError{"truncated heads"};
  d.heads.resize(nh);
  for (auto& h : d.heads) std::memcpy(h.data(), r.take(32), 32);
  read_metas(r, d.cmetas);
  read_metas(r, d.ometas);
  read_columns(r, d.cmetas, d.cc);
  read_columns(r, d.ometas, d.oc);
  // One row number per head (informative only), absent in old files; then
  // nothing.
  if (!r.done())
    for (std::size_t i = 0; i < d.heads.size(); ++i) r.uleb();
  if (!r.done()) throw DecodeError{"data left over after the columns"};
  if (d.oc.has(col::kExpand) || d.oc.has(col::kMarkName)) throw UnsupportedError{"marks"};
}

// Columns every writer includes whenever there is a row; a reader must not
// take their absence for nulls.
constexpr std::uint32_t kRequiredChangeColumns[] = {col::kChangeActor, col::kChangeSeq,
                                                     col::kChangeMaxOp, col::kChangeTime,
                                                     col::kChangeDepsNum, col::kChangeExtraMeta};
constexpr std::uint32_t kRequiredOpColumns[] = {col::kIdActor, col::kIdCtr, col::kInsert,
                                                col::kAction, col::kValMeta, col::kSuccNum};

void require_columns(const Columns& cols, std::span<const std::uint32_t> specs) {
  bool any = false;
  for (const auto& c : cols.cols) any = any || !c.second.empty();
  if (!any) return;
  for (std::uint32_t s : specs)
    if (!cols.has(s)) throw DecodeError{"required column missing"};
}

// Counts the change rows and sizes the row tables for them, so they are
// allocated once (and by the caller, when a pool thread fills them).
void size_change_rows(DocRows& d) {
  const Columns& cc = d.cc;
  require_columns(cc, kRequiredChangeColumns);
  const bool any = !cc.get(col::kChangeActor).empty();
  RleDecoder<std::uint64_t> count(cc.get(col::kChangeActor));
  std::size_t n = 0;
  while (any && !count.finished() && n <= kMaxDocRows) {
    count.next();
    ++n;
  }
  if (n > kMaxDocRows) throw TooLargeError{{"too many changes"}};
  d.n_rows = n;
  d.rows.reserve(n);
  d.dep_rows.reserve(n);
  d.actor_rows.assign(d.actors.size(), 0);
}

// Change rows as stored.
void read_change_rows(DocRows& d) {
  const Columns& cc = d.cc;
  auto& rows = d.rows;
  auto& dep_rows = d.dep_rows;
  RleDecoder<std::uint64_t> actor(cc.get(col::kChangeActor)), dcount(cc.get(col::kChangeDepsNum)),
      xmeta(cc.get(col::kChangeExtraMeta));
  DeltaDecoder seq(cc.get(col::kChangeSeq)), maxop(cc.get(col::kChangeMaxOp)),
      time(cc.get(col::kChangeTime)), didx(cc.get(col::kChangeDepsIndex));
  RleDecoder<std::string_view> msg(cc.get(col::kChangeMessage));
  Reader xdata(cc.get(col::kChangeExtra));
  const bool any = !cc.get(col::kChangeActor).empty();
  while (any && !actor.finished()) {
    if (rows.size() >= kMaxDocRows) throw TooLargeError{{"too many changes"}};
    Change row{};
    row.actor = as_actor(actor.next(), d.actors.size());
    ++d.actor_rows[row.actor];
    auto s = seq.next();
    auto m = maxop.next();
    auto t = time.next();
    if (!s || !m || !t) throw DecodeError{"missing change field"};
    if (*s <= 0 || *s > 0xffffffffLL || *m < 0 || *m > 0xffffffffLL)
      throw DecodeError{"change field out of range"};
    row.seq = static_cast<std::uint32_t>(*s);
    row.start_op = static_cast<std::uint32_t>(*m);  // the maxOp, for now
    row.time = *t;
    auto message = msg.next();
    if (message &&
        !valid_utf8(reinterpret_cast<const std::uint8_t*>(message->data()), message->size()))
      throw DecodeError{"message is not UTF-8"};
    if (!message) {
      row.message = kNone;
    } else if (message->empty()) {
      row.message = 0;  // the shared "" (some files give every change one)
    } else {
      row.message = static_cast<std::uint32_t>(d.strings.size());
      d.strings.emplace_back(*message);
    }
    std::uint64_t nd = dcount.next().value_or(0);
    if (nd > rows.size()) throw DecodeError{"too many deps"};
    row.deps_off = static_cast<std::uint32_t>(dep_rows.size());
    row.deps_cnt = static_cast<std::uint32_t>(nd);
    for (std::uint64_t k = 0; k < nd; ++k) {
      auto di = didx.next();
      if (!di || *di < 0 || static_cast<std::uint64_t>(*di) >= rows.size())
        throw DecodeError{"dependency is not an earlier change"};
      dep_rows.push_back(static_cast<std::uint32_t>(*di));
    }
    auto xm = xmeta.next();
    if (!xm) throw DecodeError{"null extra bytes"};
    std::uint64_t xl = *xm >> 4;
    if (xl > xdata.left()) throw DecodeError{"extra bytes run past their column"};
    const std::uint8_t* xp = xdata.take(static_cast<std::size_t>(xl));
    row.extra_type = static_cast<std::uint8_t>(*xm & 15);
    check_value(row.extra_type, xp, static_cast<std::size_t>(xl));
    row.extra = kNone;
    if (xl > 0) {
      row.extra = static_cast<std::uint32_t>(d.strings.size());
      d.strings.emplace_back(reinterpret_cast<const char*>(xp), static_cast<std::size_t>(xl));
    }
    rows.push_back(row);
  }
  if (!actor.finished() || !seq.finished() || !maxop.finished() || !time.finished() ||
      !msg.finished() || !dcount.finished() || !didx.finished() || !xmeta.finished() ||
      !xdata.done())
    throw DecodeError{"change columns of different lengths"};
}

// Each actor's rows; per actor, seq runs 1, 2, 3... and maxOp never
// decreases.
void index_change_rows(DocRows& d) {
  const auto& rows = d.rows;
  const std::size_t n_act = d.actors.size();
  d.actor_start.assign(n_act + 1, 0);
  for (std::size_t a = 0; a < n_act; ++a) d.actor_start[a + 1] = d.actor_start[a] + d.actor_rows[a];
  d.by_actor = d.arena.take(rows.size());
  d.max_ops = d.arena.take(rows.size());
  // Each actor's rows so far: its next row goes at actor_start[a] + seen[a].
  auto& seen = d.seen;
  seen.assign(n_act, 0);
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t a = rows[i].actor;
    const std::uint32_t at = d.actor_start[a] + seen[a];
    if (rows[i].seq != seen[a] + 1) throw DecodeError{"sequence numbers out of order"};
    if (seen[a] > 0 && d.max_ops[at - 1] > rows[i].start_op) throw DecodeError{"maxOp decreases"};
    d.by_actor[at] = i;
    d.max_ops[at] = rows[i].start_op;
    ++seen[a];
  }
}

// Counts the op rows and their successor entries, and sizes the op table
// for both.
void size_op_rows(DocRows& d) {
  const Columns& oc = d.oc;
  require_columns(oc, kRequiredOpColumns);
  RleDecoder<std::uint64_t> count(oc.get(col::kAction));
  std::size_t n = 0;
  while (!count.finished() && n <= kMaxDocRows) {
    count.next();
    ++n;
  }
  // Deletes are recreated from the successor lists and join the table;
  // counting them too sizes it once. A bad column is reported when read.
  std::size_t succ = 0;
  try {
    RleDecoder<std::uint64_t> sn(oc.get(col::kSuccNum));
    for (std::size_t i = 0; i < n && !sn.finished() && succ <= kMaxDocRows; ++i)
      succ += static_cast<std::size_t>(std::min<std::uint64_t>(sn.next().value_or(0), kMaxDocRows));
  } catch (const DecodeError&) {
    succ = 0;
  }
  // Stored ops and successor entries (each a stored op or a recreated
  // delete) share one bound, checked before anything is allocated.
  if (n > kMaxDocRows || succ > kMaxDocRows - n) throw TooLargeError{{"too many ops"}};
  if (n + succ + d.declared_beside > d.op_limit) throw TooLargeError{{"too many ops"}};
  if (d.options && d.options->before_build)
    d.options->before_build(d.options->context, n + succ + d.declared_beside);
  d.ops.reserve(n + succ);
  d.succ_ids.reserve(succ);
  d.n_op_room = n + succ;
  d.n_succ_room = succ;
}

// Op rows as stored, with their successor ids side by side.
void read_op_rows(DocRows& d) {
  const Columns& oc = d.oc;
  auto& dops = d.ops;
  auto& succ_ids = d.succ_ids;
  RleDecoder<std::uint64_t> obj_actor(oc.get(col::kObjActor)), obj_ctr(oc.get(col::kObjCtr)),
      key_actor(oc.get(col::kKeyActor)), id_actor(oc.get(col::kIdActor)),
      action(oc.get(col::kAction)), vmeta(oc.get(col::kValMeta)), succ_num(oc.get(col::kSuccNum)),
      succ_actor(oc.get(col::kSuccActor));
  DeltaDecoder key_ctr(oc.get(col::kKeyCtr)), id_ctr(oc.get(col::kIdCtr)),
      succ_ctr(oc.get(col::kSuccCtr));
  RleDecoder<std::string_view> key_str(oc.get(col::kKeyStr));
  BoolDecoder insert(oc.get(col::kInsert));
  Reader values(oc.get(col::kVal));
  const std::size_t n_act = d.actors.size();
  if (oc.get(col::kKeyStr).size() > 0xffffffffULL || oc.get(col::kVal).size() > 0xffffffffULL)
    throw DecodeError{"column too large"};
  d.key_col = reinterpret_cast<const char*>(oc.get(col::kKeyStr).data());
  d.val_col = reinterpret_cast<const char*>(oc.get(col::kVal).data());
  d.val_size = oc.get(col::kVal).size();
  while (!action.finished()) {
    if (dops.size() >= kMaxDocRows) throw TooLargeError{{"too many ops"}};
    DocOp op{};
    auto a = action.next();
    if (!a) throw DecodeError{"null action"};
    op.action = static_cast<std::uint8_t>(std::min<std::uint64_t>(*a, 255));
    auto oa = obj_actor.next();
    auto ocn = obj_ctr.next();
    if (oa.has_value() != ocn.has_value()) throw DecodeError{"half an object id"};
    if (ocn) {
      if (*ocn == 0 || *ocn > 0xffffffffULL) throw DecodeError{"bad object counter"};
      op.obj_ctr = static_cast<std::uint32_t>(*ocn);
      op.obj_actor = as_actor(oa, n_act);
    }
    auto ka = key_actor.next();
    auto kc = key_ctr.next();
    auto ks = key_str.next();
    if (ks) {
      if (ka || kc) throw DecodeError{"key is both string and element"};
      if (!valid_utf8(reinterpret_cast<const std::uint8_t*>(ks->data()), ks->size()))
        throw DecodeError{"key is not UTF-8"};
      op.key_is_string = true;
      op.key_off = static_cast<std::uint32_t>(ks->data() - d.key_col);
      op.key_len = static_cast<std::uint32_t>(ks->size());
    } else {
      if (!kc || *kc < 0 || *kc > 0xffffffffLL) throw DecodeError{"bad key"};
      op.key_ctr = static_cast<std::uint32_t>(*kc);
      if (op.key_ctr == 0) {
        if (ka) throw DecodeError{"HEAD with an actor"};
      } else {
        op.key_actor = as_actor(ka, n_act);
      }
    }
    op.id_actor = as_actor(id_actor.next(), n_act);
    op.id_ctr = static_cast<std::uint32_t>(as_counter(id_ctr.next()));
    op.insert = insert.next();
    std::uint64_t meta = vmeta.next().value_or(0);
    op.vtype = static_cast<std::uint8_t>(meta & 15);
    std::uint64_t vl = meta >> 4;
    if (vl > values.left()) throw DecodeError{"value runs past its column"};
    const std::uint8_t* vp = values.take(static_cast<std::size_t>(vl));
    check_value(op.vtype, vp, static_cast<std::size_t>(vl));
    op.val_off = static_cast<std::uint32_t>(reinterpret_cast<const char*>(vp) - d.val_col);
    std::uint64_t ns = succ_num.next().value_or(0);
    if (ns > (std::uint64_t{1} << 16)) throw DecodeError{"too many successors"};
    op.succ_cnt = static_cast<std::uint32_t>(ns);
    for (std::uint64_t k = 0; k < ns; ++k) {
      std::uint32_t sa = as_actor(succ_actor.next(), n_act);
      succ_ids.emplace_back(as_counter(succ_ctr.next()), sa);
      if (dops.size() + succ_ids.size() > kMaxDocRows) throw TooLargeError{{"too many ops"}};
    }
    if (op.action == kDel) throw DecodeError{"delete stored in a document"};
    d.inserts += op.insert ? 1 : 0;
    dops.push_back(op);
  }
  if (!obj_actor.finished() || !obj_ctr.finished() || !key_actor.finished() ||
      !key_ctr.finished() || !key_str.finished() || !id_actor.finished() || !id_ctr.finished() ||
      !insert.finished() || !vmeta.finished() || !values.done() || !succ_num.finished() ||
      !succ_actor.finished() || !succ_ctr.finished())
    throw DecodeError{"op columns of different lengths"};
  d.stored = dops.size();
}

// Deletes are not stored: every successor id that names no stored op is a
// delete of the op listing it. Recreates them, then every op's pred list
// (the ops whose succ lists name it), in Lamport order.
void rebuild_deletes(DocRows& d) {
  auto& dops = d.ops;
  auto& succ_ids = d.succ_ids;
  const std::size_t stored = d.stored;
  IdMap& where = d.where;
  where.reserve(dops.size() + succ_ids.size());
  dops.reserve(stored + succ_ids.size());
  // Ids of a large document miss the cache on most probes: their slots
  // are loaded a few ids ahead.
  constexpr std::uint32_t kAhead = 8;
  for (std::uint32_t i = 0; i < stored; ++i) {
    if (i + kAhead < stored) where.prefetch(dops[i + kAhead].id_actor, dops[i + kAhead].id_ctr);
    if (where.insert_new(dops[i].id_actor, dops[i].id_ctr, i) != kNone) throw DecodeError{"duplicate op id"};
  }
  // Element keys to op rows. Text ops are stored in text order, where an
  // element mostly follows the one it was typed after.
  for (std::uint32_t i = 0; i < stored; ++i) {
    DocOp& op = dops[i];
    op.key_row = kNone;
    if (op.key_is_string || op.key_ctr == 0) continue;
    if (i > 0 && dops[i - 1].id_ctr == op.key_ctr && dops[i - 1].id_actor == op.key_actor)
      op.key_row = i - 1;
    else
      op.key_row = where.find(op.key_actor, op.key_ctr);
  }
  // Each successor entry is resolved once; its actor slot then holds the
  // op row it names.
  for (std::uint32_t i = 0, at = 0; i < stored; ++i) {
    for (std::uint32_t k = 0; k < dops[i].succ_cnt; ++k) {
      if (at + kAhead < succ_ids.size())
        where.prefetch(succ_ids[at + kAhead].second, static_cast<std::uint32_t>(succ_ids[at + kAhead].first));
      auto& entry = succ_ids[at++];
      const auto sc = static_cast<std::uint32_t>(entry.first);
      const std::uint32_t sa = entry.second;
      std::uint32_t t = where.insert_new(sa, sc, static_cast<std::uint32_t>(dops.size()));
      if (t == kNone) {
        DocOp del{};
        del.id_ctr = static_cast<std::uint32_t>(sc);
        del.id_actor = sa;
        del.obj_ctr = dops[i].obj_ctr;
        del.obj_actor = dops[i].obj_actor;
        if (dops[i].insert) {
          del.key_ctr = dops[i].id_ctr;
          del.key_actor = dops[i].id_actor;
          del.key_row = i;
        } else {
          del.key_is_string = dops[i].key_is_string;
          del.key_ctr = dops[i].key_ctr;  // or the string key's place
          del.key_actor = dops[i].key_actor;
          del.key_row = dops[i].key_row;
        }
        del.action = kDel;
        t = static_cast<std::uint32_t>(dops.size());
        dops.push_back(del);
      }
      entry.second = t;
    }
  }
  // pred lists, CSR: count then fill. Counted one place further on, entry
  // i + 1 is op i's first slot after the prefix sums; filling moves it on
  // to op i + 1's first slot.
  d.pred_cnt = d.arena.take(dops.size() + 1);
  auto& pred_cnt = d.pred_cnt;
  const auto bump = [&](std::size_t at) {
    if (at < pred_cnt.size()) ++pred_cnt[at];
  };
  for (std::size_t k = 0; k < succ_ids.size(); ++k) bump(std::size_t{succ_ids[k].second} + 2);
  for (std::size_t i = 1; i < pred_cnt.size(); ++i) pred_cnt[i] += pred_cnt[i - 1];
  d.pred_list = d.arena.take(succ_ids.size());
  auto& pred_list = d.pred_list;
  for (std::uint32_t i = 0, at = 0; i < stored; ++i)
    for (std::uint32_t k = 0; k < dops[i].succ_cnt; ++k) pred_list[pred_cnt[succ_ids[at++].second + 1]++] = i;
  d.n_succ = succ_ids.size();
  BigVec<std::pair<std::uint64_t, std::uint32_t>>().swap(succ_ids);
  // Lamport order of doc actors by bytes.
  std::vector<std::uint32_t> arank(d.actors.size());
  {
    std::vector<std::uint32_t> order(d.actors.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return d.actors[a] < d.actors[b]; });
    for (std::uint32_t i = 0; i < order.size(); ++i) arank[order[i]] = i;
  }
  auto id_less = [&](std::uint32_t a, std::uint32_t b) {
    if (dops[a].id_ctr != dops[b].id_ctr) return dops[a].id_ctr < dops[b].id_ctr;
    return arank[dops[a].id_actor] < arank[dops[b].id_actor];
  };
  for (std::size_t i = 0; i + 1 < pred_cnt.size(); ++i)
    if (pred_cnt[i + 1] - pred_cnt[i] > 1)
      std::sort(pred_list.begin() + pred_cnt[i], pred_list.begin() + pred_cnt[i + 1], id_less);
}

// The first place in `m` (ascending, its last value >= c) holding c or
// more. Counters mostly grow by about one per change, so the place is
// guessed from the counter and searched for outward from the guess.
std::size_t first_at_least(std::span<const std::uint32_t> m, std::uint32_t c) {
  const std::size_t last = m.size() - 1;
  std::size_t lo = 0;
  if (c > m[0] && m[last] > m[0])
    lo = static_cast<std::size_t>(std::uint64_t{c - m[0]} * last / (m[last] - m[0]));
  std::size_t hi = lo;
  // Then everything before lo is below c and m[hi] is not.
  for (std::size_t step = 1; m[hi] < c; step *= 2) {
    lo = hi + 1;
    hi = std::min(last, hi + step);
  }
  for (std::size_t step = 1; lo > 0 && m[lo - 1] >= c; step *= 2) {
    hi = lo - 1;
    lo = lo > step ? lo - step : 0;
  }
  return static_cast<std::size_t>(std::lower_bound(m.begin() + lo, m.begin() + hi + 1, c) - m.begin());
}

// Row `ri`'s fault when its op counters are not maxOp's last few: its
// counters gathered (a refused load only) and checked in order.
const char* counter_fault(const DocRows& d, std::uint32_t ri) {
  std::vector<std::uint32_t> ctrs;
  for (const DocOp& op : d.ops)
    if (d.by_actor[op.change] == ri) ctrs.push_back(op.id_ctr);
  std::sort(ctrs.begin(), ctrs.end());
  for (std::size_t k = 1; k < ctrs.size(); ++k)
    if (ctrs[k] != ctrs[0] + k) return "op counters of a change not consecutive";
  return "maxOp does not match the ops";
}

// Gives each op to its change (the author's first change with maxOp >=
// the op's counter), groups the ops by change in counter order, and runs
// the checks that need nothing but the rows. The checks stop at the first
// failing row: d.good is that row (or the row count) and d.bad_what says
// why.
void assign_ops_to_changes(DocRows& d) {
  auto& rows = d.rows;
  d.per_change = d.arena.take(rows.size() + 1);
  auto& per_change = d.per_change;
  const auto& max_ops = d.max_ops;
  {
    // Where the last op of each actor landed: ops in text order mostly
    // follow their predecessor.
    std::vector<std::size_t> hint(d.actors.size(), 0);
    for (DocOp& op : d.ops) {
      const std::uint32_t start = d.actor_start[op.id_actor];
      const std::span<const std::uint32_t> m(max_ops.data() + start, d.actor_rows[op.id_actor]);
      std::size_t& h = hint[op.id_actor];
      const std::uint32_t c = op.id_ctr;
      std::size_t k;
      // The first maxOp >= c: try the hint and its successor, else search.
      if (h < m.size() && m[h] >= c && (h == 0 || m[h - 1] < c)) {
        k = h;
      } else if (h + 1 < m.size() && m[h + 1] >= c && m[h] < c) {
        k = h + 1;
      } else {
        if (m.empty() || m.back() < c) throw DecodeError{"op outside every change"};
        k = first_at_least(m, c);
      }
      h = k;
      // The row's place among its actor's: its row and maxOp side by side.
      op.change = static_cast<std::uint32_t>(start + k);
      ++per_change[d.by_actor[start + k] + 1];
    }
  }
  for (std::size_t i = 1; i < per_change.size(); ++i) per_change[i] += per_change[i - 1];
  // A row's op ids are distinct (ids are unique) and none is above its
  // maxOp: they are consecutive and end at maxOp exactly when none is
  // more than the op count below it. Each op goes that far before its
  // row's end; the first row with one further down is refused.
  d.order = d.arena.take(d.ops.size());
  d.fin = d.arena.take(d.ops.size());
  std::uint32_t scattered = kNone;
  for (std::uint32_t i = 0; i < d.ops.size(); ++i) {
    const DocOp& op = d.ops[i];
    const std::uint32_t row = d.by_actor[op.change];
    const std::uint32_t below = max_ops[op.change] - op.id_ctr;
    if (below < per_change[row + 1] - per_change[row]) {
      const std::uint32_t at = per_change[row + 1] - 1 - below;
      d.order[at] = i;
      d.fin[i] = at;
    } else {
      d.fin[i] = kNone;
      scattered = std::min(scattered, row);
    }
  }
  d.good = static_cast<std::uint32_t>(rows.size());
  std::vector<std::uint32_t> tmp;
  for (std::uint32_t ri = 0; ri < rows.size(); ++ri) {
    Change& row = rows[ri];
    const std::uint32_t n = per_change[ri + 1] - per_change[ri];
    const std::uint64_t start = std::uint64_t{row.start_op} + 1 - n;  // start_op holds maxOp
    const char* what = nullptr;
    if (ri == scattered) what = counter_fault(d, ri);
    if (!what && start > 0xffffffffULL) what = "counter too large";
    if (!what && row.deps_cnt > 1) {
      // Distinct rows have distinct hashes (their author and seq differ).
      tmp.assign(d.dep_rows.begin() + row.deps_off, d.dep_rows.begin() + row.deps_off + row.deps_cnt);
      std::sort(tmp.begin(), tmp.end());
      if (std::adjacent_find(tmp.begin(), tmp.end()) != tmp.end()) what = "duplicate dependency";
    }
    if (what) {
      d.good = ri;
      d.bad_what = what;
      break;
    }
    row.start_op = static_cast<std::uint32_t>(start);
  }
}

}  // namespace

namespace {

// The change rows and the op rows come from separate columns: a large
// document reads them side by side when there is a thread to help. A
// failure in the change rows is reported first, as when they are read one
// after the other.
//
// Then `after_change_rows(op_failed)` runs on the thread that read the
// change rows (a helper, mostly idle until the rows are applied), unless
// the op rows were refused already; `op_failed` turns true once they are,
// so that work sized by their counts alone can stop.
template <class After>
void read_rows(DocRows& d, std::size_t body_size, Executor* executor, const After& after_change_rows) {
  std::atomic<bool> taken{false}, op_failed{false};
  std::exception_ptr change_error, op_error;
  bool sized = true;  // the op rows are counted (set before any task runs)
  auto change_rows = [&] {
    if (taken.exchange(true)) return false;
    try {
      read_change_rows(d);
      if (sized && !op_failed.load(std::memory_order_relaxed)) after_change_rows(op_failed);
    } catch (...) {
      change_error = std::current_exception();
    }
    return false;
  };
  size_change_rows(d);
  try {
    size_op_rows(d);
  } catch (...) {
    op_error = std::current_exception();
    sized = false;
  }
  // Per row: its op range, its place among its actor's rows and its maxOp;
  // per op (stored or recreated): its pred range, its place grouped by
  // change and in the op table; per successor entry, a pred.
  d.arena.reserve(3 * d.n_rows + 1 + (sized ? 3 * d.n_op_room + 1 + d.n_succ_room : 0));
  const bool helped =
      executor && body_size >= (std::size_t{1} << 14) && usable_cores() >= 2;
  SharedWork work(executor, helped ? 1 : 0, change_rows);
  if (sized) {
    try {
      read_op_rows(d);
      rebuild_deletes(d);
    } catch (...) {
      op_error = std::current_exception();
      op_failed.store(true, std::memory_order_relaxed);
    }
  }
  work.finish();
  if (change_error) std::rethrow_exception(change_error);
  index_change_rows(d);
  if (op_error) std::rethrow_exception(op_error);
}

}  // namespace

void Document::Impl::load_document_chunk(const RawChunk& chunk, Executor* executor) {
  check_checksum(chunk);
  Reader r(chunk.body);
  DocRows d(changes, strings);
  d.op_limit = op_limit;
  d.declared_beside = declared_beside;
  d.options = load_options;
  read_fields(r, d);
  // As in a change: no more objects than the chunk's bytes could name. A
  // column that does not read is left to the row reader to report.
  std::uint64_t made = 0;
  try {
    made = objects_made(d.oc.get(col::kAction));
  } catch (const DecodeError&) {
  }
  if (made > chunk.body.size()) throw DecodeError{"too many objects for the document's size"};
  // The hash index and the op table, where mapped whole, are made and
  // their pages faulted in beside the reading of the op rows; a smaller
  // block made on a pool thread would stay in its allocator arena.
  read_rows(d, chunk.body.size(), executor, [&](const std::atomic<bool>& op_failed) {
    if (HashIndex::bytes_for(d.n_rows) >= kMappedBlock) by_hash.reset(d.n_rows);
    if (d.n_op_room * sizeof(Op) >= kMappedBlock) {
      ops.reserve(d.n_op_room);
      // Only the stored ops' part: most successor entries name a stored op
      // and the recreated deletes may be few. The counts are only claimed
      // until the rows are read, so a refusal stops the faulting at once.
      const std::size_t bytes = (d.n_op_room - d.n_succ_room) * sizeof(Op);
      auto* at = reinterpret_cast<char*>(ops.data());
      constexpr std::size_t kSlice = std::size_t{4} << 20;
      for (std::size_t done = 0; done < bytes && !op_failed.load(std::memory_order_relaxed); done += kSlice)
        prefault(at + done, std::min(kSlice, bytes - done));
    }
  });
  assign_ops_to_changes(d);
  replay(d, executor);
  std::vector<ChangeHash> got;
  for (std::uint32_t hi : heads) got.push_back(changes[hi].hash);
  std::sort(d.heads.begin(), d.heads.end());
  if (got != d.heads) throw DecodeError{"mismatching heads"};
}

namespace {

// Row `ri`'s ops read straight from the op rows, in its change's order, so
// that a change of millions of ops is encoded without a copy of each.
struct RowOps {
  const DocRows* d;
  std::uint32_t begin;
};

void row_op_at(const void* context, std::size_t i, SmallChange::Op& o, std::vector<RawId>& pred) {
  const auto& r = *static_cast<const RowOps*>(context);
  const DocRows& d = *r.d;
  const std::uint32_t self = d.order[r.begin + i];
  const DocOp& s = d.ops[self];
  o.obj_counter = s.obj_ctr;
  o.obj_actor = s.obj_actor;
  o.key_is_string = s.key_is_string;
  o.key_str = s.key_is_string ? d.key_of(s) : std::string_view();
  o.key_counter = s.key_is_string ? 0 : s.key_ctr;
  o.key_actor = s.key_is_string ? 0 : s.key_actor;
  o.insert = s.insert;
  o.action = s.action;
  o.value_type = s.vtype;
  o.value = d.value_of(s);
  pred.clear();
  for (std::uint32_t p = d.pred_cnt[self]; p < d.pred_cnt[self + 1]; ++p) {
    const DocOp& po = d.ops[d.pred_list[p]];
    pred.push_back({po.id_ctr, po.id_actor});
  }
}

std::size_t scalar_width(std::uint8_t b) { return b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4; }

// Row `ri`'s body as stretches when most of its ops are characters typed
// one after another (each keyed to the one before, its value next to that
// one's); false when it has none of these or an op with several preds.
bool append_row_stretches(const DocRows& d, std::uint32_t ri, BodyBuffer& out) {
  const std::uint32_t b = d.per_change[ri], e = d.per_change[ri + 1];
  if (e - b < 16) return false;
  const Change& row = d.rows[ri];
  thread_local std::vector<TextStretch> st;
  thread_local std::vector<RawId> preds;
  struct Shed {  // the stretches point into note text only while this runs
    ~Shed() {
      shed_if_large(st);
      shed_if_large(preds);
    }
  } shed;
  st.clear();
  preds.clear();
  preds.reserve(e - b);  // in place while the stretches point at them
  bool any = false;
  for (std::uint32_t k = b; k < e; ++k) {
    const DocOp& s = d.ops[d.order[k]];
    const std::uint32_t self = d.order[k];
    const std::uint32_t p0 = d.pred_cnt[self], p1 = d.pred_cnt[self + 1];
    if (p1 - p0 > 1) return false;
    const std::string_view v = d.value_of(s);
    const bool typed = s.insert && s.action == kSet && s.vtype == kString && p1 == p0 && !s.key_is_string &&
                       !v.empty() && scalar_width(static_cast<std::uint8_t>(v[0])) == v.size();
    if (typed && !st.empty() && st.back().count > 0) {
      TextStretch& t = st.back();
      if (s.key_ctr == t.first + t.count - 1 && s.key_actor == row.actor && s.obj_ctr == t.op.obj_counter &&
          s.obj_actor == t.op.obj_actor && v.data() == t.op.value.data() + t.op.value.size()) {
        ++t.count;
        t.op.value = std::string_view(t.op.value.data(), t.op.value.size() + v.size());
        any = true;
        continue;
      }
    }
    TextStretch t;
    t.op.obj_counter = s.obj_ctr;
    t.op.obj_actor = s.obj_actor;
    t.op.key_is_string = s.key_is_string;
    t.op.key_str = s.key_is_string ? d.key_of(s) : std::string_view();
    t.op.key_counter = s.key_is_string ? 0 : s.key_ctr;
    t.op.key_actor = s.key_is_string ? 0 : s.key_actor;
    t.op.insert = s.insert;
    t.op.action = s.action;
    t.op.value_type = s.vtype;
    t.op.value = v;
    if (typed) {
      t.count = 1;
      t.first = s.id_ctr;
    } else if (p1 > p0) {
      const DocOp& po = d.ops[d.pred_list[p0]];
      preds.push_back({po.id_ctr, po.id_actor});
      t.op.pred = &preds.back();
    }
    st.push_back(t);
  }
  if (!any) return false;
  StretchChange c;
  d.take_header(row, c);
  c.stretches = st;
  append_stretch_change_body(c, d.actors, out);
  return true;
}

// Appends row `ri`'s body, as if it had no deps.
void append_row_body(const DocRows& d, std::uint32_t ri, BodyBuffer& out) {
  if (append_row_stretches(d, ri, out)) return;
  const Change& row = d.rows[ri];
  const RowOps ops{&d, d.per_change[ri]};
  RowChange c;
  d.take_header(row, c);
  c.op_count = d.per_change[ri + 1] - d.per_change[ri];
  c.op_at = &row_op_at;
  c.context = &ops;
  append_row_change_body(c, d.actors, out);
}

// Rebuilding the change chunks is the costly part of checking a document,
// and it needs nothing the applying of the rows produces: with an executor,
// its tasks rebuild slices of rows side by side while the calling thread
// applies the rows, and the caller joins in once it is done. A change's
// hash covers its dependencies' hashes, so the slices are hashed strictly
// in row order, by whichever participant finds the next one ready (and
// entered in the hash index as they come). Each body is rebuilt with room in
// front for the chunk header and dependency field, which the hashing fills
// in, so that every change is hashed in one pass over contiguous bytes.
// Slices wait at most a window ahead of the hashing, which bounds the
// memory the rebuilt bytes take. The hashes, and the order the hash index
// is filled in, are the same however many threads take part.
class ChangeHasher {
 public:
  ChangeHasher(DocRows& d, std::uint32_t rows, HashIndex& by_hash, Executor* executor)
      : d_(d), rows_(rows), slices_((rows + kSlice - 1) / kSlice), by_hash_(by_hash) {
    if (!by_hash_.ready_for(rows)) by_hash_.reset(rows);
    // Small documents, or one core: complete() hashes them on the caller.
    std::size_t helpers = 0;
    if (executor && slices_ >= 4) {
      const std::size_t cores = usable_cores();
      if (cores >= 2) helpers = std::min({executor->concurrency(), cores - 1, kMaxHelpers, std::size_t{slices_} / 2});
    }
    // The buffers come from the caller, sized for typical changes: grown on
    // a pool thread, they would stay with that thread's allocator arena
    // after the load. One slice per participant plus a few ready for the
    // hashing keeps everyone busy; more only adds to the load's peak memory.
    window_.resize(helpers > 0 ? helpers + 3 : 1);
    for (Slice& s : window_) {
      s.bytes.room(std::size_t{std::min(rows, kSlice)} * kRowBytes);
      s.off.reserve(std::min(rows, kSlice) + 1);
      s.deps.reserve(std::min(rows, kSlice));
      s.hashes.resize(std::min(rows, kSlice));
      s.sizes.resize(std::min(rows, kSlice));
    }
    work_.emplace(executor, helpers, [this] { return step(); });
  }
  ChangeHasher(const ChangeHasher&) = delete;
  ~ChangeHasher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    moved_.notify_all();
    work_.reset();  // waits for the tasks inside step()
    for (Slice& s : window_) s.bytes.clear();  // left over when stopped early
  }

  // Rebuilds and hashes what is left, with whatever tasks are still at it.
  // Rethrows a failure.
  void complete() {
    work_->finish();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Rows rebuilt, then hashed, at a time.
  static constexpr std::uint32_t kSlice = 256;
  // Past a few helpers the caller's applying of the rows is the longer part.
  static constexpr std::size_t kMaxHelpers = 6;
  // A rebuilt keystroke change takes about 60 bytes, its chunk header and
  // one dep some 45 more.
  static constexpr std::size_t kRowBytes = 128;

  struct RowDeps {
    std::uint32_t off, count;  // the row's deps in dep_rows
  };
  struct Slice {
    BodyBuffer bytes;                // the rows' chunks back to back (see rebuild)
    std::vector<std::uint32_t> off;  // where each row's starts, then the end
    std::vector<RowDeps> deps;
    std::vector<ChangeHash> hashes;  // the rows', once hashed
    std::vector<std::uint32_t> sizes;
    bool ready = false;
  };

  // Claims the next slice, rebuilds it, and hashes every slice now ready
  // in order unless another participant is at it. False once there is
  // nothing left to claim.
  bool step() {
    std::uint32_t k;
    {
      std::unique_lock lk(mu_);
      moved_.wait(lk, [&] { return stop_ || next_ >= slices_ || next_ < hashed_ + window_.size(); });
      if (stop_ || next_ >= slices_) return false;
      k = next_++;
    }
    Slice& slice = window_[k % window_.size()];
    try {
      rebuild(k, slice);
    } catch (...) {
      fail();
      return false;
    }
    std::unique_lock lk(mu_);
    slice.ready = true;
    if (hashing_) return true;
    hashing_ = true;
    while (!stop_ && hashed_ < slices_ && window_[hashed_ % window_.size()].ready) {
      const std::uint32_t h = hashed_;
      Slice& next = window_[h % window_.size()];
      lk.unlock();
      try {
        hash(h, next);
      } catch (...) {
        lk.lock();
        hashing_ = false;
        lk.unlock();
        fail();
        return false;
      }
      lk.lock();
      next.ready = false;
      hashed_ = h + 1;
      moved_.notify_all();
    }
    hashing_ = false;
    return true;
  }

  void fail() {
    std::lock_guard lk(mu_);
    if (!error_) error_ = std::current_exception();
    stop_ = true;
    moved_.notify_all();
  }

  void rebuild(std::uint32_t k, Slice& slice) {
    const std::uint32_t r0 = k * kSlice, r1 = std::min(rows_, r0 + kSlice);
    // The slice last in this buffer is hashed: its bytes (note content)
    // are wiped here rather than on the hashing path.
    slice.bytes.clear();
    slice.off.clear();
    slice.deps.clear();
    for (std::uint32_t ri = r0; ri < r1; ++ri) {
      prefetch_ahead(ri);
      // Room for the chunk type, length and deps, which the hashing fills
      // in; then the body as if it had no deps (its first byte is that
      // empty field, which the deps field overwrites).
      slice.off.push_back(static_cast<std::uint32_t>(slice.bytes.size()));
      const Change& row = d_.rows[ri];
      slice.deps.push_back({row.deps_off, row.deps_cnt});
      const std::size_t front = front_room(row.deps_cnt);
      slice.bytes.set_end(slice.bytes.room(front) + front);
      if (!append_small(ri, slice.bytes)) append_row_body(d_, ri, slice.bytes);
    }
    slice.off.push_back(static_cast<std::uint32_t>(slice.bytes.size()));
  }

  // A row's op sits where the document put it (in text order, for a text),
  // far from its neighbours in row order, and so does its pred: rows a
  // little ahead have their first op, then its pred range, then the pred
  // op loaded, each step once the one before has had time to arrive.
  void prefetch_ahead(std::uint32_t ri) const {
    constexpr std::uint32_t kStep = 4;
    const auto first_op = [&](std::uint32_t r) -> std::uint32_t {
      if (r >= rows_) return kNone;
      const std::uint32_t b = d_.per_change[r];
      return b < d_.per_change[r + 1] ? d_.order[b] : kNone;
    };
    if (const std::uint32_t self = first_op(ri + 3 * kStep); self != kNone) {
      const DocOp* op = &d_.ops[self];
      prefetch_line(op);
      prefetch_line(reinterpret_cast<const char*>(op + 1) - 1);
      prefetch_line(&d_.pred_cnt[self]);
    }
    if (const std::uint32_t self = first_op(ri + 2 * kStep); self != kNone) {
      const std::uint32_t p0 = d_.pred_cnt[self];
      if (d_.pred_cnt[self + 1] > p0) prefetch_line(&d_.pred_list[p0]);
    }
    if (const std::uint32_t self = first_op(ri + kStep); self != kNone) {
      const std::uint32_t p0 = d_.pred_cnt[self];
      if (d_.pred_cnt[self + 1] > p0) {
        const DocOp* op = &d_.ops[d_.pred_list[p0]];
        prefetch_line(op);
        prefetch_line(reinterpret_cast<const char*>(op + 1) - 1);
      }
    }
  }

  // Row `ri`'s body straight from the rows when it has at most one op
  // with at most one pred; false for any other row.
  bool append_small(std::uint32_t ri, BodyBuffer& out) const {
    const std::uint32_t b = d_.per_change[ri], e = d_.per_change[ri + 1];
    if (e - b > 1) return false;
    SmallChange c;
    SmallChange::Op op;
    RawId pred;
    if (e > b) {
      const std::uint32_t self = d_.order[b];
      const std::uint32_t p0 = d_.pred_cnt[self], p1 = d_.pred_cnt[self + 1];
      if (p1 - p0 > 1) return false;
      const DocOp& s = d_.ops[self];
      op.obj_counter = s.obj_ctr;
      op.obj_actor = s.obj_actor;
      op.key_is_string = s.key_is_string;
      op.key_str = s.key_is_string ? d_.key_of(s) : std::string_view();
      op.key_counter = s.key_is_string ? 0 : s.key_ctr;
      op.key_actor = s.key_is_string ? 0 : s.key_actor;
      op.insert = s.insert;
      op.action = s.action;
      op.value_type = s.vtype;
      op.value = d_.value_of(s);
      if (p1 > p0) {
        const DocOp& po = d_.ops[d_.pred_list[p0]];
        pred = {po.id_ctr, po.id_actor};
        op.pred = &pred;
      }
      c.op = &op;
    }
    const Change& row = d_.rows[ri];
    d_.take_header(row, c);
    append_small_change_body(c, d_.actors, out);
    return true;
  }

  // Bytes in front of a row's body: the chunk type, at most ten of length,
  // and its deps field but the count byte the body starts with.
  static std::size_t front_room(std::uint32_t deps) { return 11 + uleb_len(deps) + std::size_t{32} * deps - 1; }

  void hash(std::uint32_t k, Slice& slice) {
    const std::uint32_t r0 = k * kSlice, r1 = std::min(rows_, r0 + kSlice);
    std::uint8_t* base = slice.bytes.data();
    // The change rows are shared with the thread applying them: the
    // slice's hashes are kept with it and entered in the rows in one go
    // once all are taken, rather than between one hashing and the next.
    const auto hash_of = [&](std::uint32_t x) -> const ChangeHash& {
      return x >= r0 ? slice.hashes[x - r0] : d_.rows[x].hash;
    };
    for (std::uint32_t ri = r0; ri < r1; ++ri) {
      const std::uint32_t j = ri - r0;
      const RowDeps rd = slice.deps[j];
      // Deps by hash: their order in the body, and in the change table.
      auto* dr = d_.dep_rows.data() + rd.off;
      if (rd.count > 1)
        std::sort(dr, dr + rd.count, [&](std::uint32_t x, std::uint32_t y) { return hash_of(x) < hash_of(y); });
      std::uint8_t* const end = base + slice.off[j + 1];
      // The deps field ends where the body's empty one did; the type and
      // length go right before it.
      std::uint8_t* at = base + slice.off[j] + 11;
      std::uint8_t* w = write_uleb(at, rd.count);
      for (std::uint32_t x = 0; x < rd.count; ++x, w += 32) std::memcpy(w, hash_of(dr[x]).data(), 32);
      const std::size_t len = static_cast<std::size_t>(end - at);
      at -= uleb_len(len);
      write_uleb(at, len);
      *--at = kChunkChange;
      slice.hashes[j] = sha256(at, static_cast<std::size_t>(end - at));
      slice.sizes[j] = static_cast<std::uint32_t>(8 + (end - at));  // and the magic and checksum
      // A large index misses the cache on nearly every placement: its slot
      // is loaded while the rest of the slice is hashed.
      by_hash_.prefetch(slice.hashes[j]);
    }
    for (std::uint32_t ri = r0; ri < r1; ++ri) {
      Change& row = d_.rows[ri];
      row.hash = slice.hashes[ri - r0];
      row.size = slice.sizes[ri - r0];
      by_hash_.emplace(row.hash, ri);
    }
  }

  DocRows& d_;
  const std::uint32_t rows_, slices_;
  HashIndex& by_hash_;  // filled as the hashes come
  std::vector<Slice> window_;  // slice k in window_[k % size]
  std::mutex mu_;
  std::condition_variable moved_;  // the hashing moved on, or a stop
  std::uint32_t next_ = 0;         // the next slice to claim
  std::uint32_t hashed_ = 0;       // slices hashed
  bool hashing_ = false;           // a participant is hashing
  bool stop_ = false;
  std::exception_ptr error_;
  std::optional<SharedWork> work_;  // last: its tasks use the members above
};

}  // namespace

// Rebuilds and hashes every change (with the executor's help) while applying
// the rows in order straight from the decoded columns.
void Document::Impl::replay(DocRows& d, Executor* executor) {
  auto& rows = d.rows;  // this document's change table
  const auto& dops = d.ops;
  const auto& dactors = d.actors;
  const auto& order = d.order;
  actors.clear();
  actor_index.clear();
  actor_changes.clear();
  rank.clear();
  by_bytes.clear();
  add_actors(dactors);
  // The rows name actors by their place in the file's table, and so do the
  // ops: a table naming one actor twice would give one actor two places.
  if (actors.size() != dactors.size()) throw DecodeError{"actor listed twice"};
  // Size the tables up front: growing them costs a copy and fresh pages.
  ops.reserve(dops.size());
  values.reserve(d.oc.get(col::kVal).size());
  preds.reserve(d.n_succ);
  succs.reserve(d.n_succ);
  for (std::size_t a = 0; a < dactors.size(); ++a) actor_changes[a].reserve(d.actor_rows[a]);
  elem_hint = d.inserts;

  const std::uint32_t good = d.good;
  const auto& fin = d.fin;
  const std::uint32_t good_ops = d.per_change[good];
  constexpr std::uint32_t kAhead = 12;
  // The op a (counter, actor) names, once it is applied: kNone before.
  auto applied = [&](std::uint32_t actor, std::uint32_t counter) -> std::uint32_t {
    const std::uint32_t t = d.where.find(actor, counter);
    if (t == kNone || fin[t] >= ops.size()) return kNone;
    return fin[t];
  };

  ChangeHasher hasher(d, good, by_hash, executor);
  // The id index is the one built while reading, remapped at the end.
  defer_ids = true;
  std::vector<std::uint32_t> pbuf;
  // The object last looked up (an object once applied stays so): ops
  // mostly target the one before them.
  std::uint32_t last_obj_op = kNone, last_obj = 0, last_obj_ctr = 0, last_obj_actor = 0;
  for (std::uint32_t ri = 0; ri < rows.size(); ++ri) {
    if (ri == good) throw DecodeError{d.bad_what};
    Change& ch = rows[ri];
    const std::uint32_t b = d.per_change[ri], e = d.per_change[ri + 1];
    const std::uint32_t count = e - b;
    const std::uint32_t author = ch.actor;
    auto& mine = actor_changes[author];
    if (ch.seq <= mine.size()) throw DuplicateSeqError{};
    if (ch.seq != mine.size() + 1) throw DecodeError{"sequence number gap"};
    // A document stores each time as the difference from the previous
    // change's; one that does not fit would be written and then refused.
    std::int64_t step;
    if (ri > 0 && __builtin_sub_overflow(ch.time, rows[ri - 1].time, &step))
      throw DecodeError{"time too far from the previous change's"};
    if (ops.size() + count > op_limit) throw TooLargeError{{"too many ops"}};
    // What a change alone must satisfy, over all its ops before any other
    // check (as for a received change).
    // Ops are visited in change order but stored in text order: their
    // rows are fetched a few ops ahead.
    for (std::uint32_t k = b; k < e; ++k) {
      if (k + kAhead < good_ops) {
        const std::uint32_t ahead = order[k + kAhead];
        prefetch_line(dops.data() + ahead);
        prefetch_line(reinterpret_cast<const char*>(dops.data() + ahead + 1) - 1);
        prefetch_line(&d.pred_cnt[ahead]);
      }
      const std::uint32_t self = order[k];
      const DocOp& s = dops[self];
      check_op_alone(s.action, s.vtype, d.pred_cnt[self] != d.pred_cnt[self + 1], s.insert,
                     s.key_is_string, s.key_ctr);
    }
    const auto op_begin = static_cast<std::uint32_t>(ops.size());
    for (std::uint32_t k = b; k < e; ++k) {
      const std::uint32_t self = order[k];
      const DocOp& s = dops[self];
      const auto cur = static_cast<std::uint32_t>(ops.size());
      std::uint32_t obj = 0;
      if (s.obj_ctr != 0) {
        if (s.obj_ctr != last_obj_ctr || s.obj_actor != last_obj_actor || last_obj_op == kNone) {
          const std::uint32_t mk = applied(s.obj_actor, s.obj_ctr);
          if (mk == kNone) throw DecodeError{"unknown object"};
          const std::uint8_t a = ops[mk].action;
          if (a != kMakeMap && a != kMakeText && a != kMakeTable) throw DecodeError{"not an object"};
          last_obj_op = mk;
          last_obj_ctr = s.obj_ctr;
          last_obj_actor = s.obj_actor;
          last_obj = ops[mk].aux;
        }
        obj = last_obj;
      }
      OpIn in{};
      in.counter = s.id_ctr;
      in.actor = author;
      in.obj = obj;
      in.action = s.action;
      in.insert = s.insert ? 1 : 0;
      in.vtype = s.vtype;
      in.value = d.value_of(s);
      if (!objects[obj].text) {
        if (s.insert) throw DecodeError{"insert into a map"};
        if (!s.key_is_string) throw DecodeError{"map key is not a string"};
        in.key = key_idx(d.key_of(s));
      } else {
        if (s.key_is_string) throw DecodeError{"text key is a string"};
        if (s.key_ctr == 0) {
          if (!s.insert) throw DecodeError{"HEAD as a target"};
          in.key = kNone;
        } else {
          const std::uint32_t el = s.key_row == kNone ? kNone : fin[s.key_row];
          if (el >= cur || !ops[el].insert || ops[el].obj != obj) throw DecodeError{"unknown element"};
          in.key = el;
        }
        if (s.insert) {
          if (s.action != kSet) throw UnsupportedError{"objects inside text"};
          if (s.vtype != kString) throw UnsupportedError{"non-string text element"};
        } else if (s.action != kDel) {
          throw UnsupportedError{"overwriting text elements"};
        }
      }
      // Preds in Lamport order; each must already be applied.
      pbuf.clear();
      for (std::uint32_t p = d.pred_cnt[self]; p < d.pred_cnt[self + 1]; ++p) {
        const std::uint32_t pi = fin[d.pred_list[p]];
        if (pi >= cur) throw DecodeError{"unknown pred"};
        pbuf.push_back(pi);
      }
      in.pred = pbuf;
      add_op(in, ri);
    }
    ch.op_begin = op_begin;
    ch.op_count = count;
    mine.push_back(ri);
    if (count > 0) max_op = std::max<std::uint64_t>(max_op, std::uint64_t{ch.start_op} + count - 1);
  }
  defer_ids = false;
  committed_ops = ops.size();
  // The id index needs no hash: it is finished while the hashing goes on.
  d.where.remap(fin);
  hasher.complete();
  // The hasher put each change's deps in hash order.
  deps.swap(d.dep_rows);
  // Heads: the changes no other change depends on, by hash.
  {
    // One bit per change: a byte each would be a fresh mapping to fault in.
    std::vector<std::uint64_t> named((rows.size() + 63) / 64, 0);
    for (std::uint32_t x : deps) named[x / 64] |= std::uint64_t{1} << (x % 64);
    heads.clear();
    for (std::uint32_t ci = 0; ci < rows.size(); ++ci)
      if (!(named[ci / 64] >> (ci % 64) & 1)) heads.push_back(ci);
    std::sort(heads.begin(), heads.end(),
              [&](std::uint32_t x, std::uint32_t y) { return changes[x].hash < changes[y].hash; });
  }
  ids = std::move(d.where);
}

// ---------------------------------------------------------------------------
// Reading only the text of a saved note. A note is mostly characters typed
// one after another: its stored rows come in long stretches of one actor's
// consecutive counters, each inserted right after the one before. These are
// read straight from the columns as runs (one entry per stretch, however
// long), checked as the full load checks them, and the change chunks are
// rebuilt from the runs for the hash check; no op table is built. Anything
// else a document may hold (other objects, conflicting texts, overwritten
// keys, changes beside the document chunk) goes to the full load.

namespace {

// Thrown where the runs cannot stand for the document (or it is refused):
// the full load then decides.
struct NotRuns {};

// Stored rows [.., +len) of the text: one actor's counters ctr, ctr + 1, ...,
// each inserted right after the one before, none deleted, each one Unicode
// scalar value. A run of one may hold any string and may be deleted.
struct TextRun {
  std::uint32_t actor, ctr, len;
  std::uint32_t key_actor, key_ctr;  // what the first follows; key_ctr 0: the start
  std::uint32_t val_off, val_len;    // the elements' bytes, back to back in the value column
  std::uint32_t dels;                // deletes of a run of one
};

struct RunDel {
  std::uint32_t actor, ctr;  // the delete's id
  std::uint32_t run;         // the element it deletes
};

// What an (actor, counter) range of ops is: part of a run, the text
// object's creation, or a delete.
struct RunItem {
  enum Kind : std::uint8_t { kPart, kMade, kGone };
  std::uint32_t actor, ctr, count;
  Kind kind;
  std::uint32_t index;  // run or delete
  std::uint32_t first;  // kPart: the first element taken
  std::uint32_t byte;   // kPart: where its bytes start within the run's
};

std::size_t scalar_len(std::uint8_t b) { return b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4; }

// A piece of the path check_order() walks: elements [lo, hi] of run `run`,
// and the id of the last child seen of its final element (counter 0: none).
struct PathSeg {
  std::uint32_t run, hi;
  std::uint32_t lo;
  std::uint32_t last_ctr, last_actor;
};

// The tables of a text read, and the work space of its phases.
struct RunsTables {
  std::vector<TextRun> runs;                   // in stored order
  std::vector<RunDel> dels;                    // by the element's run
  std::vector<RunItem> items;                  // every op, by (actor, counter)
  std::vector<std::uint32_t> rank;             // actor -> place by bytes
  // Each change row's ops as items, in counter order.
  std::vector<std::uint32_t> row_begin;
  std::vector<RunItem> row_items;
  // Work space: the actors in byte order, the items cut at change
  // boundaries, the path of the order check, and what the hashing of the
  // changes uses (`body` holds one rebuilt change at a time).
  std::vector<std::uint32_t> order;
  std::vector<std::pair<std::uint32_t, RunItem>> parts;
  std::vector<PathSeg> path;
  std::vector<ChangeHash> deps, got, stored;
  BodyBuffer body;
  std::vector<TextStretch> stretches;
  std::vector<RawId> preds, pred;
  std::vector<std::uint64_t> named;

  void swap(RunsTables& o) noexcept {
    runs.swap(o.runs), dels.swap(o.dels), items.swap(o.items), rank.swap(o.rank);
    row_begin.swap(o.row_begin), row_items.swap(o.row_items), order.swap(o.order), parts.swap(o.parts);
    path.swap(o.path), deps.swap(o.deps), got.swap(o.got), stored.swap(o.stored);
    body.swap(o.body);
    stretches.swap(o.stretches), preds.swap(o.preds), pred.swap(o.pred), named.swap(o.named);
  }
  // Empties every table, keeping its room; the last change's bytes are wiped.
  void clear() noexcept {
    runs.clear(), dels.clear(), items.clear(), rank.clear(), row_begin.clear(), row_items.clear();
    order.clear(), parts.clear(), path.clear(), deps.clear(), got.clear(), stored.clear();
    body.clear();
    stretches.clear(), preds.clear(), pred.clear(), named.clear();
  }
  // Hands back the work space (a held note keeps only its tables).
  void release_work() noexcept {
    RunsTables none;
    order.swap(none.order), parts.swap(none.parts), path.swap(none.path), deps.swap(none.deps);
    got.swap(none.got), stored.swap(none.stored), body.swap(none.body), stretches.swap(none.stretches);
    preds.swap(none.preds), pred.swap(none.pred), named.swap(none.named);
  }
  std::size_t room_bytes() const noexcept {
    const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    return of(runs) + of(dels) + of(items) + of(rank) + of(row_begin) + of(row_items) + of(order) + of(parts) +
           of(path) + of(deps) + of(got) + of(stored) + body.capacity() + of(stretches) + of(preds) + of(pred) +
           of(named);
  }
};

struct TextRuns : RunsTables {
  DocRows& d;
  std::uint32_t text_actor = 0, text_ctr = 0;  // the text object (the one root op)
  const char* vals = nullptr;                  // the value column

  explicit TextRuns(DocRows& rows) : d(rows) {}

  // The row of actor a's change holding counter c.
  std::uint32_t row_of(std::uint32_t a, std::uint32_t c) const {
    const std::span<const std::uint32_t> m(d.max_ops.data() + d.actor_start[a], d.actor_rows[a]);
    if (m.empty() || m.back() < c) throw NotRuns{};
    return d.by_actor[d.actor_start[a] + first_at_least(m, c)];
  }
  // Whether op (a, c) is replayed before op (b, e).
  bool before(std::uint32_t a, std::uint32_t c, std::uint32_t b, std::uint32_t e) const {
    const std::uint32_t ra = row_of(a, c), rb = row_of(b, e);
    return ra != rb ? ra < rb : c < e;
  }
  // The item holding op (a, c), or null.
  const RunItem* item_of(std::uint32_t a, std::uint32_t c) const {
    auto it = std::upper_bound(items.begin(), items.end(), std::pair{a, c}, [](const auto& k, const RunItem& x) {
      return k.first != x.actor ? k.first < x.actor : k.second < x.ctr;
    });
    if (it == items.begin()) return nullptr;
    --it;
    if (it->actor != a || c - it->ctr >= it->count) return nullptr;
    return &*it;
  }
  bool id_less(std::uint32_t ac, std::uint32_t aa, std::uint32_t bc, std::uint32_t ba) const {
    return ac != bc ? ac < bc : rank[aa] < rank[ba];
  }

  void read_ops();
  void index_ops();
  void check_order();
  void assign_to_rows();
  void check_hashes();
  kelo::SecretString text() const;
  kelo::SecretString text_at(const std::vector<char>& inc) const;
};

// The op rows as runs, with the checks the full reader makes on each row.
void TextRuns::read_ops() {
  const Columns& oc = d.oc;
  RleDecoder<std::uint64_t> obj_actor(oc.get(col::kObjActor)), obj_ctr(oc.get(col::kObjCtr)),
      key_actor(oc.get(col::kKeyActor)), id_actor(oc.get(col::kIdActor)), action(oc.get(col::kAction)),
      vmeta(oc.get(col::kValMeta)), succ_num(oc.get(col::kSuccNum)), succ_actor(oc.get(col::kSuccActor));
  DeltaDecoder key_ctr(oc.get(col::kKeyCtr)), id_ctr(oc.get(col::kIdCtr)), succ_ctr(oc.get(col::kSuccCtr));
  RleDecoder<std::string_view> key_str(oc.get(col::kKeyStr));
  BoolDecoder insert(oc.get(col::kInsert));
  Reader values(oc.get(col::kVal));
  const std::size_t n_act = d.actors.size();
  if (oc.get(col::kKeyStr).size() > 0xffffffffULL || oc.get(col::kVal).size() > 0xffffffffULL) throw NotRuns{};
  const auto* val_col = oc.get(col::kVal).data();
  vals = reinterpret_cast<const char*>(val_col);
  std::size_t rows = 0;
  bool open = false;  // the last run may take the next row
  while (!action.finished()) {
    if (++rows > kMaxDocRows) throw NotRuns{};
    auto a = action.next();
    if (!a) throw NotRuns{};
    auto oa = obj_actor.next();
    auto ocn = obj_ctr.next();
    auto ka = key_actor.next();
    auto kc = key_ctr.next();
    auto ks = key_str.next();
    const std::uint32_t ida = as_actor(id_actor.next(), n_act);
    const auto idc = static_cast<std::uint32_t>(as_counter(id_ctr.next()));
    const bool ins = insert.next();
    const std::uint64_t meta = vmeta.next().value_or(0);
    const auto vtype = static_cast<std::uint8_t>(meta & 15);
    const std::uint64_t vl = meta >> 4;
    if (vl > values.left()) throw NotRuns{};
    const std::uint8_t* vp = values.take(static_cast<std::size_t>(vl));
    check_value(vtype, vp, static_cast<std::size_t>(vl));
    const std::uint64_t ns = succ_num.next().value_or(0);
    if (ns > (std::uint64_t{1} << 16)) throw NotRuns{};
    if (rows == 1) {
      // The text object, made once under "text" and never overwritten.
      if (oa || ocn || !ks || *ks != "text" || ka || kc || ins || *a != kMakeText || vtype != kNull || ns != 0)
        throw NotRuns{};
      text_actor = ida;
      text_ctr = idc;
      continue;
    }
    // Every other row: a character of that text.
    if (!oa || !ocn || *ocn != text_ctr || *oa != text_actor || ks || !ins || *a != kSet || vtype != kString)
      throw NotRuns{};
    std::uint32_t kact = 0, kctr = 0;
    if (!kc || *kc < 0 || *kc > 0xffffffffLL) throw NotRuns{};
    kctr = static_cast<std::uint32_t>(*kc);
    if (kctr == 0) {
      if (ka) throw NotRuns{};
    } else {
      kact = as_actor(ka, n_act);
    }
    const auto off = static_cast<std::uint32_t>(vp - val_col);
    const bool one_scalar = vl > 0 && scalar_len(*vp) == vl;
    if (open && ns == 0 && one_scalar) {
      TextRun& r = runs.back();
      if (ida == r.actor && idc == r.ctr + r.len && kctr == idc - 1 && kact == ida) {
        ++r.len;
        r.val_len += static_cast<std::uint32_t>(vl);
        // Typed text is stored as long runs of each column (the counters
        // stepping by one): the rows that would repeat every check of this
        // one are taken together, their values checked one by one.
        std::uint64_t k = std::min({obj_actor.repeats_left(), obj_ctr.repeats_left(), key_actor.repeats_left(),
                                    key_str.repeats_left(), id_actor.repeats_left(), action.repeats_left(),
                                    vmeta.repeats_left(), succ_num.repeats_left(), insert.repeats_left(),
                                    key_ctr.steps_left(1), id_ctr.steps_left(1)});
        k = std::min<std::uint64_t>(k, 0xffffffffLL - id_ctr.last());  // counters past the bound: row by row
        k = std::min<std::uint64_t>(k, values.left() / vl);
        if (k == 0) continue;
        const std::uint8_t* const vk = values.pos();
        std::uint64_t good = 0;
        if (vl == 1) {
          good = ascii_prefix(vk, static_cast<std::size_t>(k));
        } else {
          for (const std::uint8_t* e = vk; good < k && scalar_len(*e) == vl && valid_utf8(e, vl); e += vl) ++good;
        }
        if (good == 0) continue;
        if (rows + good > kMaxDocRows) throw NotRuns{};
        rows += good;
        for (auto* dec : {&obj_actor, &obj_ctr, &key_actor, &id_actor, &action, &vmeta, &succ_num})
          dec->skip_repeats(good);
        key_str.skip_repeats(good);
        insert.skip_repeats(good);
        key_ctr.skip_steps(good, 1);
        id_ctr.skip_steps(good, 1);
        (void)values.take(static_cast<std::size_t>(good * vl));
        r.len += static_cast<std::uint32_t>(good);
        r.val_len += static_cast<std::uint32_t>(good * vl);
        continue;
      }
    }
    runs.push_back({ida, idc, 1, kact, kctr, off, static_cast<std::uint32_t>(vl), static_cast<std::uint32_t>(ns)});
    open = ns == 0 && one_scalar;
    for (std::uint64_t k = 0; k < ns; ++k) {
      const std::uint32_t sa = as_actor(succ_actor.next(), n_act);
      const auto sc = static_cast<std::uint32_t>(as_counter(succ_ctr.next()));
      dels.push_back({sa, sc, static_cast<std::uint32_t>(runs.size() - 1)});
      if (rows + dels.size() > kMaxDocRows) throw NotRuns{};
    }
  }
  if (rows == 0 || !obj_actor.finished() || !obj_ctr.finished() || !key_actor.finished() || !key_ctr.finished() ||
      !key_str.finished() || !id_actor.finished() || !id_ctr.finished() || !insert.finished() ||
      !vmeta.finished() || !values.done() || !succ_num.finished() || !succ_actor.finished() ||
      !succ_ctr.finished())
    throw NotRuns{};
}

// Every op by id; ids must be unique (a delete's id naming a stored op
// would make that op overwrite rather than delete: the full load's case).
void TextRuns::index_ops() {
  items.reserve(runs.size() + dels.size() + 1);
  items.push_back({text_actor, text_ctr, 1, RunItem::kMade, 0, 0, 0});
  for (std::uint32_t i = 0; i < runs.size(); ++i)
    items.push_back({runs[i].actor, runs[i].ctr, runs[i].len, RunItem::kPart, i, 0, 0});
  for (std::uint32_t i = 0; i < dels.size(); ++i) items.push_back({dels[i].actor, dels[i].ctr, 1, RunItem::kGone, i, 0, 0});
  std::sort(items.begin(), items.end(), [](const RunItem& x, const RunItem& y) {
    return x.actor != y.actor ? x.actor < y.actor : x.ctr < y.ctr;
  });
  for (std::size_t i = 1; i < items.size(); ++i)
    if (items[i].actor == items[i - 1].actor &&
        std::uint64_t{items[i - 1].ctr} + items[i - 1].count > items[i].ctr)
      throw NotRuns{};
  for (const RunItem& x : items)
    if (std::uint64_t{x.ctr} + x.count - 1 > 0xffffffffULL) throw NotRuns{};
}

// The stored order must be the text order the elements' keys give (each
// after what it was typed after, later ones first), and every op must come
// after what it names in the order the changes are replayed; the counters
// of a key must be below its element's (then the full load's placement of
// each element agrees with this order).
void TextRuns::check_order() {
  for (const TextRun& r : runs) {
    if (!before(text_actor, text_ctr, r.actor, r.ctr)) throw NotRuns{};
    if (r.key_ctr != 0) {
      const RunItem* k = item_of(r.key_actor, r.key_ctr);
      if (!k || k->kind != RunItem::kPart) throw NotRuns{};
      if (r.key_ctr >= r.ctr || !before(r.key_actor, r.key_ctr, r.actor, r.ctr)) throw NotRuns{};
    }
  }
  for (const RunDel& x : dels) {
    const TextRun& e = runs[x.run];
    if (!before(e.actor, e.ctr, x.actor, x.ctr)) throw NotRuns{};
  }
  // A pre-order walk: the path from the start to the element last seen, as
  // pieces of runs. `last_*` is the id of the last child seen of a piece's
  // final element (counter 0: none).
  path.clear();
  std::uint32_t head_ctr = 0, head_actor = 0;
  for (std::uint32_t i = 0; i < runs.size(); ++i) {
    const TextRun& r = runs[i];
    std::uint32_t* lc;
    std::uint32_t* la;
    if (r.key_ctr == 0) {
      path.clear();
      lc = &head_ctr;
      la = &head_actor;
    } else {
      while (!path.empty()) {
        PathSeg& s = path.back();
        const TextRun& sr = runs[s.run];
        if (sr.actor == r.key_actor && r.key_ctr >= sr.ctr + s.lo && r.key_ctr <= sr.ctr + s.hi) {
          const std::uint32_t k = r.key_ctr - sr.ctr;
          if (k < s.hi) {
            s.hi = k;
            s.last_ctr = sr.ctr + k + 1;
            s.last_actor = sr.actor;
          }
          break;
        }
        path.pop_back();
      }
      if (path.empty()) throw NotRuns{};
      lc = &path.back().last_ctr;
      la = &path.back().last_actor;
    }
    if (*lc != 0 && !id_less(r.ctr, r.actor, *lc, *la)) throw NotRuns{};
    *lc = r.ctr;
    *la = r.actor;
    path.push_back({i, r.len - 1, 0, 0, 0});
  }
}

// Gives each op to its change: per actor, the ops between one change's
// maxOp and the next must be consecutive and end at the later maxOp.
void TextRuns::assign_to_rows() {
  const std::size_t n_rows = d.rows.size();
  parts.clear();
  parts.reserve(items.size() + n_rows);
  std::size_t at = 0;
  for (std::uint32_t a = 0; a < d.actors.size(); ++a) {
    std::uint64_t prev = 0;  // the last maxOp
    for (std::uint32_t k = 0; k < d.actor_rows[a]; ++k) {
      const std::uint32_t row = d.by_actor[d.actor_start[a] + k];
      const std::uint32_t m = d.max_ops[d.actor_start[a] + k];
      std::uint64_t next = 0, count = 0;  // counters taken so far
      while (at < items.size() && items[at].actor == a && items[at].ctr <= m) {
        RunItem& x = items[at];
        if (x.ctr <= prev) throw NotRuns{};  // never: a cut below moved it on
        if (count > 0 && x.ctr != next) throw NotRuns{};
        RunItem part = x;
        if (std::uint64_t{x.ctr} + x.count - 1 > m) {
          // A run reaching into the next change: cut.
          part.count = m - x.ctr + 1;
          const TextRun& r = runs[x.index];
          const auto* v = reinterpret_cast<const std::uint8_t*>(vals) + r.val_off;
          std::uint32_t byte = x.byte;
          for (std::uint32_t e = 0; e < part.count; ++e) byte += static_cast<std::uint32_t>(scalar_len(v[byte]));
          x.ctr += part.count;
          x.count -= part.count;
          x.first += part.count;
          x.byte = byte;
        } else {
          ++at;
        }
        parts.emplace_back(row, part);
        next = std::uint64_t{part.ctr} + part.count;
        count += part.count;
      }
      if (count > 0 && next != std::uint64_t{m} + 1) throw NotRuns{};
      Change& ch = d.rows[row];
      const std::uint64_t start = std::uint64_t{m} + 1 - count;
      if (start > 0xffffffffULL) throw NotRuns{};
      ch.start_op = static_cast<std::uint32_t>(start);
      ch.op_count = static_cast<std::uint32_t>(count);
      prev = m;
    }
    if (at < items.size() && items[at].actor == a) throw NotRuns{};  // outside every change
  }
  std::stable_sort(parts.begin(), parts.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  row_begin.assign(n_rows + 1, 0);
  row_items.clear();
  row_items.reserve(parts.size());
  for (const auto& [row, part] : parts) {
    ++row_begin[row + 1];
    row_items.push_back(part);
  }
  for (std::size_t r = 0; r < n_rows; ++r) row_begin[r + 1] += row_begin[r];
}

// `o` deletes the element (ctr, actor) of the text it names.
void delete_op(SmallChange::Op& o, std::vector<RawId>& pred, std::uint32_t ctr, std::uint32_t actor) {
  o.key_counter = ctr;
  o.key_actor = actor;
  o.action = kDel;
  pred.push_back({ctr, actor});
}

// One change's ops, read from its items in order (the encoder reads them
// front to back, a few times over).
struct RowRuns {
  const TextRuns* t;
  const RunItem* items;
  std::size_t n;
  mutable std::size_t item = 0, base = 0;  // the item last read and its first op's place
  mutable std::uint32_t elem = 0, byte = 0;  // within it: the element last read and its bytes' start
};

void run_op_at(const void* context, std::size_t i, SmallChange::Op& o, std::vector<RawId>& pred) {
  const auto& c = *static_cast<const RowRuns*>(context);
  const TextRuns& t = *c.t;
  if (i < c.base) {
    c.item = 0;
    c.base = 0;
    c.elem = c.items[0].first;
    c.byte = c.items[0].byte;
  }
  while (i >= c.base + c.items[c.item].count) {
    c.base += c.items[c.item].count;
    ++c.item;
    c.elem = c.items[c.item].first;
    c.byte = c.items[c.item].byte;
  }
  const RunItem& x = c.items[c.item];
  pred.clear();
  o = SmallChange::Op{};
  if (x.kind == RunItem::kMade) {
    o.key_is_string = true;
    o.key_str = "text";
    o.action = kMakeText;
    return;
  }
  o.obj_counter = t.text_ctr;
  o.obj_actor = t.text_actor;
  if (x.kind == RunItem::kGone) {
    const TextRun& e = t.runs[t.dels[x.index].run];
    delete_op(o, pred, e.ctr, e.actor);
    return;
  }
  const TextRun& r = t.runs[x.index];
  const auto want = static_cast<std::uint32_t>(x.first + (i - c.base));
  const char* v = t.vals + r.val_off;
  if (want < c.elem) {
    c.elem = x.first;
    c.byte = x.byte;
  }
  while (c.elem < want) {
    c.byte += static_cast<std::uint32_t>(scalar_len(static_cast<std::uint8_t>(v[c.byte])));
    ++c.elem;
  }
  if (want == 0) {
    o.key_counter = r.key_ctr;
    o.key_actor = r.key_actor;
  } else {
    o.key_counter = r.ctr + want - 1;
    o.key_actor = r.actor;
  }
  o.insert = true;
  o.action = kSet;
  o.value_type = kString;
  o.value = std::string_view(v + c.byte, r.len == 1 ? r.val_len : scalar_len(static_cast<std::uint8_t>(v[c.byte])));
}

// Rebuilds and hashes every change in row order; the heads they give must
// be the stored ones.
void TextRuns::check_hashes() {
  auto& rows = d.rows;
  // `preds` holds the stretches' preds: room for a row's at its start, so they stay in place.
  named.assign((rows.size() + 63) / 64, 0);
  for (std::uint32_t ri = 0; ri < rows.size(); ++ri) {
    Change& row = rows[ri];
    if (ri > 0) {
      std::int64_t step;
      if (__builtin_sub_overflow(row.time, rows[ri - 1].time, &step)) throw NotRuns{};
    }
    deps.clear();
    for (std::uint32_t k = 0; k < row.deps_cnt; ++k) {
      const std::uint32_t dr = d.dep_rows[row.deps_off + k];
      deps.push_back(rows[dr].hash);
      named[dr / 64] |= std::uint64_t{1} << (dr % 64);
    }
    std::sort(deps.begin(), deps.end());
    if (std::adjacent_find(deps.begin(), deps.end()) != deps.end()) throw NotRuns{};
    const RowRuns ops{this, row_items.data() + row_begin[ri], row_begin[ri + 1] - row_begin[ri]};
    if (ops.n > 0) {
      ops.elem = ops.items[0].first;
      ops.byte = ops.items[0].byte;
    }
    body.clear();
    bool typed = false;  // a stretch of typed characters: written a stretch at a time
    for (std::size_t k = 0; k < ops.n && !typed; ++k) typed = ops.items[k].kind == RunItem::kPart && ops.items[k].count > 1;
    if (typed) {
      stretches.clear();
      stretches.reserve(ops.n);
      preds.clear();
      preds.reserve(ops.n);  // at most one per stretch
      for (std::size_t k = 0, at = 0; k < ops.n; at += ops.items[k].count, ++k) {
        const RunItem& x = ops.items[k];
        TextStretch st;
        if (x.kind != RunItem::kPart || x.count == 1) {
          run_op_at(&ops, at, st.op, pred);
          if (!pred.empty()) {
            preds.push_back(pred[0]);
            st.op.pred = &preds.back();
          }
        } else {
          const TextRun& r = runs[x.index];
          st.op.obj_counter = text_ctr;
          st.op.obj_actor = text_actor;
          if (x.first == 0) {
            st.op.key_counter = r.key_ctr;
            st.op.key_actor = r.key_actor;
          } else {
            st.op.key_counter = r.ctr + x.first - 1;
            st.op.key_actor = r.actor;
          }
          const auto* v = reinterpret_cast<const std::uint8_t*>(vals) + r.val_off;
          std::uint32_t end = r.val_len;
          if (x.first + x.count < r.len) {
            end = x.byte;
            for (std::uint32_t e = 0; e < x.count; ++e) end += static_cast<std::uint32_t>(scalar_len(v[end]));
          }
          st.op.value = std::string_view(vals + r.val_off + x.byte, end - x.byte);
          st.count = x.count;
          st.first = r.ctr + x.first;
        }
        stretches.push_back(st);
      }
      StretchChange c;
      d.take_header(row, c);
      c.deps = deps;
      c.stretches = stretches;
      std::size_t len = 0;
      row.hash = hash_stretch_change(c, d.actors, len);
      row.size = static_cast<std::uint32_t>(8 + ChunkHead(kChunkChange, len).len + len);  // and the magic and checksum
      preds.clear();
      continue;
    } else {
      RowChange c;
      d.take_header(row, c);
      c.deps = deps;
      c.op_count = ops.n == 0 ? 0 : row.op_count;
      c.op_at = &run_op_at;
      c.context = &ops;
      append_row_change_body(c, d.actors, body);
    }
    const ChunkHead head(kChunkChange, body.size());
    row.hash = sha256(head.bytes, head.len, body.data(), body.size());
    row.size = static_cast<std::uint32_t>(8 + head.len + body.size());  // and the magic and checksum
  }
  got.clear();
  for (std::uint32_t ci = 0; ci < rows.size(); ++ci)
    if (!(named[ci / 64] >> (ci % 64) & 1)) got.push_back(rows[ci].hash);
  std::sort(got.begin(), got.end());
  stored.assign(d.heads.begin(), d.heads.end());
  std::sort(stored.begin(), stored.end());
  body.clear();  // the last change rebuilt
  if (got != stored) throw NotRuns{};
}

kelo::SecretString TextRuns::text() const {
  const char* v = vals;
  std::size_t total = 0;
  for (const TextRun& r : runs)
    if (r.dels == 0) total += r.val_len;
  kelo::SecretString out;
  out.reserve(total);
  for (const TextRun& r : runs)
    if (r.dels == 0) out.append(std::string_view(v + r.val_off, r.val_len));
  return out;
}

// The text as of the rows `inc` marks: an element shows where the change
// that made it is marked and none that deleted it is. The stored order is
// the text order at every point of the history.
kelo::SecretString TextRuns::text_at(const std::vector<char>& inc) const {
  std::size_t room = 0;
  for (const TextRun& r : runs) room += r.val_len;
  kelo::SecretString out;
  out.reserve(room);
  std::size_t del = 0;  // the deletes of the run at hand start here
  for (const TextRun& r : runs) {
    const std::size_t dels_end = del + r.dels;
    if (r.len == 1) {
      bool shown = inc[row_of(r.actor, r.ctr)] != 0;
      for (; del < dels_end; ++del) shown = shown && !inc[row_of(dels[del].actor, dels[del].ctr)];
      if (shown) out.append(std::string_view(vals + r.val_off, r.val_len));
      continue;
    }
    del = dels_end;
    // A run may span changes of its actor: each part shows with its change.
    const std::span<const std::uint32_t> m(d.max_ops.data() + d.actor_start[r.actor], d.actor_rows[r.actor]);
    const auto* v = reinterpret_cast<const std::uint8_t*>(vals) + r.val_off;
    std::size_t k = first_at_least(m, r.ctr);
    for (std::uint32_t e = 0, byte = 0; e < r.len; ++k) {
      if (k >= m.size()) throw NotRuns{};
      const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.len, std::uint64_t{m[k]} - r.ctr + 1));
      std::uint32_t to = r.val_len;
      if (end < r.len) {
        to = byte;
        for (std::uint32_t i = e; i < end; ++i) to += static_cast<std::uint32_t>(scalar_len(v[to]));
      }
      if (inc[d.by_actor[d.actor_start[r.actor] + k]])
        out.append(std::string_view(vals + r.val_off + byte, to - byte));
      e = end;
      byte = to;
    }
  }
  return out;
}

}  // namespace

namespace {

// Reads `bytes` into `t` (and the rows it reads from), checked as the full
// load checks them; false, or a throw, where the runs cannot stand for the
// file. `limit` receives the document's op bound, `held` the ops it holds
// (stored ones and recreated deletes).
bool read_runs_into(ByteView bytes, const LoadOptions& options, bool& told, TextRuns& t, std::size_t& limit,
                    std::size_t& held) {
  DocRows& d = t.d;
  Reader r(bytes);
  if (r.done()) return false;
  const RawChunk chunk = read_chunk(r);
  if (!r.done() || chunk.type != kChunkDocument) return false;
  check_checksum(chunk);
  Reader br(chunk.body);
  read_fields(br, d);
  if (objects_made(d.oc.get(col::kAction)) > chunk.body.size()) return false;
  // The actors by bytes (their ranks), sorted in place of a copy: two
  // equal ones leave the file to the full load.
  {
    auto& order = t.order;
    order.resize(d.actors.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return d.actors[a] < d.actors[b]; });
    for (std::size_t i = 1; i < order.size(); ++i)
      if (d.actors[order[i - 1]] == d.actors[order[i]]) return false;
    t.rank.resize(d.actors.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) t.rank[order[i]] = i;
  }
  // The same count and bound as the full load's, and the caller hears of
  // it the same way, before anything is built for the ops.
  require_columns(d.oc, kRequiredOpColumns);
  std::size_t n = 0, succ = 0;
  {
    // The rest of a repeat run is counted at once.
    RleDecoder<std::uint64_t> count(d.oc.get(col::kAction));
    while (!count.finished() && n <= kMaxDocRows) {
      count.next();
      ++n;
      const std::uint64_t k = std::min<std::uint64_t>(count.repeats_left(), kMaxDocRows + 1 - n);
      count.skip_repeats(k);
      n += static_cast<std::size_t>(k);
    }
    RleDecoder<std::uint64_t> sn(d.oc.get(col::kSuccNum));
    for (std::size_t i = 0; i < n && !sn.finished() && succ <= kMaxDocRows; ++i) {
      const std::uint64_t v = sn.next().value_or(0);
      succ += static_cast<std::size_t>(std::min<std::uint64_t>(v, kMaxDocRows));
      if (v == 0) {  // rows without successors add nothing
        const std::uint64_t k = std::min<std::uint64_t>(sn.repeats_left(), n - i - 1);
        sn.skip_repeats(k);
        i += static_cast<std::size_t>(k);
      }
    }
  }
  limit = options.max_ops != 0 ? std::min(options.max_ops, kMaxDocRows) : kMaxDocRows;
  if (n > kMaxDocRows || succ > kMaxDocRows - n || n + succ > limit) return false;
  held = n + succ;
  // A history of mostly one-keystroke changes is checked faster by the
  // full load (its hashing spreads over threads and its small changes
  // take a shorter path); runs pay off where changes hold many ops.
  size_change_rows(d);
  if (d.n_rows > 64 && d.n_rows * 4 > n) return false;
  if (options.before_build) {
    options.before_build(options.context, n + succ);
    told = true;
  }
  d.arena.reserve(2 * d.n_rows + 1);
  read_change_rows(d);
  index_change_rows(d);
  t.read_ops();
  t.index_ops();
  t.check_order();  // before the items are cut at change boundaries
  t.assign_to_rows();
  t.check_hashes();
  return true;
}

}  // namespace

namespace {

// A pool thread reads note after note: the tables of one text read are kept
// for its next one, as most of the read's allocations were theirs. They
// keep no note text: the change bodies are wiped as each is hashed, the
// rest are numbers and places; the strings (messages, extra bytes) go with
// each read. A read that throws keeps nothing, nor does one whose tables
// grew past kKeptScratchBytes.
struct KeptRunsRoom {
  RunsTables tables;
  BigVec<Change> changes;
  std::vector<std::string> strings;
  std::vector<Bytes> actors;
  std::vector<ChangeHash> heads;
  BigVec<std::uint32_t> dep_rows;
  std::vector<std::uint32_t> actor_rows, actor_start, seen;
  std::vector<ColMeta> cmetas, ometas;
  std::vector<std::pair<std::uint32_t, ByteView>> ccols, ocols;
  std::vector<Bytes> cowned, oowned;
  std::vector<Bytes> spare;  // inflated columns' buffers, wiped
  bool busy = false;

  // Lends the room to `d` and `t`, empty.
  void lend(DocRows& d, TextRuns& t) noexcept {
    swap_with(d, t);
    d.cc.spare = d.oc.spare = &spare;
  }
  void swap_with(DocRows& d, TextRuns& t) noexcept {
    d.actors.swap(actors), d.heads.swap(heads), d.dep_rows.swap(dep_rows);
    d.actor_rows.swap(actor_rows), d.actor_start.swap(actor_start), d.seen.swap(seen);
    d.cmetas.swap(cmetas), d.ometas.swap(ometas);
    d.cc.cols.swap(ccols), d.oc.cols.swap(ocols), d.cc.owned.swap(cowned), d.oc.owned.swap(oowned);
    t.RunsTables::swap(tables);
  }
  // Hands back all its storage.
  void drop() noexcept {
    RunsTables none;
    tables.swap(none);
    BigVec<Change>().swap(changes);
    std::vector<std::string>().swap(strings);
    std::vector<Bytes>().swap(actors);
    std::vector<ChangeHash>().swap(heads);
    BigVec<std::uint32_t>().swap(dep_rows);
    std::vector<std::uint32_t>().swap(actor_rows);
    std::vector<std::uint32_t>().swap(actor_start);
    std::vector<std::uint32_t>().swap(seen);
    std::vector<ColMeta>().swap(cmetas);
    std::vector<ColMeta>().swap(ometas);
    std::vector<std::pair<std::uint32_t, ByteView>>().swap(ccols);
    std::vector<std::pair<std::uint32_t, ByteView>>().swap(ocols);
    std::vector<Bytes>().swap(cowned);
    std::vector<Bytes>().swap(oowned);
    std::vector<Bytes>().swap(spare);
  }
  // Takes it back from them, emptied; false when it is too large to keep.
  bool take_back(DocRows& d, TextRuns& t) noexcept {
    swap_with(d, t);
    d.cc.spare = d.oc.spare = nullptr;
    tables.clear();
    changes.clear(), strings.clear(), actors.clear(), heads.clear(), dep_rows.clear();
    actor_rows.clear(), actor_start.clear(), seen.clear(), cmetas.clear(), ometas.clear();
    ccols.clear(), ocols.clear();
    // Past its size an inflated buffer holds the zeros it was made with.
    for (auto* owned : {&cowned, &oowned}) {
      for (Bytes& b : *owned) {
        wipe(b);
        b.clear();
        spare.push_back(std::move(b));
      }
      owned->clear();
    }
    const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    std::size_t bytes = tables.room_bytes() + of(changes) + of(strings) + of(actors) + of(heads) + of(dep_rows) +
                        of(actor_rows) + of(actor_start) + of(seen) + of(cmetas) + of(ometas) + of(ccols) +
                        of(ocols) + of(cowned) + of(oowned) + of(spare);
    for (const Bytes& b : spare) bytes += b.capacity();
    return bytes <= kKeptScratchBytes;
  }
};

// Set once the thread's room is destroyed; trivially destructible, so
// still readable while the thread's other destructors run.
thread_local bool kept_runs_room_gone = false;

struct KeptRunsRoomSlot {
  KeptRunsRoom room;
  ~KeptRunsRoomSlot() { kept_runs_room_gone = true; }
};

// This thread's room when it is free (null during a read already using it,
// or during the thread's teardown).
KeptRunsRoom* take_kept_runs_room() noexcept {
  if (kept_runs_room_gone) return nullptr;
  thread_local KeptRunsRoomSlot slot;
  if (slot.room.busy) return nullptr;
  slot.room.busy = true;
  return &slot.room;
}

}  // namespace

std::optional<kelo::SecretString> detail::read_text_runs(ByteView bytes, const LoadOptions& options, bool& told) {
  KeptRunsRoom* const kept = take_kept_runs_room();
  std::optional<KeptRunsRoom> fresh;  // made only where the thread's room is taken
  KeptRunsRoom& room = kept ? *kept : fresh.emplace();
  room.strings.emplace_back();  // the shared ""
  DocRows d(room.changes, room.strings);
  TextRuns t(d);
  room.lend(d, t);
  std::optional<kelo::SecretString> out;
  bool threw = false;
  try {
    std::size_t limit = 0, held = 0;
    if (read_runs_into(bytes, options, told, t, limit, held)) out = t.text();
  } catch (...) {
    threw = true;
  }
  const bool keep = room.take_back(d, t) && !threw;
  if (kept) {
    if (!keep) kept->drop();
    kept->busy = false;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Editing a saved note held as runs: the edit's characters and deletes are
// placed among the runs (cut where they land), the change is encoded and
// hashed from them, and the document chunk is written piece by piece, as
// load, splice, commit and save would write it from an op table.

namespace {

constexpr std::uint32_t kAdded = 0x80000000u;

// Elements [first, first + count) of a stored run, or of characters the
// edit adds (src kAdded | their index), in text order.
struct Piece {
  std::uint32_t src;
  std::uint32_t first, count;
  std::uint32_t byte;  // where element `first`'s bytes start within its source's
  std::uint32_t del;   // 0, or the counter of the edit's delete of element `first` (the others' follow)
};

// Characters the edit inserts: the writer's counters ctr, ctr + 1, ...,
// the first after (key_actor, key_ctr) (key_ctr 0: the start).
struct Added {
  std::uint32_t ctr, count;
  std::uint32_t key_actor, key_ctr;
  std::size_t off, len;  // their bytes in RunsEdit::text
};

// Ops of the change in counter order: an addition's characters, or the
// deletes of a piece's elements.
struct EditItem {
  bool add;
  std::uint32_t index;  // add: into the additions
  Piece piece;          // delete: the elements deleted
  std::uint32_t count;
};

struct ElemId {
  std::uint32_t actor, ctr;
};

struct RunsEdit {
  const TextRuns& t;
  std::uint32_t self;  // the writer, as an index into the edit's actor table
  std::string text;    // the inserted characters
  std::vector<Added> adds;
  std::vector<Piece> pieces;
  std::vector<EditItem> items;

  RunsEdit(const TextRuns& runs, std::uint32_t writer) : t(runs), self(writer) {
    pieces.reserve(t.runs.size() + 16);
    for (std::uint32_t i = 0; i < t.runs.size(); ++i) pieces.push_back({i, 0, t.runs[i].len, 0, 0});
  }
  RunsEdit(const RunsEdit&) = delete;
  ~RunsEdit() { wipe(text); }  // note text

  const std::uint8_t* bytes_of(const Piece& p) const {
    const char* base = p.src & kAdded ? text.data() + adds[p.src & ~kAdded].off : t.vals + t.runs[p.src].val_off;
    return reinterpret_cast<const std::uint8_t*>(base);
  }
  bool visible(const Piece& p) const { return p.del == 0 && ((p.src & kAdded) || t.runs[p.src].dels == 0); }
  ElemId id_of(const Piece& p, std::uint32_t k) const {
    if (p.src & kAdded) return {self, adds[p.src & ~kAdded].ctr + p.first + k};
    const TextRun& r = t.runs[p.src];
    return {r.actor, r.ctr + p.first + k};
  }
  // What element k of `p` was inserted after; ctr 0: the start.
  ElemId key_of(const Piece& p, std::uint32_t k) const {
    const std::uint32_t g = p.first + k;
    if (p.src & kAdded) {
      const Added& a = adds[p.src & ~kAdded];
      return g == 0 ? ElemId{a.key_actor, a.key_ctr} : ElemId{self, a.ctr + g - 1};
    }
    const TextRun& r = t.runs[p.src];
    return g == 0 ? ElemId{r.key_actor, r.key_ctr} : ElemId{r.actor, r.ctr + g - 1};
  }
  // Cuts pieces[i] after its first k elements (0 < k < its count).
  void cut(std::size_t i, std::uint32_t k) {
    Piece second = pieces[i];
    const std::uint8_t* v = bytes_of(second);
    std::uint32_t b = second.byte;
    for (std::uint32_t e = 0; e < k; ++e) b += static_cast<std::uint32_t>(scalar_len(v[b]));
    second.first += k;
    second.count -= k;
    second.byte = b;
    if (second.del != 0) second.del += k;
    pieces[i].count = k;
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, second);
  }
  // Document::splice on the pieces; false where it would refuse, or where
  // it deletes characters this edit added (the document decides those).
  bool splice(const CharSplice& sp, std::uint32_t n_chars, std::uint64_t& counter) {
    std::size_t ins = 0;
    ElemId key{0, 0};
    if (sp.pos > 0) {
      std::uint64_t acc = 0;
      bool found = false;
      for (std::size_t i = 0; i < pieces.size() && !found; ++i) {
        if (!visible(pieces[i])) continue;
        if (acc + pieces[i].count < sp.pos) {
          acc += pieces[i].count;
          continue;
        }
        const auto k = static_cast<std::uint32_t>(sp.pos - acc);
        if (k < pieces[i].count) cut(i, k);
        key = id_of(pieces[i], k - 1);
        ins = i + 1;
        found = true;
      }
      if (!found) return false;
    }
    std::uint64_t del_ctr = counter + n_chars;
    std::size_t left = sp.del;
    std::vector<Piece> doomed;
    for (std::size_t i = ins; i < pieces.size() && left > 0; ++i) {
      if (!visible(pieces[i])) continue;
      if (pieces[i].src & kAdded) return false;
      if (pieces[i].count > left) cut(i, static_cast<std::uint32_t>(left));
      pieces[i].del = static_cast<std::uint32_t>(del_ctr);
      del_ctr += pieces[i].count;
      left -= pieces[i].count;
      doomed.push_back(pieces[i]);
    }
    if (left > 0) return false;
    if (n_chars > 0) {
      const auto ai = static_cast<std::uint32_t>(adds.size());
      adds.push_back({static_cast<std::uint32_t>(counter), n_chars, key.actor, key.ctr, text.size(), sp.insert.size()});
      text.append(sp.insert);
      pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(ins), Piece{kAdded | ai, 0, n_chars, 0, 0});
      items.push_back({true, ai, {}, n_chars});
    }
    for (const Piece& p : doomed) items.push_back({false, 0, p, p.count});
    counter = del_ctr;
    return true;
  }
};

// The change's ops read from the edit, front to back, pass after pass.
struct EditOps {
  const RunsEdit* e;
  mutable std::size_t item = 0, base = 0;
  mutable std::uint32_t elem = 0, byte = 0;  // within an addition: the element last read and its bytes' start
};

void edit_op_at(const void* context, std::size_t i, SmallChange::Op& o, std::vector<RawId>& pred) {
  const auto& c = *static_cast<const EditOps*>(context);
  const RunsEdit& e = *c.e;
  if (i < c.base) {
    c.item = c.base = 0;
    c.elem = c.byte = 0;
  }
  while (i >= c.base + e.items[c.item].count) {
    c.base += e.items[c.item].count;
    ++c.item;
    c.elem = c.byte = 0;
  }
  const EditItem& x = e.items[c.item];
  const auto k = static_cast<std::uint32_t>(i - c.base);
  pred.clear();
  o = SmallChange::Op{};
  o.obj_counter = e.t.text_ctr;
  o.obj_actor = e.t.text_actor;
  if (!x.add) {
    const ElemId id = e.id_of(x.piece, k);
    delete_op(o, pred, id.ctr, id.actor);
    return;
  }
  const Added& a = e.adds[x.index];
  const auto* v = reinterpret_cast<const std::uint8_t*>(e.text.data() + a.off);
  if (k < c.elem) c.elem = c.byte = 0;
  while (c.elem < k) {
    c.byte += static_cast<std::uint32_t>(scalar_len(v[c.byte]));
    ++c.elem;
  }
  const ElemId key = k == 0 ? ElemId{a.key_actor, a.key_ctr} : ElemId{e.self, a.ctr + k - 1};
  o.key_counter = key.ctr;
  o.key_actor = key.actor;
  o.insert = true;
  o.action = kSet;
  o.value_type = kString;
  o.value = std::string_view(e.text.data() + a.off + c.byte, scalar_len(v[c.byte]));
}

// The ops of one change of an edit split into several: op i of the change
// is op `first` + i of the edit.
struct OffsetOps {
  const EditOps* ops;
  std::uint64_t first;
};

void offset_op_at(const void* context, std::size_t i, SmallChange::Op& o, std::vector<RawId>& pred) {
  const auto& c = *static_cast<const OffsetOps*>(context);
  edit_op_at(c.ops, static_cast<std::size_t>(c.first) + i, o, pred);
}

std::uint64_t code_points(std::string_view s) {
  return static_cast<std::uint64_t>(
      std::count_if(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xc0) != 0x80; }));
}

}  // namespace

struct SavedRuns::Impl {
  BigVec<Change> changes;
  std::vector<std::string> strings{""};
  DocRows d{changes, strings};
  TextRuns t{d};
  kelo::SecretString text;
  std::size_t limit = 0, held = 0;

  std::optional<Saved> save_edited(const ActorId& actor, std::span<const CharSplice> splices, std::int64_t time,
                                   bool compress) const;
};

std::optional<SavedRuns::Saved> SavedRuns::Impl::save_edited(const ActorId& actor,
                                                             std::span<const CharSplice> splices,
                                                             std::int64_t time, bool compress) const {
  if (actor.empty()) return std::nullopt;
  // Positions count characters: every element must be one.
  for (const TextRun& r : t.runs)
    if (r.len == 1 && (r.val_len == 0 || scalar_len(static_cast<std::uint8_t>(t.vals[r.val_off])) != r.val_len))
      return std::nullopt;
  std::vector<Bytes> actors = d.actors;
  std::uint32_t self = 0;
  while (self < actors.size() && actors[self] != actor) ++self;
  if (self == actors.size()) actors.push_back(actor);
  const auto rows_of = [&](std::uint32_t a) { return a < d.actors.size() ? d.actor_rows[a] : 0u; };

  // The bounds Document::check_room applies: an edit past them is the
  // document's to refuse. One past the ops of one change is committed, as
  // the document commits it, as several changes in a row.
  constexpr std::uint64_t kCounted = 0xffffffffULL;
  std::uint64_t total = 0;
  std::vector<std::uint32_t> chars;
  for (const CharSplice& sp : splices) {
    if (!valid_utf8(reinterpret_cast<const std::uint8_t*>(sp.insert.data()), sp.insert.size())) return std::nullopt;
    chars.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(code_points(sp.insert), kCounted)));
    total += chars.back() + std::min<std::uint64_t>(sp.del, kCounted);
  }
  std::uint64_t max_op = 0;
  for (const Change& ch : d.rows)
    if (ch.op_count > 0) max_op = std::max<std::uint64_t>(max_op, std::uint64_t{ch.start_op} + ch.op_count - 1);
  const std::uint64_t new_rows = (total + kMaxChangeOps - 1) / kMaxChangeOps;
  if (max_op + 1 + total > kCounted || held + total > limit || d.rows.size() + std::max<std::uint64_t>(new_rows, 1) > kMaxDocRows)
    return std::nullopt;

  RunsEdit e(t, self);
  std::uint64_t counter = max_op + 1;
  for (std::size_t i = 0; i < splices.size(); ++i)
    if (!e.splice(splices[i], chars[i], counter)) return std::nullopt;
  total = counter - (max_op + 1);

  Bytes change;
  // The change rows, each one's deps in hash order, then the new change.
  std::vector<Change> rows(d.rows.begin(), d.rows.end());
  std::vector<std::uint32_t> deps;
  for (Change& ch : rows) {
    const auto off = static_cast<std::uint32_t>(deps.size());
    deps.insert(deps.end(), d.dep_rows.begin() + ch.deps_off, d.dep_rows.begin() + ch.deps_off + ch.deps_cnt);
    std::sort(deps.begin() + off, deps.end(), [&](std::uint32_t x, std::uint32_t y) { return rows[x].hash < rows[y].hash; });
    ch.deps_off = off;
  }
  std::vector<std::uint32_t> heads;
  {
    std::vector<char> named(rows.size(), 0);
    for (std::uint32_t x : deps) named[x] = 1;
    for (std::uint32_t ri = 0; ri < rows.size(); ++ri)
      if (!named[ri]) heads.push_back(ri);
  }
  if (total > 0) {
    std::int64_t step;
    if (!rows.empty() && __builtin_sub_overflow(time, rows.back().time, &step)) {
      const std::int64_t prev = rows.back().time;
      time = time < prev ? prev + std::numeric_limits<std::int64_t>::min()
                         : prev + std::numeric_limits<std::int64_t>::max();
    }
    std::vector<std::uint32_t> dep_rows = heads;
    if (rows_of(self) > 0) {
      const std::uint32_t last = d.by_actor[d.actor_start[self] + d.actor_rows[self] - 1];
      if (std::find(dep_rows.begin(), dep_rows.end(), last) == dep_rows.end()) dep_rows.push_back(last);
    }
    std::sort(dep_rows.begin(), dep_rows.end(), [&](std::uint32_t x, std::uint32_t y) { return rows[x].hash < rows[y].hash; });
    const EditOps ops{&e};
    // Each change after the first depends on the one before alone; the
    // chunk kept is the last one's, as the document's last local change.
    for (std::uint64_t done = 0; done < total;) {
      const std::uint64_t count = std::min<std::uint64_t>(total - done, kMaxChangeOps);
      std::vector<ChangeHash> dep_hashes;
      for (std::uint32_t x : dep_rows) dep_hashes.push_back(rows[x].hash);
      Change nc{};
      nc.time = time;
      nc.actor = self;
      nc.seq = rows_of(self) + 1 + static_cast<std::uint32_t>(done / kMaxChangeOps);
      nc.start_op = static_cast<std::uint32_t>(max_op + 1 + done);
      nc.op_count = static_cast<std::uint32_t>(count);
      nc.deps_off = static_cast<std::uint32_t>(deps.size());
      nc.deps_cnt = static_cast<std::uint32_t>(dep_rows.size());
      nc.message = kNone;
      nc.extra = kNone;
      nc.extra_type = kBytesValue;
      deps.insert(deps.end(), dep_rows.begin(), dep_rows.end());
      const OffsetOps part{&ops, done};
      RowChange rc;
      rc.author = self;
      rc.seq = nc.seq;
      rc.start_op = nc.start_op;
      rc.time = time;
      rc.deps = dep_hashes;
      rc.op_count = count;
      rc.op_at = &offset_op_at;
      rc.context = &part;
      BodyBuffer body;
      append_row_change_body(rc, actors, body);
      wipe(change);  // an earlier part's text
      change.clear();
      nc.hash = write_chunk(change, kChunkChange, ByteView(body.data(), body.size()));
      dep_rows.assign(1, static_cast<std::uint32_t>(rows.size()));
      rows.push_back(nc);
      done += count;
    }
    heads.assign(1, static_cast<std::uint32_t>(rows.size() - 1));
  }
  std::sort(heads.begin(), heads.end(), [&](std::uint32_t x, std::uint32_t y) { return rows[x].hash < rows[y].hash; });

  // Actors: every change author, by bytes.
  std::vector<std::uint32_t> authors;
  for (std::uint32_t a = 0; a < actors.size(); ++a)
    if (rows_of(a) > 0 || (a == self && total > 0)) authors.push_back(a);
  std::sort(authors.begin(), authors.end(), [&](std::uint32_t x, std::uint32_t y) { return actors[x] < actors[y]; });
  std::vector<std::uint64_t> sidx(actors.size(), 0);
  std::vector<const Bytes*> author_bytes;
  for (std::uint32_t i = 0; i < authors.size(); ++i) {
    sidx[authors[i]] = i;
    author_bytes.push_back(&actors[authors[i]]);
  }
  std::vector<OutColumn> ccols, ocols;
  change_columns(rows, deps, strings, sidx, ccols);

  // Op rows: the text object under "text", then its elements in order.
  OpColumnWriter w;
  static const std::uint8_t kNoValue = 0;
  {
    OpRow root;
    root.root = true;
    root.map_key = true;
    root.key_str = "text";
    root.actor = sidx[t.text_actor];
    root.ctr = t.text_ctr;
    root.action = kMakeText;
    root.vtype = kNull;
    root.value = &kNoValue;
    w.op(root, {});
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> succ;
  std::vector<RunDel> gone;
  for (const Piece& p : e.pieces) {
    const std::uint8_t* v = e.bytes_of(p);
    OpRow r;
    r.obj_actor = sidx[t.text_actor];
    r.obj_ctr = t.text_ctr;
    r.insert = true;
    r.action = kSet;
    r.vtype = kString;
    const auto set_elem = [&](std::uint32_t k, std::uint32_t byte, std::uint32_t len) {
      const ElemId key = e.key_of(p, k);
      r.head = key.ctr == 0;
      r.key_actor = r.head ? 0 : sidx[key.actor];
      r.key_ctr = key.ctr;
      const ElemId id = e.id_of(p, k);
      r.actor = sidx[id.actor];
      r.ctr = id.ctr;
      r.value = v + byte;
      r.value_len = len;
    };
    if (e.visible(p) && p.count >= 2) {
      std::uint32_t end = p.byte;
      for (std::uint32_t k = 0; k < p.count; ++k) end += static_cast<std::uint32_t>(scalar_len(v[end]));
      set_elem(0, p.byte, 0);
      w.typed(r, p.count, end - p.byte);
      continue;
    }
    const bool whole = !(p.src & kAdded) && t.runs[p.src].len == 1;
    std::uint32_t byte = p.byte;
    for (std::uint32_t k = 0; k < p.count; ++k) {
      const auto len = whole ? t.runs[p.src].val_len : static_cast<std::uint32_t>(scalar_len(v[byte]));
      set_elem(k, byte, len);
      succ.clear();
      if (p.del != 0) {
        succ.emplace_back(sidx[self], p.del + k);
      } else if (!(p.src & kAdded) && t.runs[p.src].dels > 0) {
        auto at = std::lower_bound(t.dels.begin(), t.dels.end(), p.src,
                                   [](const RunDel& x, std::uint32_t run) { return x.run < run; });
        gone.clear();
        for (; at != t.dels.end() && at->run == p.src; ++at) gone.push_back(*at);
        std::sort(gone.begin(), gone.end(), [&](const RunDel& x, const RunDel& y) { return t.id_less(x.ctr, x.actor, y.ctr, y.actor); });
        for (const RunDel& x : gone) succ.emplace_back(sidx[x.actor], x.ctr);
      }
      w.op(r, succ);
      byte += len;
    }
  }
  w.finish(ocols);
  std::vector<ChangeHash> head_hashes;
  for (std::uint32_t h : heads) head_hashes.push_back(rows[h].hash);
  Saved out;
  out.bytes = document_chunk(author_bytes, head_hashes, heads, ccols, ocols, compress);
  out.heads = head_hashes;
  out.change = std::move(change);
  return out;
}

SavedRuns::SavedRuns(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SavedRuns::SavedRuns(SavedRuns&&) noexcept = default;
SavedRuns& SavedRuns::operator=(SavedRuns&&) noexcept = default;
SavedRuns::~SavedRuns() = default;

std::optional<SavedRuns> SavedRuns::read(ByteView bytes, const LoadOptions& options) {
  auto impl = std::make_unique<Impl>();
  try {
    bool told = false;
    const bool read = read_runs_into(bytes, options, told, impl->t, impl->limit, impl->held);
    impl->t.release_work();
    if (!read) return std::nullopt;
    impl->text = impl->t.text();
  } catch (...) {
    return std::nullopt;
  }
  return SavedRuns(std::move(impl));
}

const kelo::SecretString& SavedRuns::text() const { return impl_->text; }

std::vector<ActorId> SavedRuns::authors() const {
  std::vector<ActorId> out;
  for (std::uint32_t a = 0; a < impl_->d.actors.size(); ++a)
    if (impl_->d.actor_rows[a] > 0) out.push_back(impl_->d.actors[a]);
  return out;
}

std::vector<ChangeHash> SavedRuns::heads() const {
  std::vector<ChangeHash> out = impl_->d.heads;
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ChangeInfo> SavedRuns::changes() const {
  const DocRows& d = impl_->d;
  std::vector<ChangeInfo> out;
  out.reserve(d.rows.size());
  for (const Change& ch : d.rows) out.push_back(change_info(ch, d.actors, d.strings, d.rows, d.dep_rows));
  return out;
}

Result<kelo::SecretString> SavedRuns::text_at(std::span<const ChangeHash> heads) const {
  const DocRows& d = impl_->d;
  std::vector<char> inc(d.rows.size(), 0);
  std::vector<std::uint32_t> stack;
  for (const ChangeHash& h : heads) {
    std::uint32_t at = 0;
    while (at < d.rows.size() && d.rows[at].hash != h) ++at;
    if (at == d.rows.size()) return kelo::err(Error{ErrorKind::UnknownChange, "unknown head"});
    stack.push_back(at);
  }
  while (!stack.empty()) {
    const std::uint32_t c = stack.back();
    stack.pop_back();
    if (inc[c]) continue;
    inc[c] = 1;
    const Change& ch = d.rows[c];
    for (std::uint32_t i = 0; i < ch.deps_cnt; ++i) stack.push_back(d.dep_rows[ch.deps_off + i]);
  }
  try {
    const TextRuns& t = impl_->t;
    if (!inc[t.row_of(t.text_actor, t.text_ctr)]) return kelo::err(Error{ErrorKind::NoText, "no text object under \"text\""});
    return t.text_at(inc);
  } catch (const NotRuns&) {
    return kelo::err(Error{ErrorKind::Malformed, "runs out of step with their changes"});
  }
}

std::optional<SavedRuns::Saved> SavedRuns::save_edited(const ActorId& actor, std::span<const CharSplice> splices,
                                                       std::int64_t time, bool compress) const {
  try {
    return impl_->save_edited(actor, splices, time, compress);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace automerge
