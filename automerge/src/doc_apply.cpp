// Applying changes: validating a decoded change against the document and
// recording it, exporting a stored change again, and the queue of changes
// held back until their dependencies arrive.
#include <sodium.h>

#include <algorithm>
#include <exception>

#include "doc_impl.hpp"

namespace automerge {

using namespace detail;

namespace {

ActorId random_actor() {
  ActorId a(16);
  randombytes_buf(a.data(), a.size());
  return a;
}

}  // namespace

void detail::check_op_alone(std::uint64_t action, std::uint8_t value_type, bool has_pred, bool insert,
                            bool key_is_string, std::uint64_t key_counter) {
  switch (action) {
    case kMakeMap:
    case kSet:
    case kDel:
    case kMakeText:
    case kMakeTable:
      break;
    case kMakeList:
      throw UnsupportedError{"lists"};
    case kInc:
      throw UnsupportedError{"counter increments"};
    case kMark:
      throw UnsupportedError{"marks"};
    default:
      throw UnsupportedError{"unknown action"};
  }
  if (action != kSet && value_type != kNull) throw DecodeError{"value on a value-less op"};
  if (action == kDel && !has_pred) throw DecodeError{"delete without pred"};
  if (insert && key_is_string) throw DecodeError{"insert with a string key"};
  if (!insert && !key_is_string && key_counter == 0) throw DecodeError{"HEAD as a target"};
}

void detail::decode_change_into(const RawChunk& rc, std::vector<QueuedPtr>& out,
                                std::size_t& op_budget) {
  auto q = std::make_unique<Queued>();
  // Kept as a plain chunk (a deflated one inflated): the ops are read
  // from it when the change applies.
  q->hash = decode_change_chunk(rc, q->data, q->actors, nullptr, op_budget, &q->raw, true);
  op_budget -= q->data.op_count;
  out.push_back(std::move(q));
}

Document::Impl::Impl() {
  objects.emplace_back();  // the root map
  strings.emplace_back();  // index 0: the empty message
  self = random_actor();
}

// The values, keys and messages are note content.
Document::Impl::~Impl() {
  wipe(values);
  for (std::string& s : strings) wipe(s);
  for (std::string& k : keys) wipe(k);
}

std::uint32_t Document::Impl::actor_idx(const Bytes& a) {
  auto it = actor_index.find(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
  if (it != actor_index.end()) return it->second;
  add_actors(std::span<const Bytes>(&a, 1));
  return static_cast<std::uint32_t>(actors.size() - 1);
}

void Document::Impl::add_actors(std::span<const Bytes> list, std::vector<std::uint32_t>* amap) {
  if (amap) amap->clear();
  const std::size_t before = actors.size();
  for (const Bytes& a : list) {
    std::string k(a.begin(), a.end());
    auto [it, added] = actor_index.emplace(std::move(k), static_cast<std::uint32_t>(actors.size()));
    if (added) {
      actors.push_back(a);
      actor_changes.emplace_back();
    }
    if (amap) amap->push_back(it->second);
  }
  if (actors.size() == before) return;
  rank.resize(actors.size());
  if (actors.size() == before + 1) {
    // One newcomer: slot it into the order, shifting the ranks after it.
    const auto idx = static_cast<std::uint32_t>(before);
    auto at = std::lower_bound(by_bytes.begin(), by_bytes.end(), idx,
                               [&](std::uint32_t x, std::uint32_t y) { return actors[x] < actors[y]; });
    const auto r = static_cast<std::uint32_t>(at - by_bytes.begin());
    for (std::uint32_t& k : rank)
      if (k >= r) ++k;
    rank[idx] = r;
    by_bytes.insert(at, idx);
    return;
  }
  // Many at once (a loaded document names them all): sorted once.
  by_bytes.resize(actors.size());
  for (std::uint32_t i = 0; i < by_bytes.size(); ++i) by_bytes[i] = i;
  std::sort(by_bytes.begin(), by_bytes.end(),
            [&](std::uint32_t x, std::uint32_t y) { return actors[x] < actors[y]; });
  for (std::uint32_t i = 0; i < by_bytes.size(); ++i) rank[by_bytes[i]] = i;
}

std::size_t Document::Impl::op_budget() const {
  std::size_t held = ops.size();
  for (const QueuedPtr& q : queue) held += q->data.op_count;
  return held >= op_limit ? 0 : op_limit - held;
}

std::uint32_t Document::Impl::key_idx(std::string_view k) {
  auto it = key_index.find(k);
  if (it != key_index.end()) return it->second;
  auto idx = static_cast<std::uint32_t>(keys.size());
  keys.emplace_back(k);
  key_index.emplace(std::string(k), idx);
  return idx;
}

// ---------------------------------------------------------------- applying a change

void Document::Impl::apply_change_data(const ChangeData& c, OpSource src,
                                       std::span<const std::uint32_t> amap, const ChangeHash& hash,
                                       std::size_t size, const std::uint32_t* dep_changes) {
  const std::uint32_t author = amap[c.author];
  const auto& mine = actor_changes[author];
  if (c.seq <= mine.size()) throw DuplicateSeqError{};
  if (c.seq != mine.size() + 1) throw DecodeError{"sequence number gap"};
  if (c.op_count > 0 && c.start_op + c.op_count - 1 > 0xffffffffULL)
    throw DecodeError{"counter too large"};
  // A document stores each time as the difference from the previous
  // change's; one that does not fit would be written and then refused.
  std::int64_t step;
  if (!changes.empty() && __builtin_sub_overflow(c.time, changes.back().time, &step))
    throw DecodeError{"time too far from the previous change's"};
  if (ops.size() + c.op_count > op_limit) throw TooLargeError{{"too many ops"}};
  if (changes.size() >= kMaxDocRows) throw TooLargeError{{"too many changes"}};
  // Scratch reused across calls (this runs once per change on load), a
  // few bytes an op: the ops themselves are read from `src`, twice.
  thread_local std::vector<std::uint32_t> dep_idx, op_obj;
  thread_local std::vector<std::uint8_t> op_kind;  // action, and kInsertBit
  thread_local std::vector<char> new_text;          // per object made in this change
  thread_local std::vector<std::uint32_t> made_at;  // the op that made it
  thread_local std::vector<RawId> pred;
  constexpr std::uint8_t kInsertBit = 0x80;
  struct Release {  // a large change's scratch is not kept for the next
    ~Release() {
      if (op_obj.capacity() > (std::size_t{1} << 16)) {
        std::vector<std::uint32_t>().swap(op_obj);
        std::vector<std::uint8_t>().swap(op_kind);
      }
      shed_if_large(dep_idx);
      shed_if_large(new_text);
      shed_if_large(made_at);
      shed_if_large(pred);
    }
  } release;
  dep_idx.clear();
  if (dep_changes) dep_idx.assign(dep_changes, dep_changes + c.deps.size());
  for (const ChangeHash& d : dep_changes ? std::span<const ChangeHash>() : std::span<const ChangeHash>(c.deps)) {
    std::uint32_t it = by_hash.find(d);
    if (it == kNone) throw DecodeError{"missing dependency"};
    dep_idx.push_back(it);
  }

  // Pass 1: resolve and validate without touching the state.
  const auto base = static_cast<std::uint32_t>(ops.size());
  const auto obj_base = static_cast<std::uint32_t>(objects.size());
  op_obj.resize(c.op_count);  // object op k targets
  op_kind.resize(c.op_count);
  new_text.clear();
  made_at.clear();

  auto resolve = [&](std::uint32_t actor, std::uint64_t counter, std::size_t k) -> std::uint32_t {
    if (actor == author && counter >= c.start_op && counter < c.start_op + k)
      return base + static_cast<std::uint32_t>(counter - c.start_op);
    return ids.find(actor, counter);  // kNone when unknown
  };
  auto action_of = [&](std::uint32_t op) -> std::uint8_t {
    return op >= base ? op_kind[op - base] & ~kInsertBit : ops[op].action;
  };
  auto is_insert = [&](std::uint32_t op) -> bool {
    return op >= base ? (op_kind[op - base] & kInsertBit) != 0 : ops[op].insert;
  };
  auto obj_of = [&](std::uint32_t op) -> std::uint32_t {
    return op >= base ? op_obj[op - base] : ops[op].obj;
  };
  auto is_text_obj = [&](std::uint32_t o) -> bool {
    return o >= obj_base ? new_text[o - obj_base] != 0 : objects[o].text;
  };
  auto is_maker = [](std::uint64_t a) { return a == kMakeMap || a == kMakeText || a == kMakeTable; };

  SmallChange::Op d;
  // Typed text and runs of puts repeat the key: looked up once a run.
  std::string_view last_key;
  std::uint32_t last_key_idx = kNone;
  auto map_key = [&](std::string_view k) {
    if (last_key_idx == kNone || k != last_key) {
      last_key_idx = key_idx(k);
      last_key = k;
    }
    return last_key_idx;
  };
  std::size_t pred_total = 0;
  for (std::size_t k = 0; k < c.op_count; ++k) {
    src.op_at(src.context, k, d, pred);
    check_op_alone(d.action, d.value_type, !pred.empty(), d.insert, d.key_is_string, d.key_counter);
    const std::uint64_t counter = c.start_op + k;
    if (ids.find(author, counter) != kNone) throw DecodeError{"op id already used"};
    std::uint32_t obj = 0;
    if (d.obj_counter != 0) {
      std::uint32_t mk = resolve(amap[d.obj_actor], d.obj_counter, k);
      if (mk == kNone) throw DecodeError{"unknown object"};
      if (!is_maker(action_of(mk))) throw DecodeError{"not an object"};
      obj = mk >= base ? obj_base + static_cast<std::uint32_t>(
                                        std::lower_bound(made_at.begin(), made_at.end(), mk - base) -
                                        made_at.begin())
                       : ops[mk].aux;
    }
    op_obj[k] = obj;
    op_kind[k] = static_cast<std::uint8_t>(d.action | (d.insert ? kInsertBit : 0));
    if (!is_text_obj(obj)) {
      if (d.insert) throw DecodeError{"insert into a map"};
      if (!d.key_is_string) throw DecodeError{"map key is not a string"};
      map_key(d.key_str);
    } else {
      if (d.key_is_string) throw DecodeError{"text key is a string"};
      if (d.key_counter == 0) {
        if (!d.insert) throw DecodeError{"HEAD as a target"};
      } else {
        std::uint32_t el = resolve(amap[d.key_actor], d.key_counter, k);
        if (el == kNone || !is_insert(el) || obj_of(el) != obj) throw DecodeError{"unknown element"};
      }
      if (d.insert) {
        if (d.action != kSet) throw UnsupportedError{"objects inside text"};
        if (d.value_type != kString) throw UnsupportedError{"non-string text element"};
      } else if (d.action != kDel) {
        throw UnsupportedError{"overwriting text elements"};
      }
    }
    if (is_maker(d.action)) {
      made_at.push_back(static_cast<std::uint32_t>(k));
      new_text.push_back(d.action == kMakeText ? 1 : 0);
    }
    for (const RawId& p : pred)
      if (resolve(amap[p.actor], p.counter, k) == kNone) throw DecodeError{"unknown pred"};
    pred_total += pred.size();
  }

  // Pass 2: apply, reading the ops again and resolving them as above. The
  // tables grow once for a large change, not by doubling through it (each
  // step holds old and new).
  const auto ci = static_cast<std::uint32_t>(changes.size());
  auto room = [](auto& table, std::size_t more) {
    if (table.size() + more > table.capacity()) table.reserve(std::max(table.size() + more, 2 * table.capacity()));
  };
  room(ops, c.op_count);
  room(preds, pred_total);
  room(succs, pred_total);
  if (c.op_count >= 4096 && !defer_ids) ids.reserve(ops.size() + c.op_count);
  thread_local std::vector<std::uint32_t> pred_idx;
  struct ShedPredIdx {
    ~ShedPredIdx() { shed_if_large(pred_idx); }
  } shed_pred_idx;
  for (std::size_t k = 0; k < c.op_count; ++k) {
    src.op_at(src.context, k, d, pred);
    pred_idx.clear();
    for (const RawId& p : pred) pred_idx.push_back(resolve(amap[p.actor], p.counter, k));
    OpIn in;
    in.counter = static_cast<std::uint32_t>(c.start_op + k);
    in.actor = author;
    in.obj = op_obj[k];
    if (!objects[in.obj].text)
      in.key = map_key(d.key_str);
    else
      in.key = d.key_counter == 0 ? kNone : resolve(amap[d.key_actor], d.key_counter, k);
    in.action = static_cast<std::uint8_t>(d.action);
    in.insert = d.insert ? 1 : 0;
    in.vtype = d.value_type;
    in.value = d.value;
    in.pred = pred_idx;
    add_op(in, ci);
  }
  record_change(c, author, base, dep_idx, hash, size);
}

std::uint32_t Document::Impl::record_change(const ChangeData& c, std::uint32_t author,
                                            std::uint32_t op_begin,
                                            std::span<const std::uint32_t> dep_idx,
                                            const ChangeHash& hash, std::size_t size) {
  const auto ci = static_cast<std::uint32_t>(changes.size());
  Change ch{};
  ch.hash = hash;
  ch.time = c.time;
  ch.actor = author;
  ch.seq = static_cast<std::uint32_t>(c.seq);
  ch.start_op = static_cast<std::uint32_t>(c.start_op);
  ch.op_begin = op_begin;
  ch.op_count = static_cast<std::uint32_t>(c.op_count);
  ch.deps_off = static_cast<std::uint32_t>(deps.size());
  ch.deps_cnt = static_cast<std::uint32_t>(dep_idx.size());
  deps.insert(deps.end(), dep_idx.begin(), dep_idx.end());
  ch.size = static_cast<std::uint32_t>(size);
  if (c.message && c.message->empty()) {
    ch.message = 0;  // the shared "" (some files give every change one)
  } else if (c.message) {
    ch.message = static_cast<std::uint32_t>(strings.size());
    strings.push_back(*c.message);
  } else {
    ch.message = kNone;
  }
  if (!c.extra.empty()) {
    ch.extra = static_cast<std::uint32_t>(strings.size());
    strings.push_back(c.extra);
  } else {
    ch.extra = kNone;
  }
  ch.extra_type = c.extra_type;
  changes.push_back(ch);
  by_hash.emplace(hash, ci);
  actor_changes[author].push_back(ci);
  if (c.op_count > 0) max_op = std::max<std::uint64_t>(max_op, c.start_op + c.op_count - 1);
  committed_ops = ops.size();
  // Heads: drop the deps, add this change, keep hash order.
  std::erase_if(heads, [&](std::uint32_t h) {
    return std::find(dep_idx.begin(), dep_idx.end(), h) != dep_idx.end();
  });
  auto at = std::lower_bound(heads.begin(), heads.end(), ci, [&](std::uint32_t x, std::uint32_t y) {
    return changes[x].hash < changes[y].hash;
  });
  heads.insert(at, ci);
  return ci;
}

// ---------------------------------------------------------------- exporting a change

void Document::Impl::export_change(std::uint32_t ci, ChangeData& d) const {
  const Change& ch = changes[ci];
  d.author = ch.actor;
  d.seq = ch.seq;
  d.start_op = ch.start_op;
  d.time = ch.time;
  d.message.reset();
  if (ch.message != kNone) d.message = strings[ch.message];
  d.deps.clear();
  for (std::uint32_t i = 0; i < ch.deps_cnt; ++i) d.deps.push_back(changes[deps[ch.deps_off + i]].hash);
  std::sort(d.deps.begin(), d.deps.end());
  d.extra.clear();
  if (ch.extra != kNone) d.extra = strings[ch.extra];
  d.extra_type = ch.extra_type;
  d.op_count = ch.op_count;
}

Bytes Document::Impl::encode_change_at(std::uint32_t ci) const {
  // Straight from the op table: a copy of every op of a large change
  // would cost several times the document's own memory for it.
  const Change& ch = changes[ci];
  std::vector<ChangeHash> dep_hashes;
  for (std::uint32_t i = 0; i < ch.deps_cnt; ++i) dep_hashes.push_back(changes[deps[ch.deps_off + i]].hash);
  std::sort(dep_hashes.begin(), dep_hashes.end());
  const TableOps table{this, ch.op_begin};
  RowChange c;
  c.author = ch.actor;
  c.seq = ch.seq;
  c.start_op = ch.start_op;
  c.time = ch.time;
  c.message = ch.message != kNone ? &strings[ch.message] : nullptr;
  c.deps = dep_hashes;
  if (ch.extra != kNone) c.extra = strings[ch.extra];
  c.op_count = ch.op_count;
  c.op_at = &table_op_at;
  c.context = &table;
  BodyBuffer body;
  append_row_change_body(c, actors, body);
  Bytes out;
  write_chunk(out, kChunkChange, ByteView(body.data(), body.size()));
  return out;
}

// ---------------------------------------------------------------- queue and apply

void Document::Impl::enqueue_and_apply(std::vector<QueuedPtr>&& incoming) {
  // Queue positions by hash, for skipping duplicates and finding waiters.
  std::unordered_map<ChangeHash, std::size_t, HashHasher> pos;
  pos.reserve(queue.size() + incoming.size());
  for (std::size_t i = 0; i < queue.size(); ++i) pos.emplace(queue[i]->hash, i);
  queue.reserve(queue.size() + incoming.size());
  for (QueuedPtr& q : incoming) {
    if (by_hash.count(q->hash) || pos.count(q->hash)) continue;
    // An (actor, seq) already taken by a different change is an error.
    const Bytes& author = q->actors[0];
    auto ait = actor_index.find(std::string_view(reinterpret_cast<const char*>(author.data()), author.size()));
    if (ait != actor_index.end() && q->data.seq <= actor_changes[ait->second].size())
      throw DuplicateSeqError{};
    q->fresh = true;
    pos.emplace(q->hash, queue.size());
    queue.push_back(std::move(q));
  }
  // Every actor the queue names joins the table in one step (ranking it
  // once), not one change at a time.
  {
    std::vector<Bytes> named;
    for (const QueuedPtr& q : queue)
      for (const Bytes& a : q->actors)
        if (!actor_index.contains(std::string_view(reinterpret_cast<const char*>(a.data()), a.size())))
          named.push_back(a);
    add_actors(named);
  }
  // Kahn's algorithm over the queue, in queue order: edges from a queued
  // dependency to the queued changes waiting on it.
  const std::size_t n = queue.size();
  std::vector<std::uint32_t> missing(n, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (dep, waiter)
  std::vector<std::uint32_t> ready;
  for (std::size_t i = 0; i < n; ++i) {
    for (const ChangeHash& d : queue[i]->data.deps) {
      if (by_hash.count(d)) continue;
      ++missing[i];
      auto it = pos.find(d);
      if (it != pos.end())
        edges.emplace_back(static_cast<std::uint32_t>(it->second), static_cast<std::uint32_t>(i));
    }
    if (missing[i] == 0) ready.push_back(static_cast<std::uint32_t>(i));
  }
  // Waiters of each entry in queue order (stable sort keeps it).
  std::stable_sort(edges.begin(), edges.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> first(n + 1, 0);
  for (const auto& e : edges) ++first[e.first + 1];
  for (std::size_t i = 1; i <= n; ++i) first[i] += first[i - 1];

  std::vector<char> done(n, 0);
  std::vector<std::uint32_t> amap;
  std::exception_ptr failure;  // the first failing change received by this call
  for (std::size_t head = 0; head < ready.size(); ++head) {
    std::uint32_t i = ready[head];
    Queued& q = *queue[i];
    done[i] = 1;
    amap.clear();
    for (const Bytes& a : q.actors) amap.push_back(actor_idx(a));
    try {
      const ColumnOps ops(q.data, change_body(q.raw, q.data), q.actors.size());
      apply_change_data(q.data, ops.source(), amap, q.hash, q.raw.size());
    } catch (...) {
      // Nothing of it was applied. A change that arrived in an earlier call
      // and only now fails is dropped without failing this call; those
      // waiting on either stay queued.
      if (q.fresh && !failure) failure = std::current_exception();
      continue;
    }
    for (std::uint32_t k = first[i]; k < first[i + 1]; ++k) {
      std::uint32_t w = edges[k].second;
      if (--missing[w] == 0) ready.push_back(w);
    }
  }
  std::vector<QueuedPtr> rest;
  for (std::size_t j = 0; j < n; ++j)
    if (!done[j]) {
      queue[j]->fresh = false;
      rest.push_back(std::move(queue[j]));
    }
  queue = std::move(rest);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace automerge
