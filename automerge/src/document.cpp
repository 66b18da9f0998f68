// Document state: applying changes, the text sequence (RGA), local editing
// and commits, reading text now and at given heads, merge.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "doc_impl.hpp"
#include "kelo/hex.hpp"

namespace automerge {

using namespace detail;

namespace {

constexpr std::size_t kBlockMax = 1024;

Error malformed(const char* what) { return Error{ErrorKind::Malformed, what}; }

// Widths of a UTF-8 string (already validated) in the three units.
void widths(std::string_view s, std::uint32_t& w8, std::uint32_t& w16, std::uint32_t& wcp) {
  w8 = static_cast<std::uint32_t>(s.size());
  w16 = 0;
  wcp = 0;
  for (unsigned char ch : s) {
    if ((ch & 0xc0) != 0x80) {
      ++wcp;
      w16 += (ch >= 0xf0) ? 2 : 1;
    }
  }
}

std::uint64_t block_width(const Block& b, TextUnit u) {
  switch (u) {
    case TextUnit::Utf16: return b.u16;
    case TextUnit::CodePoint: return b.cp;
    case TextUnit::Utf8: return b.u8;
  }
  return 0;
}
std::uint32_t elem_width(const Elem& e, TextUnit u) {
  switch (u) {
    case TextUnit::Utf16: return e.w16;
    case TextUnit::CodePoint: return e.wcp;
    case TextUnit::Utf8: return e.w8;
  }
  return 0;
}

ActorId random_actor() {
  ActorId a(16);
  randombytes_buf(a.data(), a.size());
  return a;
}

}  // namespace

// ---------------------------------------------------------------- IdMap

namespace detail {

void IdMap::reserve(std::size_t n) {
  std::size_t cap = 16;
  while (cap < n + n / 2) cap <<= 1;
  if (cap <= keys_.size()) return;
  BigVec<std::uint64_t> ok = std::move(keys_);
  BigVec<std::uint32_t> ov = std::move(vals_);
  keys_.assign(cap, ~std::uint64_t{0});
  vals_.assign(cap, 0);
  size_ = 0;
  for (std::size_t i = 0; i < ok.size(); ++i)
    if (ok[i] != ~std::uint64_t{0})
      insert(static_cast<std::uint32_t>(ok[i] >> 32), static_cast<std::uint32_t>(ok[i]), ov[i]);
}

void IdMap::grow() { reserve(keys_.empty() ? 16 : keys_.size() * 2); }

void HashIndex::reserve(std::size_t n) {
  std::size_t cap = 16;
  while (cap < n + n / 2) cap <<= 1;
  if (cap <= slots_.size()) return;
  slots_.assign(cap, kEmpty);
  size_ = 0;
  for (std::uint32_t i = 0; i < changes_->size(); ++i) place((*changes_)[i].hash, i);
}

void HashIndex::rebuild() {
  slots_.clear();
  size_ = 0;
  reserve(changes_->size());
}

std::uint32_t HashIndex::find(const ChangeHash& h) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = tag_of(h);
  for (std::size_t i = slot_of(h) & mask;; i = (i + 1) & mask) {
    const std::uint64_t v = slots_[i];
    if (v == kEmpty) return kNone;
    if ((v & 0xffffffff00000000ULL) == tag) {
      const auto idx = static_cast<std::uint32_t>(v);
      if ((*changes_)[idx].hash == h) return idx;
    }
  }
}

void HashIndex::place(const ChangeHash& h, std::uint32_t idx) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t j = slot_of(h) & mask;
  while (slots_[j] != kEmpty) j = (j + 1) & mask;
  slots_[j] = tag_of(h) | idx;
  ++size_;
}

void HashIndex::emplace(const ChangeHash& h, std::uint32_t idx) {
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    // Rebuilds from the change list, which already holds idx's hash when
    // called after push_back.
    std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(cap, kEmpty);
    size_ = 0;
    for (std::uint32_t i = 0; i < changes_->size() && i != idx; ++i) place((*changes_)[i].hash, i);
  }
  place(h, idx);
}

std::uint32_t IdMap::find(std::uint32_t actor, std::uint64_t counter) const {
  if (keys_.empty() || counter > 0xffffffffULL) return kNone;
  std::uint64_t k = key(actor, counter);
  std::size_t mask = keys_.size() - 1;
  std::size_t i = slot_of(k) & mask;
  while (true) {
    if (keys_[i] == k) return vals_[i];
    if (keys_[i] == ~std::uint64_t{0}) return kNone;
    i = (i + 1) & mask;
  }
}

void IdMap::insert(std::uint32_t actor, std::uint32_t counter, std::uint32_t op) {
  if ((size_ + 1) * 4 > keys_.size() * 3) grow();
  std::uint64_t k = key(actor, counter);
  std::size_t mask = keys_.size() - 1;
  std::size_t i = slot_of(k) & mask;
  while (keys_[i] != ~std::uint64_t{0}) {
    if (keys_[i] == k) {
      vals_[i] = op;
      return;
    }
    i = (i + 1) & mask;
  }
  keys_[i] = k;
  vals_[i] = op;
  ++size_;
}

}  // namespace detail

// ---------------------------------------------------------------- Impl basics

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
  std::string k(a.begin(), a.end());
  auto it = actor_index.find(k);
  if (it != actor_index.end()) return it->second;
  auto idx = static_cast<std::uint32_t>(actors.size());
  actors.push_back(a);
  actor_index.emplace(std::move(k), idx);
  actor_changes.emplace_back();
  std::vector<std::uint32_t> order(actors.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t x, std::uint32_t y) { return actors[x] < actors[y]; });
  rank.assign(actors.size(), 0);
  for (std::uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  return idx;
}

