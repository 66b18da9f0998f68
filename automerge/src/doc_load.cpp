// Reading a document chunk: decode the change and op columns, rebuild every
// change canonically (deletes recreated from successor lists), hash them,
// replay them, and check the stored heads.
#include <algorithm>
#include <cstring>

#include "columns.hpp"
#include "doc_impl.hpp"

namespace automerge {

using namespace detail;

namespace {

struct ColMeta {
  std::uint32_t spec;
  std::uint64_t len;
};

std::vector<ColMeta> read_metas(Reader& r) {
  std::uint64_t n = r.uleb();
  if (n > r.left()) throw DecodeError{"truncated column metadata"};
  std::vector<ColMeta> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t spec = r.uleb();
    std::uint64_t len = r.uleb();
    if (spec > 0xffffffffULL) throw DecodeError{"bad column spec"};
    if (!out.empty() && (out.back().spec & ~8u) >= (spec & ~8u))
      throw DecodeError{"columns out of order"};
    out.push_back({static_cast<std::uint32_t>(spec), len});
  }
  return out;
}

// Column data by id (spec without the deflate bit); deflated ones inflated.
struct Columns {
  std::vector<std::pair<std::uint32_t, ByteView>> cols;
  std::vector<Bytes> owned;  // inflated columns: wiped when dropped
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
  out.owned.reserve(metas.size());
  for (const ColMeta& m : metas) {
    if (m.len > r.left()) throw DecodeError{"column runs past the end"};
    ByteView v(r.take(static_cast<std::size_t>(m.len)), static_cast<std::size_t>(m.len));
    if (m.spec & 8) {
      auto inf = inflate_raw(v, std::size_t{1} << 28, /*complete=*/true);
      if (!inf) throw DecodeError{"bad deflated column"};
      out.owned.push_back(std::move(*inf));
      v = out.owned.back();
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
  std::uint32_t key_ctr;
  std::uint32_t key_actor;
  std::string_view key_str;
  std::string_view value;
  std::uint32_t succ_off, succ_cnt;
  std::uint32_t change;
  std::uint8_t action;  // clamped: anything above 255 is unknown anyway
  std::uint8_t vtype;
  bool insert;
  bool key_is_string;
};

struct ChangeRow {
  std::uint32_t actor;
  std::uint32_t seq, max_op;
  std::uint32_t deps_off, deps_cnt;
  std::uint32_t msg_len, extra_len;
  bool has_msg;
  std::int64_t time;
  const char* msg;
  const char* extra;
  std::uint8_t extra_type;
};

std::uint32_t as_actor(std::optional<std::uint64_t> v, std::size_t n) {
  if (!v || *v >= n) throw DecodeError{"actor index out of range"};
  return static_cast<std::uint32_t>(*v);
}

std::uint64_t as_counter(std::optional<std::int64_t> v) {
  if (!v || *v <= 0 || *v > 0xffffffffLL) throw DecodeError{"bad counter"};
  return static_cast<std::uint64_t>(*v);
}

}  // namespace

// Everything read from a document chunk before the changes are rebuilt.
struct detail::DocRows {
  std::vector<Bytes> actors;
  std::vector<ChangeHash> heads;  // as stored
  Columns cc, oc;                 // change and op columns
  // Change rows, their dependencies (row numbers), and each actor's rows.
  BigVec<ChangeRow> rows;
  BigVec<std::uint32_t> dep_rows;
  std::vector<BigVec<std::uint32_t>> by_actor;
  // Op rows: the stored ops, then the deletes recreated from succ lists.
  BigVec<DocOp> ops;
  std::size_t stored = 0;
  BigVec<std::pair<std::uint64_t, std::uint32_t>> succ_ids;  // (counter, actor)
  std::size_t n_succ = 0;
  // pred lists, CSR: the preds of op i are pred_list[pred_cnt[i], pred_cnt[i + 1]).
  BigVec<std::uint32_t> pred_cnt, pred_list;
  // Ops grouped by change: order[per_change[r], per_change[r + 1]) are row r's.
  BigVec<std::uint32_t> per_change, order;
};

namespace {

void check_checksum(const RawChunk& chunk) {
  Bytes all;
  all.push_back(chunk.type);
  put_uleb(all, chunk.body.size());
  put_bytes(all, chunk.body.data(), chunk.body.size());
  ChangeHash h = sha256(all.data(), all.size());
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
  auto cmetas = read_metas(r);
  auto ometas = read_metas(r);
  read_columns(r, cmetas, d.cc);
  read_columns(r, ometas, d.oc);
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

// Change rows; per actor, seq runs 1, 2, 3... and maxOp never decreases.
void read_change_rows(DocRows& d) {
  const Columns& cc = d.cc;
  require_columns(cc, kRequiredChangeColumns);
  auto& rows = d.rows;
  auto& dep_rows = d.dep_rows;
  RleDecoder<std::uint64_t> actor(cc.get(col::kChangeActor)), dcount(cc.get(col::kChangeDepsNum)),
      xmeta(cc.get(col::kChangeExtraMeta));
  DeltaDecoder seq(cc.get(col::kChangeSeq)), maxop(cc.get(col::kChangeMaxOp)),
      time(cc.get(col::kChangeTime)), didx(cc.get(col::kChangeDepsIndex));
  RleDecoder<std::string_view> msg(cc.get(col::kChangeMessage));
  Reader xdata(cc.get(col::kChangeExtra));
  const bool any = !cc.get(col::kChangeActor).empty();
  {
    // Count the rows first so the row tables are allocated once.
    RleDecoder<std::uint64_t> count(cc.get(col::kChangeActor));
    std::size_t n = 0;
    while (any && !count.finished() && n <= kMaxDocRows) {
      count.next();
      ++n;
    }
    if (n > kMaxDocRows) throw DecodeError{"too many changes"};
    rows.reserve(n);
    dep_rows.reserve(n);
  }
  while (any && !actor.finished()) {
    if (rows.size() >= kMaxDocRows) throw DecodeError{"too many changes"};
    ChangeRow row{};
    row.actor = as_actor(actor.next(), d.actors.size());
    auto s = seq.next();
    auto m = maxop.next();
    auto t = time.next();
    if (!s || !m || !t) throw DecodeError{"missing change field"};
    if (*s <= 0 || *s > 0xffffffffLL || *m < 0 || *m > 0xffffffffLL)
      throw DecodeError{"change field out of range"};
    row.seq = static_cast<std::uint32_t>(*s);
    row.max_op = static_cast<std::uint32_t>(*m);
    row.time = *t;
    auto message = msg.next();
    if (message &&
        !valid_utf8(reinterpret_cast<const std::uint8_t*>(message->data()), message->size()))
      throw DecodeError{"message is not UTF-8"};
    row.has_msg = message.has_value();
    row.msg = message ? message->data() : nullptr;
    row.msg_len = message ? static_cast<std::uint32_t>(message->size()) : 0;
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
    row.extra = reinterpret_cast<const char*>(xdata.take(static_cast<std::size_t>(xl)));
    row.extra_len = static_cast<std::uint32_t>(xl);
    row.extra_type = static_cast<std::uint8_t>(*xm & 15);
    check_value(row.extra_type, reinterpret_cast<const std::uint8_t*>(row.extra), row.extra_len);
    rows.push_back(row);
  }
  if (!actor.finished() || !seq.finished() || !maxop.finished() || !time.finished() ||
      !msg.finished() || !dcount.finished() || !didx.finished() || !xmeta.finished() ||
      !xdata.done())
    throw DecodeError{"change columns of different lengths"};

  d.by_actor.resize(d.actors.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    auto& v = d.by_actor[rows[i].actor];
    if (rows[i].seq != v.size() + 1) throw DecodeError{"sequence numbers out of order"};
    if (!v.empty() && rows[v.back()].max_op > rows[i].max_op) throw DecodeError{"maxOp decreases"};
    v.push_back(i);
  }
}

// Op rows as stored, with their successor ids side by side.
void read_op_rows(DocRows& d) {
  const Columns& oc = d.oc;
  require_columns(oc, kRequiredOpColumns);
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
  {
    RleDecoder<std::uint64_t> count(oc.get(col::kAction));
    std::size_t n = 0;
    while (!count.finished() && n <= kMaxDocRows) {
      count.next();
      ++n;
    }
    // Deletes are recreated from the successor lists and join the table;
    // counting them too sizes it once. A bad column is reported below.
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
    if (n > kMaxDocRows || succ > kMaxDocRows - n) throw DecodeError{"too many ops"};
    dops.reserve(n + succ);
  }
  while (!action.finished()) {
    if (dops.size() >= kMaxDocRows) throw DecodeError{"too many ops"};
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
      op.key_str = *ks;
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
    op.value = std::string_view(reinterpret_cast<const char*>(vp), static_cast<std::size_t>(vl));
    std::uint64_t ns = succ_num.next().value_or(0);
    if (ns > (std::uint64_t{1} << 16)) throw DecodeError{"too many successors"};
    op.succ_off = static_cast<std::uint32_t>(succ_ids.size());
    op.succ_cnt = static_cast<std::uint32_t>(ns);
    for (std::uint64_t k = 0; k < ns; ++k) {
      std::uint32_t sa = as_actor(succ_actor.next(), n_act);
      succ_ids.emplace_back(as_counter(succ_ctr.next()), sa);
      if (dops.size() + succ_ids.size() > kMaxDocRows) throw DecodeError{"too many ops"};
    }
    if (op.action == kDel) throw DecodeError{"delete stored in a document"};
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
  IdMap where;
  where.reserve(dops.size() + succ_ids.size());
  dops.reserve(stored + succ_ids.size());
  for (std::uint32_t i = 0; i < stored; ++i) {
    if (where.find(dops[i].id_actor, dops[i].id_ctr) != kNone) throw DecodeError{"duplicate op id"};
    where.insert(dops[i].id_actor, static_cast<std::uint32_t>(dops[i].id_ctr), i);
  }
  for (std::uint32_t i = 0; i < stored; ++i) {
    for (std::uint32_t k = 0; k < dops[i].succ_cnt; ++k) {
      auto [sc, sa] = succ_ids[dops[i].succ_off + k];
      std::uint32_t t = where.find(sa, sc);
      if (t == kNone) {
        DocOp del{};
        del.id_ctr = static_cast<std::uint32_t>(sc);
        del.id_actor = sa;
        del.obj_ctr = dops[i].obj_ctr;
        del.obj_actor = dops[i].obj_actor;
        if (dops[i].insert) {
          del.key_ctr = dops[i].id_ctr;
          del.key_actor = dops[i].id_actor;
        } else {
          del.key_is_string = dops[i].key_is_string;
          del.key_str = dops[i].key_str;
          del.key_ctr = dops[i].key_ctr;
          del.key_actor = dops[i].key_actor;
        }
        del.action = kDel;
        t = static_cast<std::uint32_t>(dops.size());
        dops.push_back(del);
        where.insert(sa, static_cast<std::uint32_t>(sc), t);
      }
    }
  }
  // pred lists, CSR: count then fill.
  auto& pred_cnt = d.pred_cnt;
  pred_cnt.assign(dops.size() + 1, 0);
  for (std::uint32_t i = 0; i < stored; ++i)
    for (std::uint32_t k = 0; k < dops[i].succ_cnt; ++k) {
      auto [sc, sa] = succ_ids[dops[i].succ_off + k];
      ++pred_cnt[where.find(sa, sc) + 1];
    }
  for (std::size_t i = 1; i < pred_cnt.size(); ++i) pred_cnt[i] += pred_cnt[i - 1];
  auto& pred_list = d.pred_list;
  pred_list.assign(pred_cnt.back(), 0);
  {
    BigVec<std::uint32_t> fill(pred_cnt.begin(), pred_cnt.end() - 1);
    for (std::uint32_t i = 0; i < stored; ++i)
      for (std::uint32_t k = 0; k < dops[i].succ_cnt; ++k) {
        auto [sc, sa] = succ_ids[dops[i].succ_off + k];
        pred_list[fill[where.find(sa, sc)]++] = i;
      }
  }
  d.n_succ = succ_ids.size();
  where.release();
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

// Gives each op to its change: the author's first change with maxOp >=
// the op's counter. Groups the ops by change row.
void assign_ops_to_changes(DocRows& d) {
  auto& per_change = d.per_change;
  per_change.assign(d.rows.size() + 1, 0);
  {
    // Each actor's maxOps side by side (ascending), and where the last op of
    // that actor landed: ops in text order mostly follow their predecessor.
    std::vector<BigVec<std::uint32_t>> max_ops(d.actors.size());
    std::vector<std::size_t> hint(d.actors.size(), 0);
    for (std::size_t a = 0; a < d.actors.size(); ++a) {
      max_ops[a].reserve(d.by_actor[a].size());
      for (std::uint32_t row : d.by_actor[a]) max_ops[a].push_back(d.rows[row].max_op);
    }
    for (DocOp& op : d.ops) {
      const auto& m = max_ops[op.id_actor];
      std::size_t& h = hint[op.id_actor];
      const std::uint32_t c = op.id_ctr;
      std::size_t k;
      // The first maxOp >= c: try the hint and its successor, else search.
      if (h < m.size() && m[h] >= c && (h == 0 || m[h - 1] < c)) {
        k = h;
      } else if (h + 1 < m.size() && m[h + 1] >= c && m[h] < c) {
        k = h + 1;
      } else {
        k = static_cast<std::size_t>(std::lower_bound(m.begin(), m.end(), c) - m.begin());
        if (k == m.size()) throw DecodeError{"op outside every change"};
      }
      h = k;
      const std::uint32_t row = d.by_actor[op.id_actor][k];
      op.change = row;
      ++per_change[row + 1];
    }
  }
  for (std::size_t i = 1; i < per_change.size(); ++i) per_change[i] += per_change[i - 1];
  d.order.assign(d.ops.size(), 0);
  BigVec<std::uint32_t> fill(per_change.begin(), per_change.end() - 1);
  for (std::uint32_t i = 0; i < d.ops.size(); ++i) d.order[fill[d.ops[i].change]++] = i;
}

}  // namespace

void Document::Impl::load_document_chunk(const RawChunk& chunk) {
  check_checksum(chunk);
  Reader r(chunk.body);
  DocRows d;
  read_fields(r, d);
  read_change_rows(d);
  read_op_rows(d);
  rebuild_deletes(d);
  assign_ops_to_changes(d);
  replay(d);
  std::vector<ChangeHash> got;
  for (std::uint32_t hi : heads) got.push_back(changes[hi].hash);
  std::sort(d.heads.begin(), d.heads.end());
  if (got != d.heads) throw DecodeError{"mismatching heads"};
}

// Rebuilds, hashes and applies every change in row order.
void Document::Impl::replay(DocRows& d) {
  const auto& rows = d.rows;
  const auto& dops = d.ops;
  const auto& dactors = d.actors;
  auto& order = d.order;
  actors.clear();
  actor_index.clear();
  actor_changes.clear();
  rank.clear();
  by_bytes.clear();
  std::vector<std::uint32_t> amap;
  add_actors(dactors, &amap);
  // Size the tables up front: growing them costs a copy and fresh pages.
  ops.reserve(dops.size());
  ids.reserve(dops.size());
  values.reserve(d.oc.get(col::kVal).size());
  preds.reserve(d.n_succ);
  succs.reserve(d.n_succ);
  for (std::size_t a = 0; a < dactors.size(); ++a) actor_changes[amap[a]].reserve(d.by_actor[a].size());
  {
    std::size_t inserts = 0;
    for (std::size_t i = 0; i < d.stored; ++i) inserts += dops[i].insert ? 1 : 0;
    elem_hint = inserts;
  }
  changes.reserve(rows.size());
  // The hash index is built once at the end: nothing below looks hashes up.
  defer_hash_index = true;
  deps.reserve(d.dep_rows.size());
  ChangeData cd;
  struct WipeOnExit {
    ChangeData& cd;
    ~WipeOnExit() {
      for (OpData& op : cd.ops) wipe(op.value);
    }
  } wipe_scratch{cd};
  std::vector<std::uint32_t> tmp;
  for (std::uint32_t ri = 0; ri < rows.size(); ++ri) {
    const ChangeRow& row = rows[ri];
    std::uint32_t b = d.per_change[ri], e = d.per_change[ri + 1];
    std::sort(order.begin() + b, order.begin() + e,
              [&](std::uint32_t x, std::uint32_t y) { return dops[x].id_ctr < dops[y].id_ctr; });
    std::uint64_t start = (e > b) ? std::uint64_t{dops[order[b]].id_ctr} : std::uint64_t{row.max_op} + 1;
    for (std::uint32_t k = b; k < e; ++k)
      if (dops[order[k]].id_ctr != start + (k - b)) throw DecodeError{"op counters of a change not consecutive"};
    if (e > b && start + (e - b) - 1 != row.max_op) throw DecodeError{"maxOp does not match the ops"};
    if (start > 0xffffffffULL) throw DecodeError{"counter too large"};
    cd.author = row.actor;
    cd.seq = row.seq;
    cd.start_op = start;
    cd.time = row.time;
    if (row.has_msg)
      cd.message = std::string(row.msg, row.msg_len);
    else
      cd.message.reset();
    // Deps by hash, with their change indexes alongside (no lookups later).
    tmp.assign(d.dep_rows.begin() + row.deps_off, d.dep_rows.begin() + row.deps_off + row.deps_cnt);
    if (tmp.size() > 1)
      std::sort(tmp.begin(), tmp.end(),
                [&](std::uint32_t x, std::uint32_t y) { return changes[x].hash < changes[y].hash; });
    cd.deps.clear();
    for (std::uint32_t dr : tmp) cd.deps.push_back(changes[dr].hash);
    if (std::adjacent_find(cd.deps.begin(), cd.deps.end()) != cd.deps.end())
      throw DecodeError{"duplicate dependency"};
    cd.extra.assign(row.extra, row.extra_len);
    cd.extra_type = row.extra_type;
    if (cd.ops.size() < e - b) cd.ops.resize(e - b);
    cd.op_count = e - b;
    for (std::uint32_t k = b; k < e; ++k) {
      const DocOp& s = dops[order[k]];
      OpData& o = cd.ops[k - b];
      o.obj_counter = s.obj_ctr;
      o.obj_actor = s.obj_actor;
      o.key_is_string = s.key_is_string;
      o.key_str.assign(s.key_str);
      o.key_counter = s.key_ctr;
      o.key_actor = s.key_actor;
      o.insert = s.insert;
      o.action = s.action;
      o.value_type = s.vtype;
      o.value.assign(s.value);
      o.pred.clear();
      std::uint32_t self = order[k];
      for (std::uint32_t p = d.pred_cnt[self]; p < d.pred_cnt[self + 1]; ++p) {
        const DocOp& po = dops[d.pred_list[p]];
        o.pred.push_back({po.id_ctr, po.id_actor});
      }
    }
    // A change chunk with an empty message cannot tell null from "": both
    // hash the same, and the document keeps which one it had.
    std::size_t size = 0;
    ChangeHash h = hash_change(cd, dactors, size);
    // A change already loaded has the same author and seq (its bytes hold
    // both), so looking there finds it without the hash index.
    const auto& mine = actor_changes[amap[row.actor]];
    if (cd.seq <= mine.size() && changes[mine[cd.seq - 1]].hash == h)
      throw DecodeError{"duplicate change"};
    apply_change_data(cd, amap, h, size, tmp.data());
  }
  defer_hash_index = false;
  by_hash.rebuild();
}

}  // namespace automerge
