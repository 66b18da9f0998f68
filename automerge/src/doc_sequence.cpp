// The text sequence (RGA): adding ops to the state, placing inserted
// elements in text order, hiding deleted ones, and finding the text object
// under the root key "text".
#include <algorithm>

#include "doc_impl.hpp"

namespace automerge {

using namespace detail;

namespace {

// Elements per block of a text object's sequence; a full block splits in two.
constexpr std::size_t kBlockMax = 1024;

}  // namespace

void Document::Impl::set_invisible(std::uint32_t op_idx) {
  const Op& op = ops[op_idx];
  Object& obj = objects[op.obj];
  Elem& e = obj.elems[op.aux];
  if (!e.visible) return;
  e.visible = false;
  Block& b = obj.blocks[e.block];
  const Widths w = widths_of(op_idx);
  b.vis -= 1;
  b.u8 -= w.u8;
  b.u16 -= w.u16;
  b.cp -= w.cp;
}

std::uint32_t Document::Impl::add_op(const OpIn& in, std::uint32_t change) {
  auto idx = static_cast<std::uint32_t>(ops.size());
  Op op{};
  op.counter = in.counter;
  op.actor = in.actor;
  op.obj = in.obj;
  op.key = in.key;
  op.val_off = static_cast<std::uint32_t>(values.size());
  values.append(in.value);
  op.pred_off = static_cast<std::uint32_t>(preds.size());
  for (std::uint32_t p : in.pred) preds.push_back(p);  // mostly none or one
  op.change = change;
  op.succ = kNone;
  op.aux = kNone;
  op.action = in.action;
  op.insert = in.insert;
  op.vtype = in.vtype;
  ops.push_back(op);
  if (!defer_ids) ids.insert(in.actor, in.counter, idx);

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
      // A loaded text fills its first block up to the split: sized for that
      // (or for the whole text, when smaller) rather than grown step by step.
      auto& first = o.blocks.emplace_back().elems;
      if (elem_hint > 0) first.reserve(std::min(elem_hint, kBlockMax) + 1);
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
  const Widths w = widths_of(op_idx);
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
  // descendants); stop at the first smaller one. An op above every counter
  // of the changes before it (ops of its own change come in counter order;
  // a transaction's take counters past max_op) is larger than all of them:
  // typing needs no comparison.
  while (op.counter <= max_op) {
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
  blk.u8 += w.u8;
  blk.u16 += w.u16;
  blk.cp += w.cp;
  obj.last_elem = ei;
  obj.last_block = b;
  obj.last_pos = static_cast<std::uint32_t>(pos);
  if (blk.elems.size() > kBlockMax) {
    Block nb;
    // A block is filled up to the next split: sized for that once rather
    // than grown (and copied) step by step.
    nb.elems.reserve(kBlockMax + 1);
    std::size_t half = blk.elems.size() / 2;
    nb.elems.assign(blk.elems.begin() + static_cast<std::ptrdiff_t>(half), blk.elems.end());
    blk.elems.resize(half);
    auto nbi = static_cast<std::uint32_t>(obj.blocks.size());
    for (std::uint32_t x : nb.elems) {
      Elem& ex = obj.elems[x];
      ex.block = nbi;
      if (ex.visible) {
        const Widths xw = widths_of(ex.op);
        nb.vis += 1;
        nb.u8 += xw.u8;
        nb.u16 += xw.u16;
        nb.cp += xw.cp;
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

}  // namespace automerge