std::uint32_t Document::Impl::key_idx(std::string_view k) {
  auto it = key_index.find(std::string(k));
  if (it != key_index.end()) return it->second;
  auto idx = static_cast<std::uint32_t>(keys.size());
  keys.emplace_back(k);
  key_index.emplace(std::string(k), idx);
  return idx;
}

void Document::Impl::set_invisible(std::uint32_t op_idx) {
  const Op& op = ops[op_idx];
  Object& obj = objects[op.obj];
  Elem& e = obj.elems[op.aux];
  if (!e.visible) return;
  e.visible = false;
  Block& b = obj.blocks[e.block];
  b.vis -= 1;
  b.u8 -= e.w8;
  b.u16 -= e.w16;
  b.cp -= e.wcp;
}

std::uint32_t Document::Impl::add_op(const OpIn& in, std::uint32_t change) {
  auto idx = static_cast<std::uint32_t>(ops.size());
  Op op{};
  op.counter = in.counter;
  op.actor = in.actor;
  op.obj = in.obj;
  op.key = in.key;
  op.val_off = static_cast<std::uint32_t>(values.size());
  op.val_len = static_cast<std::uint32_t>(in.value.size());
  values.append(in.value);
  op.pred_off = static_cast<std::uint32_t>(preds.size());
  op.pred_cnt = static_cast<std::uint32_t>(in.pred.size());
  preds.insert(preds.end(), in.pred.begin(), in.pred.end());
  op.change = change;
  op.succ = kNone;
  op.aux = kNone;
  op.action = in.action;
  op.insert = in.insert;
  op.vtype = in.vtype;
  ops.push_back(op);
  ids.insert(in.actor, in.counter, idx);

  for (std::uint32_t p : in.pred) {
    succs.push_back({idx, ops[p].succ});
    ops[p].succ = static_cast<std::uint32_t>(succs.size() - 1);
    if (ops[p].insert && objects[ops[p].obj].text) set_invisible(p);
  }
  if (in.action == kMakeMap || in.action == kMakeText || in.action == kMakeTable) {
    Object o;
    o.op = idx;
    o.text = in.action == kMakeText;
    if (o.text) {
      o.blocks.emplace_back();
      o.elems.reserve(elem_hint);
      elem_hint = 0;
    }
    ops[idx].aux = static_cast<std::uint32_t>(objects.size());
    objects.push_back(std::move(o));
  }
  Object& obj = objects[in.obj];
  if (!obj.text) {
    if (in.action != kDel) obj.keys[in.key].push_back(idx);
  } else if (in.insert) {
    integrate(obj, idx);
  }
  return idx;
}

void Document::Impl::integrate(Object& obj, std::uint32_t op_idx) {
  Op& op = ops[op_idx];
  Elem e{};
  e.op = op_idx;
  e.visible = true;
  widths(std::string_view(values).substr(op.val_off, op.val_len), e.w8, e.w16, e.wcp);
  auto ei = static_cast<std::uint32_t>(obj.elems.size());
  op.aux = ei;

  std::uint32_t b;
  std::size_t pos;
  if (op.key == kNone) {
    b = obj.first_block;
    pos = 0;
  } else {
    const Elem& ref = obj.elems[ops[op.key].aux];
    b = ref.block;
    const auto& v = obj.blocks[b].elems;
    std::uint32_t re = ops[op.key].aux;
    if (re == obj.last_elem && b == obj.last_block && obj.last_pos < v.size() &&
        v[obj.last_pos] == re) {
      pos = obj.last_pos + 1;
    } else {
      std::size_t i = 0;  // one past the reference once found
      if (b == obj.last_block && !v.empty()) {
        // Edits cluster (typing after a backspace): look near the last insert first.
        const std::size_t c = std::min<std::size_t>(obj.last_pos, v.size() - 1);
        for (std::size_t d = 0; d <= 32 && i == 0; ++d) {
          if (d <= c && v[c - d] == re) i = c - d + 1;
          else if (c + d < v.size() && v[c + d] == re) i = c + d + 1;
        }
      }
      if (i == 0) {
        i = v.size();
        while (i > 0 && v[i - 1] != re) --i;
      }
      pos = i;  // just after the reference
    }
  }
  // Skip elements with a larger id (concurrent inserts at this spot and their
  // descendants); stop at the first smaller one.
  while (true) {
    auto& v = obj.blocks[b].elems;
    if (pos == v.size()) {
      if (obj.blocks[b].next == kNone) break;
      b = obj.blocks[b].next;
      pos = 0;
      continue;
    }
    if (lamport_less(obj.elems[v[pos]].op, op_idx)) break;
    ++pos;
  }
  e.block = b;
  obj.elems.push_back(e);
  Block& blk = obj.blocks[b];
  blk.elems.insert(blk.elems.begin() + static_cast<std::ptrdiff_t>(pos), ei);
  blk.vis += 1;
  blk.u8 += e.w8;
  blk.u16 += e.w16;
  blk.cp += e.wcp;
  obj.last_elem = ei;
  obj.last_block = b;
  obj.last_pos = static_cast<std::uint32_t>(pos);
  if (blk.elems.size() > kBlockMax) {
    Block nb;
    std::size_t half = blk.elems.size() / 2;
    nb.elems.assign(blk.elems.begin() + static_cast<std::ptrdiff_t>(half), blk.elems.end());
    blk.elems.resize(half);
    auto nbi = static_cast<std::uint32_t>(obj.blocks.size());
    for (std::uint32_t x : nb.elems) {
      Elem& ex = obj.elems[x];
      ex.block = nbi;
      if (ex.visible) {
        nb.vis += 1;
        nb.u8 += ex.w8;
        nb.u16 += ex.w16;
        nb.cp += ex.wcp;
      }
    }
    Block& old = obj.blocks[b];
    old.vis -= nb.vis;
    old.u8 -= nb.u8;
    old.u16 -= nb.u16;
    old.cp -= nb.cp;
    nb.next = old.next;
    old.next = nbi;
    if (pos >= half) {
      obj.last_block = nbi;
      obj.last_pos = static_cast<std::uint32_t>(pos - half);
    }
    obj.blocks.push_back(std::move(nb));
  }
}

// ---------------------------------------------------------------- applying a change

void Document::Impl::apply_change_data(const ChangeData& c, std::span<const std::uint32_t> amap,
                                       const ChangeHash& hash, std::size_t size,
                                       const std::uint32_t* dep_changes) {
  const std::uint32_t author = amap[c.author];
  const auto& mine = actor_changes[author];
  if (c.seq <= mine.size()) throw DuplicateSeqError{};
  if (c.seq != mine.size() + 1) throw DecodeError{"sequence number gap"};
  if (c.op_count > 0 && c.start_op + c.op_count - 1 > 0xffffffffULL)
    throw DecodeError{"counter too large"};
  // Scratch reused across calls (this runs once per change on load).
  thread_local std::vector<std::uint32_t> dep_idx, new_obj, op_obj, pred_buf, pred_off;
  thread_local std::vector<OpIn> in;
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
  new_obj.assign(c.op_count, kNone);  // object made by op k
  op_obj.assign(c.op_count, 0);       // object op k targets
  in.assign(c.op_count, OpIn{});
  pred_buf.clear();
  pred_off.assign(c.op_count, 0);
  std::uint32_t made = 0;

  auto resolve = [&](std::uint32_t actor, std::uint64_t counter, std::size_t k) -> std::uint32_t {
    if (actor == author && counter >= c.start_op && counter < c.start_op + k)
      return base + static_cast<std::uint32_t>(counter - c.start_op);
    std::uint32_t i = ids.find(actor, counter);
    return i;  // kNone when unknown
  };
  auto action_of = [&](std::uint32_t op) -> std::uint64_t {
    return op >= base ? c.ops[op - base].action : ops[op].action;
  };
  auto is_insert = [&](std::uint32_t op) -> bool {
    return op >= base ? c.ops[op - base].insert : ops[op].insert;
  };
  auto obj_of = [&](std::uint32_t op) -> std::uint32_t {
    return op >= base ? op_obj[op - base] : ops[op].obj;
  };
  auto is_text_obj = [&](std::uint32_t o) -> bool {
    if (o >= obj_base) {
      for (std::size_t k = 0; k < c.op_count; ++k)
        if (new_obj[k] == o) return c.ops[k].action == kMakeText;
      return false;
    }
    return objects[o].text;
  };

  for (std::size_t k = 0; k < c.op_count; ++k) {
    const OpData& d = c.ops[k];
    const std::uint64_t counter = c.start_op + k;
    if (ids.find(author, counter) != kNone) throw DecodeError{"op id already used"};
    switch (d.action) {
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
    std::uint32_t obj = 0;
    if (d.obj_counter != 0) {
      std::uint32_t mk = resolve(amap[d.obj_actor], d.obj_counter, k);
      if (mk == kNone) throw DecodeError{"unknown object"};
      std::uint64_t a = action_of(mk);
      if (a != kMakeMap && a != kMakeText && a != kMakeTable) throw DecodeError{"not an object"};
      obj = mk >= base ? new_obj[mk - base] : ops[mk].aux;
    }
    op_obj[k] = obj;
    const bool text = is_text_obj(obj);
    OpIn& o = in[k];
    o.counter = static_cast<std::uint32_t>(counter);
    o.actor = author;
    o.obj = obj;
    o.action = static_cast<std::uint8_t>(d.action);
    o.insert = d.insert ? 1 : 0;
    o.vtype = d.value_type;
    o.value = d.value;
    if (!text) {
      if (d.insert) throw DecodeError{"insert into a map"};
      if (!d.key_is_string) throw DecodeError{"map key is not a string"};
      o.key = key_idx(d.key_str);
    } else {
      if (d.key_is_string) throw DecodeError{"text key is a string"};
      if (d.key_counter == 0) {
        if (!d.insert) throw DecodeError{"HEAD as a target"};
        o.key = kNone;
      } else {
        std::uint32_t el = resolve(amap[d.key_actor], d.key_counter, k);
        if (el == kNone || !is_insert(el) || obj_of(el) != obj)
          throw DecodeError{"unknown element"};
        o.key = el;
      }
      if (d.insert) {
        if (d.action != kSet) throw UnsupportedError{"objects inside text"};
        if (d.value_type != kString) throw UnsupportedError{"non-string text element"};
      } else if (d.action != kDel) {
        throw UnsupportedError{"overwriting text elements"};
      }
    }
    if (d.action == kMakeMap || d.action == kMakeText || d.action == kMakeTable)
      new_obj[k] = obj_base + made++;
    if (d.action != kSet && d.value_type != kNull) throw DecodeError{"value on a value-less op"};
    pred_off[k] = static_cast<std::uint32_t>(pred_buf.size());
    for (const RawId& p : d.pred) {
      std::uint32_t pi = resolve(amap[p.actor], p.counter, k);
      if (pi == kNone) throw DecodeError{"unknown pred"};
      pred_buf.push_back(pi);
    }
    if (d.action == kDel && d.pred.empty()) throw DecodeError{"delete without pred"};
  }

  // Pass 2: apply.
  const auto ci = static_cast<std::uint32_t>(changes.size());
  for (std::size_t k = 0; k < c.op_count; ++k) {
    in[k].pred = std::span<const std::uint32_t>(pred_buf.data() + pred_off[k], c.ops[k].pred.size());
    add_op(in[k], ci);
  }
  Change ch{};
  ch.hash = hash;
  ch.time = c.time;
  ch.actor = author;
  ch.seq = static_cast<std::uint32_t>(c.seq);
  ch.start_op = static_cast<std::uint32_t>(c.start_op);
  ch.op_begin = base;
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
  changes.push_back(ch);
  if (!defer_hash_index) by_hash.emplace(hash, ci);
  actor_changes[author].push_back(ci);
  if (c.op_count > 0) max_op = std::max<std::uint64_t>(max_op, c.start_op + c.op_count - 1);
  committed_ops = ops.size();
  // Heads: drop the deps, add this change, keep hash order.
  std::erase_if(heads, [&](std::uint32_t h) {
    return std::find(dep_idx.begin(), dep_idx.end(), h) != dep_idx.end();
  });
  auto at = std::lower_bound(heads.begin(), heads.end(), ci, [&](std::uint32_t a, std::uint32_t b) {
    return changes[a].hash < changes[b].hash;
  });
  heads.insert(at, ci);
}

// ---------------------------------------------------------------- exporting a change

void Document::Impl::export_ops(std::uint32_t begin, std::uint32_t count, ChangeData& out) const {
  if (out.ops.size() < count) out.ops.resize(count);
  out.op_count = count;
  std::vector<std::uint32_t> tmp;
  for (std::uint32_t k = 0; k < count; ++k) {
    const Op& op = ops[begin + k];
    OpData& d = out.ops[k];
    if (op.obj == 0) {
      d.obj_counter = 0;
      d.obj_actor = 0;
    } else {
      const Op& mk = ops[objects[op.obj].op];
      d.obj_counter = mk.counter;
      d.obj_actor = mk.actor;
    }
    if (!objects[op.obj].text) {
      d.key_is_string = true;
      d.key_str = keys[op.key];
      d.key_counter = 0;
      d.key_actor = 0;
    } else {
      d.key_is_string = false;
      d.key_str.clear();
      if (op.key == kNone) {
        d.key_counter = 0;
        d.key_actor = 0;
      } else {
        d.key_counter = ops[op.key].counter;
        d.key_actor = ops[op.key].actor;
      }
    }
    d.insert = op.insert != 0;
    d.action = op.action;
    d.value_type = op.vtype;
    d.value.assign(values, op.val_off, op.val_len);
    tmp.assign(preds.begin() + op.pred_off, preds.begin() + op.pred_off + op.pred_cnt);
    std::sort(tmp.begin(), tmp.end(),
              [&](std::uint32_t a, std::uint32_t b) { return lamport_less(a, b); });
    d.pred.clear();
    for (std::uint32_t p : tmp) d.pred.push_back({ops[p].counter, ops[p].actor});
  }
}

Bytes Document::Impl::encode_change_at(std::uint32_t ci) const {
  const Change& ch = changes[ci];
  ChangeData d;
  d.author = ch.actor;
  d.seq = ch.seq;
  d.start_op = ch.start_op;
  d.time = ch.time;
  if (ch.message != kNone) d.message = strings[ch.message];
  for (std::uint32_t i = 0; i < ch.deps_cnt; ++i) d.deps.push_back(changes[deps[ch.deps_off + i]].hash);
  std::sort(d.deps.begin(), d.deps.end());
  if (ch.extra != kNone) d.extra = strings[ch.extra];
  export_ops(ch.op_begin, ch.op_count, d);
  Bytes out;
  encode_change(d, actors, out);
  return out;
}

// ---------------------------------------------------------------- reading text

std::uint32_t Document::Impl::text_object(const std::vector<char>* included) const {
  const Object& root = objects[0];
  auto kit = key_index.find("text");
  if (kit == key_index.end()) return kNone;
  auto it = root.keys.find(kit->second);
  if (it == root.keys.end()) return kNone;
  std::uint32_t best = kNone;
  for (std::uint32_t op : it->second) {
    const Op& o = ops[op];
    if (included) {
      if (o.change == kPending || !(*included)[o.change]) continue;
      bool overwritten = false;
      for (std::uint32_t s = o.succ; s != kNone; s = succs[s].next) {
        std::uint32_t ch = ops[succs[s].op].change;
        if (ch != kPending && (*included)[ch]) overwritten = true;
      }
      if (overwritten) continue;
    } else if (o.succ != kNone) {
      continue;
    }
    if (best == kNone || lamport_less(best, op)) best = op;
  }
  if (best == kNone || ops[best].action != kMakeText) return kNone;
  return ops[best].aux;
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
    auto ait = actor_index.find(std::string(q->actors[0].begin(), q->actors[0].end()));
    if (ait != actor_index.end() && q->data.seq <= actor_changes[ait->second].size())
      throw DuplicateSeqError{};
    pos.emplace(q->hash, queue.size());
    queue.push_back(std::move(q));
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
  auto keep_rest = [&] {
    std::vector<QueuedPtr> rest;
    for (std::size_t j = 0; j < n; ++j)
      if (!done[j]) rest.push_back(std::move(queue[j]));
    queue = std::move(rest);
  };
  for (std::size_t head = 0; head < ready.size(); ++head) {
    std::uint32_t i = ready[head];
    Queued& q = *queue[i];
    amap.clear();
    for (const Bytes& a : q.actors) amap.push_back(actor_idx(a));
    std::size_t size = q.raw.size();
    // Deflated chunks count with their inflated size.
    if (q.raw.size() > 8 && q.raw[8] == kChunkDeflatedChange) {
      Bytes re;
      encode_change(q.data, q.actors, re);
      size = re.size();
    }
    try {
      apply_change_data(q.data, amap, q.hash, size);
    } catch (...) {
      // What was applied stays; the failing change is dropped, the rest wait.
      done[i] = 1;
      keep_rest();
      throw;
    }
    done[i] = 1;
    for (std::uint32_t k = first[i]; k < first[i + 1]; ++k) {
      std::uint32_t w = edges[k].second;
      if (--missing[w] == 0) ready.push_back(w);
    }
  }
  keep_rest();
}

// ---------------------------------------------------------------- public API

namespace {

Error to_error(const DecodeError& e) { return Error{ErrorKind::Malformed, e.what}; }
Error to_error(const UnsupportedError& e) { return Error{ErrorKind::Unsupported, e.what}; }

// Slices a chunk list into change entries for the queue.
void decode_change_into(const RawChunk& rc, std::vector<QueuedPtr>& out) {
  auto q = std::make_unique<Queued>();
  q->hash = decode_change_chunk(rc, q->data, q->actors, nullptr);
  q->data.ops.resize(q->data.op_count);
  q->raw.assign(rc.whole.begin(), rc.whole.end());
  out.push_back(std::move(q));
}

}  // namespace

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

#define AM_GUARD(body)                                                      \
  try {                                                                     \
    body                                                                    \
  } catch (const DecodeError& e) {                                          \
    return kelo::err(to_error(e));                                          \
  } catch (const UnsupportedError& e) {                                     \
    return kelo::err(to_error(e));                                          \
  } catch (const DuplicateSeqError&) {                                      \
    return kelo::err(Error{ErrorKind::DuplicateSeq, "actor and seq reused"}); \
  } catch (const std::bad_alloc&) {                                         \
    return kelo::err(malformed("out of memory"));                           \
  }

Result<Document> Document::load(ByteView bytes) {
  auto impl = std::make_unique<Impl>();
  AM_GUARD({
    Reader r(bytes);
    std::vector<QueuedPtr> pending;
    bool first = true;
    while (!r.done()) {
      RawChunk rc = read_chunk(r);
      if (rc.type == kChunkDocument) {
        if (first) {
          impl->load_document_chunk(rc);
        } else {
          Impl other;
          other.load_document_chunk(rc);
          for (std::uint32_t ci = 0; ci < other.changes.size(); ++ci) {
            Bytes raw = other.encode_change_at(ci);
            Reader rr(raw);
            decode_change_into(read_chunk(rr), pending);
          }
        }
      } else if (rc.type == kChunkChange || rc.type == kChunkDeflatedChange) {
        decode_change_into(rc, pending);
      } else if (rc.type == 3) {
        throw UnsupportedError{"bundle chunks"};
      } else {
        throw DecodeError{"unknown chunk type"};
      }
      first = false;
    }
    if (!pending.empty()) impl->enqueue_and_apply(std::move(pending));
    return Document(std::move(impl));
  })
}

Document Document::fork() const {
  const Impl& d = *impl_;
  auto impl = std::make_unique<Impl>();
  impl->self = d.self;
  std::vector<QueuedPtr> incoming;
  incoming.reserve(d.changes.size() + d.queue.size());
  for (std::uint32_t ci = 0; ci < d.changes.size(); ++ci) {
    Bytes raw = d.encode_change_at(ci);
    Reader rr(raw);
    decode_change_into(read_chunk(rr), incoming);
    wipe(raw);
  }
  for (const QueuedPtr& q : d.queue) {
    Reader rr(q->raw);
    decode_change_into(read_chunk(rr), incoming);
  }
  impl->enqueue_and_apply(std::move(incoming));
  return Document(std::move(impl));
}

const ActorId& Document::actor() const { return impl_->self; }

Result<void> Document::set_actor(ActorId actor) {
  if (has_pending_ops()) return kelo::err(Error{ErrorKind::PendingOps, "transaction open"});
  if (actor.empty()) return kelo::err(malformed("empty actor"));
  impl_->self = std::move(actor);
  impl_->self_idx = kNone;
  return {};
}

bool Document::has_pending_ops() const { return impl_->ops.size() > impl_->committed_ops; }

Result<void> Document::put_text_object() {
  Impl& d = *impl_;
  if (d.self_idx == kNone) d.self_idx = d.actor_idx(d.self);
  std::vector<std::uint32_t> pred;
  std::uint32_t key = d.key_idx("text");
  auto it = d.objects[0].keys.find(key);
  if (it != d.objects[0].keys.end())
    for (std::uint32_t op : it->second)
      if (d.ops[op].succ == kNone) pred.push_back(op);
  std::sort(pred.begin(), pred.end(), [&](auto a, auto b) { return d.lamport_less(a, b); });
  std::uint64_t counter = d.max_op + 1 + (d.ops.size() - d.committed_ops);
  if (counter > 0xffffffffULL) return kelo::err(malformed("counter too large"));
  Impl::OpIn in{};
  in.counter = static_cast<std::uint32_t>(counter);
  in.actor = d.self_idx;
  in.obj = 0;
  in.key = key;
  in.action = kMakeText;
  in.insert = 0;
  in.vtype = kNull;
  in.pred = pred;
  d.add_op(in, kPending);
  return {};
}

Result<void> Document::splice(std::size_t pos, std::size_t del, std::string_view insert,
                              TextUnit unit) {
  Impl& d = *impl_;
  if (!valid_utf8(reinterpret_cast<const std::uint8_t*>(insert.data()), insert.size()))
    return kelo::err(malformed("inserted text is not UTF-8"));
  std::uint32_t oi = d.text_object(nullptr);
  if (oi == kNone) return kelo::err(Error{ErrorKind::NoText, "no text object under \"text\""});
  Object& obj = d.objects[oi];

  // The reference: the visible element ending exactly at pos.
  std::uint32_t ref = kNone;
  std::uint32_t b = obj.first_block;
  std::size_t idx = 0;  // scan position within block b
  std::uint64_t acc = 0;
  if (pos > 0) {
    bool found = false;
    for (; b != kNone; b = obj.blocks[b].next) {
      std::uint64_t w = block_width(obj.blocks[b], unit);
      if (acc + w < pos) {
        acc += w;
        continue;
      }
      const auto& v = obj.blocks[b].elems;
      for (idx = 0; idx < v.size(); ++idx) {
        const Elem& e = obj.elems[v[idx]];
        if (!e.visible) continue;
        acc += elem_width(e, unit);
        if (acc == pos) {
          ref = e.op;
          ++idx;
          found = true;
          break;
        }
        if (acc > pos) return kelo::err(Error{ErrorKind::OutOfRange, "position inside a character"});
      }
      if (found) break;
    }
    if (!found) return kelo::err(Error{ErrorKind::OutOfRange, "position past the end"});
  }
  // The elements to delete, in text order.
  std::vector<std::uint32_t> doomed;
  if (del > 0) {
    std::uint64_t got = 0;
    for (; b != kNone && got < del; b = obj.blocks[b].next, idx = 0) {
      const auto& v = obj.blocks[b].elems;
      for (; idx < v.size() && got < del; ++idx) {
        const Elem& e = obj.elems[v[idx]];
        if (!e.visible) continue;
        got += elem_width(e, unit);
        doomed.push_back(e.op);
      }
      if (got >= del) break;
    }
    if (got != del)
      return kelo::err(Error{ErrorKind::OutOfRange, got < del ? "deletion past the end"
                                                              : "deletion ends inside a character"});
  }
  if (d.self_idx == kNone) d.self_idx = d.actor_idx(d.self);
  std::size_t n_chars = 0;
  for (unsigned char ch : insert)
    if ((ch & 0xc0) != 0x80) ++n_chars;
  std::uint64_t counter = d.max_op + 1 + (d.ops.size() - d.committed_ops);
  if (counter + n_chars + doomed.size() > 0xffffffffULL)
    return kelo::err(malformed("counter too large"));
  std::uint32_t prev = ref;
  for (std::size_t i = 0; i < insert.size();) {
    std::size_t len = 1;
    auto c0 = static_cast<unsigned char>(insert[i]);
    if (c0 >= 0xf0) len = 4;
    else if (c0 >= 0xe0) len = 3;
    else if (c0 >= 0xc0) len = 2;
    Impl::OpIn in{};
    in.counter = static_cast<std::uint32_t>(counter++);
    in.actor = d.self_idx;
    in.obj = oi;
    in.key = prev;
    in.action = kSet;
    in.insert = 1;
    in.vtype = kString;
    in.value = insert.substr(i, len);
    prev = d.add_op(in, kPending);
    i += len;
  }
  for (std::uint32_t el : doomed) {
    Impl::OpIn in{};
    in.counter = static_cast<std::uint32_t>(counter++);
    in.actor = d.self_idx;
    in.obj = oi;
    in.key = el;
    in.action = kDel;
    in.insert = 0;
    in.vtype = kNull;
    in.pred = std::span<const std::uint32_t>(&el, 1);
    d.add_op(in, kPending);
  }
  return {};
}

std::optional<ChangeHash> Document::commit(std::int64_t time) {
  Impl& d = *impl_;
  if (!has_pending_ops()) return std::nullopt;
  const auto begin = static_cast<std::uint32_t>(d.committed_ops);
  const auto count = static_cast<std::uint32_t>(d.ops.size() - d.committed_ops);
  ChangeData c;
  c.author = d.self_idx;
  c.seq = d.actor_changes[d.self_idx].size() + 1;
  c.start_op = d.max_op + 1;
  c.time = time;
  std::vector<std::uint32_t> dep_idx = d.heads;
  if (!d.actor_changes[d.self_idx].empty()) {
    std::uint32_t prev = d.actor_changes[d.self_idx].back();
    if (std::find(dep_idx.begin(), dep_idx.end(), prev) == dep_idx.end()) dep_idx.push_back(prev);
  }
  std::sort(dep_idx.begin(), dep_idx.end(),
            [&](auto a, auto b) { return d.changes[a].hash < d.changes[b].hash; });
  for (std::uint32_t i : dep_idx) c.deps.push_back(d.changes[i].hash);
  d.export_ops(begin, count, c);
  Bytes chunk;
  ChangeHash h = encode_change(c, d.actors, chunk);

  const auto ci = static_cast<std::uint32_t>(d.changes.size());
  for (std::uint32_t k = begin; k < begin + count; ++k) d.ops[k].change = ci;
  Change ch{};
  ch.hash = h;
  ch.time = time;
  ch.actor = d.self_idx;
  ch.seq = static_cast<std::uint32_t>(c.seq);
  ch.start_op = static_cast<std::uint32_t>(c.start_op);
  ch.op_begin = begin;
  ch.op_count = count;
  ch.deps_off = static_cast<std::uint32_t>(d.deps.size());
  ch.deps_cnt = static_cast<std::uint32_t>(dep_idx.size());
  d.deps.insert(d.deps.end(), dep_idx.begin(), dep_idx.end());
  ch.size = static_cast<std::uint32_t>(chunk.size());
  ch.message = kNone;
  ch.extra = kNone;
  d.changes.push_back(ch);
  d.by_hash.emplace(h, ci);
  d.actor_changes[d.self_idx].push_back(ci);
  d.max_op = c.start_op + count - 1;
  d.committed_ops = d.ops.size();
  d.heads.clear();
  d.heads.push_back(ci);
  d.last_local = ci;
  return h;
}

Result<kelo::SecretString> Document::text() const {
  const Impl& d = *impl_;
  std::uint32_t oi = d.text_object(nullptr);
  if (oi == kNone) return kelo::err(Error{ErrorKind::NoText, "no text object under \"text\""});
  const Object& obj = d.objects[oi];
  kelo::SecretString out;
  std::uint64_t total = 0;
  for (std::uint32_t b = obj.first_block; b != kNone; b = obj.blocks[b].next) total += obj.blocks[b].u8;
  out.reserve(total);
  for (std::uint32_t b = obj.first_block; b != kNone; b = obj.blocks[b].next)
    for (std::uint32_t ei : obj.blocks[b].elems) {
      const Elem& e = obj.elems[ei];
      if (!e.visible) continue;
      const Op& op = d.ops[e.op];
      out.append(std::string_view(d.values).substr(op.val_off, op.val_len));
    }
  return out;
}

std::optional<std::string> Document::text_object_id() const {
  const Impl& d = *impl_;
  auto kit = d.key_index.find("text");
  if (kit == d.key_index.end()) return std::nullopt;
  auto it = d.objects[0].keys.find(kit->second);
  if (it == d.objects[0].keys.end()) return std::nullopt;
  std::uint32_t best = kNone;
  for (std::uint32_t op : it->second)
    if (d.ops[op].succ == kNone && (best == kNone || d.lamport_less(best, op))) best = op;
  if (best == kNone) return std::nullopt;
  const Op& o = d.ops[best];
  if (o.action != kMakeMap && o.action != kMakeText && o.action != kMakeTable) return std::nullopt;
  return std::to_string(o.counter) + "@" + to_hex(ByteView(d.actors[o.actor]));
}

Result<std::size_t> Document::text_length(TextUnit unit) const {
  const Impl& d = *impl_;
  std::uint32_t oi = d.text_object(nullptr);
  if (oi == kNone) return kelo::err(Error{ErrorKind::NoText, "no text object under \"text\""});
  const Object& obj = d.objects[oi];
  std::uint64_t total = 0;
  for (std::uint32_t b = obj.first_block; b != kNone; b = obj.blocks[b].next)
    total += block_width(obj.blocks[b], unit);
  return static_cast<std::size_t>(total);
}

Result<kelo::SecretString> Document::text_at(std::span<const ChangeHash> at) const {
  const Impl& d = *impl_;
  std::vector<char> inc(d.changes.size(), 0);
  std::vector<std::uint32_t> stack;
  for (const ChangeHash& h : at) {
    std::uint32_t it = d.by_hash.find(h);
    if (it == kNone) return kelo::err(Error{ErrorKind::UnknownChange, "unknown head"});
    stack.push_back(it);
  }
  while (!stack.empty()) {
    std::uint32_t c = stack.back();
    stack.pop_back();
    if (inc[c]) continue;
    inc[c] = 1;
    const Change& ch = d.changes[c];
    for (std::uint32_t i = 0; i < ch.deps_cnt; ++i) stack.push_back(d.deps[ch.deps_off + i]);
  }
  std::uint32_t oi = d.text_object(&inc);
  if (oi == kNone) return kelo::err(Error{ErrorKind::NoText, "no text object under \"text\""});
  const Object& obj = d.objects[oi];
  kelo::SecretString out;
  for (std::uint32_t b = obj.first_block; b != kNone; b = obj.blocks[b].next)
    for (std::uint32_t ei : obj.blocks[b].elems) {
      const Op& op = d.ops[obj.elems[ei].op];
      if (op.change == kPending || !inc[op.change]) continue;
      bool gone = false;
      for (std::uint32_t s = op.succ; s != kNone && !gone; s = d.succs[s].next) {
        std::uint32_t ch = d.ops[d.succs[s].op].change;
        if (ch != kPending && inc[ch]) gone = true;
      }
      if (!gone) out.append(std::string_view(d.values).substr(op.val_off, op.val_len));
    }
  return out;
}

std::vector<ChangeHash> Document::heads() const {
  std::vector<ChangeHash> out;
  for (std::uint32_t h : impl_->heads) out.push_back(impl_->changes[h].hash);
  return out;
}

std::vector<ChangeInfo> Document::changes() const {
  const Impl& d = *impl_;
  std::vector<ChangeInfo> out;
  out.reserve(d.changes.size());
  for (const Change& ch : d.changes) {
    ChangeInfo info;
    info.hash = ch.hash;
    info.actor = d.actors[ch.actor];
    info.seq = ch.seq;
    info.start_op = ch.start_op;
    info.time = ch.time;
    if (ch.message != kNone) info.message = d.strings[ch.message];
    for (std::uint32_t i = 0; i < ch.deps_cnt; ++i) info.deps.push_back(d.changes[d.deps[ch.deps_off + i]].hash);
    std::sort(info.deps.begin(), info.deps.end());
    info.op_count = ch.op_count;
    info.size = ch.size;
    out.push_back(std::move(info));
  }
  return out;
}

std::size_t Document::change_count() const { return impl_->changes.size(); }

bool Document::has_change(const ChangeHash& hash) const { return impl_->by_hash.count(hash) > 0; }

Result<Bytes> Document::change_bytes(const ChangeHash& hash) const {
  std::uint32_t it = impl_->by_hash.find(hash);
  if (it == kNone) return kelo::err(Error{ErrorKind::UnknownChange, "unknown change"});
  return impl_->encode_change_at(it);
}

std::optional<Bytes> Document::last_local_change() const {
  if (impl_->last_local == kNone) return std::nullopt;
  return impl_->encode_change_at(impl_->last_local);
}

std::vector<Bytes> Document::queued_changes() const {
  std::vector<Bytes> out;
  for (const QueuedPtr& q : impl_->queue) out.push_back(q->raw);
  return out;
}

Result<Bytes> Document::save(bool compress) const {
  if (has_pending_ops()) return kelo::err(Error{ErrorKind::PendingOps, "transaction open"});
  Bytes out = impl_->save_document(compress);
  for (const QueuedPtr& q : impl_->queue) out.insert(out.end(), q->raw.begin(), q->raw.end());
  return out;
}

Result<void> Document::apply_change(ByteView chunk) {
  Bytes b(chunk.begin(), chunk.end());
  return apply_changes(std::span<const Bytes>(&b, 1));
}

Result<void> Document::apply_changes(std::span<const Bytes> chunks) {
  if (has_pending_ops()) return kelo::err(Error{ErrorKind::PendingOps, "transaction open"});
  AM_GUARD({
    std::vector<QueuedPtr> incoming;
    incoming.reserve(chunks.size());
    for (const Bytes& b : chunks) {
      Reader r(b);
      RawChunk rc = read_chunk(r);
      if (!r.done()) throw DecodeError{"more than one chunk"};
      if (rc.type != kChunkChange && rc.type != kChunkDeflatedChange)
        throw DecodeError{"not a change chunk"};
      decode_change_into(rc, incoming);
    }
    impl_->enqueue_and_apply(std::move(incoming));
    return Result<void>{};
  })
}

Result<void> Document::merge(const Document& other) {
  if (has_pending_ops()) return kelo::err(Error{ErrorKind::PendingOps, "transaction open"});
  const Impl& o = *other.impl_;
  // Depth-first from the other side's heads, collecting what we lack.
  std::vector<std::uint32_t> stack;
  for (std::uint32_t h : o.heads) stack.push_back(h);
  std::vector<char> seen(o.changes.size(), 0);
  std::vector<std::uint32_t> record;
  while (!stack.empty()) {
    std::uint32_t c = stack.back();
    stack.pop_back();
    if (seen[c]) continue;
    seen[c] = 1;
    if (impl_->by_hash.count(o.changes[c].hash)) continue;
    record.push_back(c);
    const Change& ch = o.changes[c];
    std::vector<std::uint32_t> ds(o.deps.begin() + ch.deps_off, o.deps.begin() + ch.deps_off + ch.deps_cnt);
    std::sort(ds.begin(), ds.end(), [&](auto a, auto b) { return o.changes[a].hash < o.changes[b].hash; });
    for (std::uint32_t dd : ds) stack.push_back(dd);
  }
  std::reverse(record.begin(), record.end());
  AM_GUARD({
    std::vector<QueuedPtr> incoming;
    incoming.reserve(record.size());
    for (std::uint32_t c : record) {
      Bytes raw = o.encode_change_at(c);
      Reader rr(raw);
      decode_change_into(read_chunk(rr), incoming);
      wipe(raw);
    }
    impl_->enqueue_and_apply(std::move(incoming));
    return Result<void>{};
  })
}

// ---------------------------------------------------------------- free functions

std::string to_hex(ByteView bytes) { return kelo::hex::encode_lower(bytes); }

std::optional<Bytes> bytes_from_hex(std::string_view hex) { return kelo::hex::decode_ci_vec(hex); }

std::optional<ChangeHash> hash_from_hex(std::string_view hex) {
  return kelo::hex::decode_ci<std::tuple_size_v<ChangeHash>>(hex);
}

Result<ChangeInfo> decode_change(ByteView bytes) {
  AM_GUARD({
    Reader r(bytes);
    RawChunk rc = read_chunk(r);
    if (!r.done()) throw DecodeError{"more than one chunk"};
    if (rc.type != kChunkChange && rc.type != kChunkDeflatedChange)
      throw DecodeError{"not a change chunk"};
    ChangeData c;
    std::vector<Bytes> actors;
    ChangeInfo info;
    info.hash = decode_change_chunk(rc, c, actors, &info.size);
    info.actor = actors[0];
    info.seq = c.seq;
    info.start_op = c.start_op;
    info.time = c.time;
    info.message = c.message;
    info.deps = c.deps;
    info.op_count = c.op_count;
    return info;
  })
}

}  // namespace automerge
