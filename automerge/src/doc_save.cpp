// Writing a document chunk: change rows in document order, ops grouped by
// object (maps by key, text in sequence order), deletes folded into the
// successor lists, columns of 256 bytes or more optionally deflated.
#include <algorithm>

#include "columns.hpp"
#include "doc_impl.hpp"

namespace automerge {

using namespace detail;

namespace {

// The columns hold the note's text (and, deflated, what gives it back): a
// buffer is wiped before it goes, and sized up front so that it never
// leaves a copy behind in memory it grew out of.
void emit(Bytes& meta, Bytes& data, std::vector<OutColumn>& cols, bool compress) {
  // Counts the columns that hold bytes, because that number goes in front of the metadata. The
  // loop below skips the same empty columns, so count and entries agree.
  std::size_t n = 0;
  std::size_t bytes = 0;
  for (OutColumn& c : cols) {
    if (c.data.empty()) continue;
    ++n;
    // When deflate_raw hands back nothing, the column stays as it is and its spec keeps the flag
    // unset, so it is written plain.
    if (compress && c.data.size() >= 256) {
      Bytes z = deflate_raw(c.data);
      if (!z.empty()) {
        // Wiped ahead of the move assignment, which lets go of the plain buffer and would leave
        // its bytes in freed memory.
        wipe(c.data);
        c.data = std::move(z);
        c.spec |= col::kDeflated;
      }
    }
    bytes += c.data.size();
  }
  // A 64-bit number takes at most 10 bytes as ULEB128: one for the count, then two per column
  // (spec and size). Three columns reserve 70 bytes.
  meta.reserve(10 + n * 20);
  data.reserve(bytes);
  put_uleb(meta, n);
  for (OutColumn& c : cols) {
    if (c.data.empty()) continue;
    // The spec is read after the first loop may have added the deflate flag, and the size is the
    // stored size, not the inflated one.
    put_uleb(meta, c.spec);
    put_uleb(meta, c.data.size());
    put_bytes(data, c.data.data(), c.data.size());
  }
}

}  // namespace

// Writes one row per change in the order given, so a row's number is the change's index in `rows`;
// dependencies and head rows refer to changes by that number. `sidx` turns an actor index into its
// place in the sorted author table of the same document.
void detail::change_columns(std::span<const Change> rows, std::span<const std::uint32_t> deps,
                            const std::vector<std::string>& strings, std::span<const std::uint64_t> sidx,
                            std::vector<OutColumn>& ccols) {
  RleEncoder<std::uint64_t> actor, dcount, xmeta;
  DeltaEncoder seq, maxop, time, didx;
  RleEncoder<std::string_view> msg;
  Bytes xdata;
  bool any_msg = false;
  for (const Change& ch : rows) {
    actor.append_value(sidx[ch.actor]);
    seq.append_value(ch.seq);
    // The row keeps the last op counter, not the first: start_op 5 with 3 ops gives 7.
    maxop.append_value(static_cast<std::int64_t>(ch.start_op) + ch.op_count - 1);
    time.append_value(ch.time);
    if (ch.message != kNone) {
      any_msg = true;
      msg.append_value(strings[ch.message]);
    } else {
      // A change without a message still takes a row as null, or the messages after it would shift
      // to the wrong change.
      msg.append_null();
    }
    // The index column is one flat list, and this count tells how many of its entries belong to
    // the row. Counts 0, 1, 2 split three indexes into none, the first, and the last two.
    dcount.append_value(ch.deps_cnt);
    for (std::uint32_t i = 0; i < ch.deps_cnt; ++i) didx.append_value(deps[ch.deps_off + i]);
    std::string_view extra = ch.extra != kNone ? std::string_view(strings[ch.extra]) : std::string_view();
    // The length sits above the low four bits, which hold the type: 3 bytes of type 7 give 3 * 16
    // + 7 = 55. A change without extra data has length 0 and adds nothing to xdata.
    xmeta.append_value((static_cast<std::uint64_t>(extra.size()) << 4) | ch.extra_type);
    put_bytes(xdata, extra.data(), extra.size());
  }
  ccols.push_back({col::kChangeActor, actor.finish()});
  ccols.push_back({col::kChangeSeq, seq.finish()});
  ccols.push_back({col::kChangeMaxOp, maxop.finish()});
  ccols.push_back({col::kChangeTime, time.finish()});
  Bytes m = msg.finish();
  // The column is left out altogether when no change has a message, rather than written as a run
  // of nulls.
  if (any_msg) ccols.push_back({col::kChangeMessage, std::move(m)});
  ccols.push_back({col::kChangeDepsNum, dcount.finish()});
  ccols.push_back({col::kChangeDepsIndex, didx.finish()});
  ccols.push_back({col::kChangeExtraMeta, xmeta.finish()});
  ccols.push_back({col::kChangeExtra, std::move(xdata)});
}

// Writes the element an op refers to in a sequence. The start of the sequence has no element, and
// is written as a null actor with counter 0.
void OpColumnWriter::element_key(const OpRow& r) {
  if (r.head) {
    key_actor.append_null();
    key_ctr.append_value(0);
  } else {
    key_actor.append_value(r.key_actor);
    key_ctr.append_value(static_cast<std::int64_t>(r.key_ctr));
  }
}

// Adds one row. The per-row encoders each take one entry, null or value, so that they stay
// aligned; the two successor columns take as many entries as `succ` has, in the order the caller
// sorted them.
void OpColumnWriter::op(const OpRow& r, std::span<const std::pair<std::uint64_t, std::uint64_t>> succ) {
  if (r.root) {
    obj_actor.append_null();
    obj_ctr.append_null();
  } else {
    obj_actor.append_value(r.obj_actor);
    obj_ctr.append_value(r.obj_ctr);
  }
  if (r.map_key) {
    key_actor.append_null();
    // Null here, where element_key writes 0 for the start of a sequence: that keeps a map key and
    // a sequence head apart in this column.
    key_ctr.append(std::nullopt);
    key_str.append_value(r.key_str);
  } else {
    element_key(r);
    key_str.append_null();
  }
  id_actor.append_value(r.actor);
  id_ctr.append_value(static_cast<std::int64_t>(r.ctr));
  insert.append(r.insert);
  action.append_value(r.action);
  value.append(r.vtype, r.value, r.value_len);
  succ_num.append_value(succ.size());
  for (const auto& [a, c] : succ) {
    succ_actor.append_value(a);
    succ_ctr.append_value(static_cast<std::int64_t>(c));
  }
}

// Writes n rows at once for characters typed in a row. It needs n of at least 1, an object other
// than the root, one actor, consecutive counters from first.ctr, and no successors; the caller's
// checks see to that, none are made here.
void OpColumnWriter::typed(const OpRow& first, std::uint64_t n, std::size_t bytes) {
  obj_actor.append_run(first.obj_actor, n);
  obj_ctr.append_run(first.obj_ctr, n);
  element_key(first);
  // Only the first row has a key of its own; each later one refers to the row before it. With
  // first.ctr 10 and n 3, the ids are 10, 11, 12 and the last two keys are 10 and 11.
  key_actor.append_run(first.actor, n - 1);
  key_ctr.append_consecutive(static_cast<std::int64_t>(first.ctr), n - 1);
  key_str.append_run(std::nullopt, n);
  id_actor.append_run(first.actor, n);
  id_ctr.append_consecutive(static_cast<std::int64_t>(first.ctr), n);
  insert.append_run(true, n);
  action.append_run(std::uint64_t{kSet}, n);
  // `bytes` covers the values of the whole run, lying end to end from first.value: "aé" is n = 2
  // but 3 bytes.
  value.append_scalars(first.value, bytes);
  // With zero successors per row, the successor actor and counter columns get no entries.
  succ_num.append_run(std::uint64_t{0}, n);
}

// Object and key columns that never received a value are dropped. The raw value bytes are moved
// out, so this is called once, after the last row.
void OpColumnWriter::finish(std::vector<OutColumn>& ocols) {
  if (obj_actor.any()) ocols.push_back({col::kObjActor, obj_actor.finish()});
  if (obj_ctr.any()) ocols.push_back({col::kObjCtr, obj_ctr.finish()});
  if (key_actor.any()) ocols.push_back({col::kKeyActor, key_actor.finish()});
  if (key_ctr.any()) ocols.push_back({col::kKeyCtr, key_ctr.finish()});
  if (key_str.any()) ocols.push_back({col::kKeyStr, key_str.finish()});
  ocols.push_back({col::kIdActor, id_actor.finish()});
  ocols.push_back({col::kIdCtr, id_ctr.finish()});
  ocols.push_back({col::kInsert, insert.finish()});
  ocols.push_back({col::kAction, action.finish()});
  ocols.push_back({col::kValMeta, value.finish_meta()});
  ocols.push_back({col::kVal, std::move(value.raw())});
  ocols.push_back({col::kSuccNum, succ_num.finish()});
  ocols.push_back({col::kSuccActor, succ_actor.finish()});
  ocols.push_back({col::kSuccCtr, succ_ctr.finish()});
}

// Lays out the body: author table, head hashes, metadata of both column sets, then their data in
// the same order, and last the row number of each head. `head_rows` must run parallel to `heads`.
// The columns passed in are deflated in place and wiped, so the caller can't use them afterwards.
Bytes detail::document_chunk(std::span<const Bytes* const> authors, std::span<const ChangeHash> heads,
                             std::span<const std::uint32_t> head_rows, std::vector<OutColumn>& ccols,
                             std::vector<OutColumn>& ocols, bool compress) {
  Bytes body;
  put_uleb(body, authors.size());
  for (const Bytes* a : authors) {
    put_uleb(body, a->size());
    put_bytes(body, a->data(), a->size());
  }
  put_uleb(body, heads.size());
  // Hashes have a fixed 32 bytes and need no length in front, unlike the actors above.
  for (const ChangeHash& h : heads) put_bytes(body, h.data(), 32);
  Bytes cmeta, cdata, ometa, odata;
  emit(cmeta, cdata, ccols, compress);
  emit(ometa, odata, ocols, compress);
  // emit has copied the contents into cdata and odata by now, so the column buffers can go.
  for (auto* cols : {&ccols, &ocols})
    for (OutColumn& c : *cols) wipe(c.data);
  // Sized for the rest of the body before any column data enters it, since growing would leave
  // text behind in the old buffer. A 32-bit head row takes at most 5 bytes.
  body.reserve(body.size() + cmeta.size() + ometa.size() + cdata.size() + odata.size() + head_rows.size() * 5);
  put_bytes(body, cmeta.data(), cmeta.size());
  put_bytes(body, ometa.data(), ometa.size());
  put_bytes(body, cdata.data(), cdata.size());
  put_bytes(body, odata.data(), odata.size());
  wipe(cdata);
  wipe(odata);
  for (std::uint32_t h : head_rows) put_uleb(body, h);
  Bytes out;
  out.reserve(4 + 4 + 11 + body.size());
  write_chunk(out, kChunkDocument, body);
  wipe(body);
  return out;
}

// The rows are drawn from the op tables without asking whether an op is committed. The caller has
// to rule out an open transaction, as Document::save does; otherwise its ops would appear with no
// change row to cover them.
Bytes Document::Impl::save_document(bool compress) const {
  // Actors: every change author, by bytes.
  std::vector<std::uint32_t> authors;
  // An actor can be in the table without a change, for instance after set_actor and an edit that
  // was never committed. It is left out of the file.
  for (std::uint32_t a = 0; a < actors.size(); ++a)
    if (!actor_changes[a].empty()) authors.push_back(a);
  std::sort(authors.begin(), authors.end(),
            [&](std::uint32_t x, std::uint32_t y) { return actors[x] < actors[y]; });
  // Maps actor indexes to places in the file: if actors 2 and 0 sort in that order, sidx[2] is 0
  // and sidx[0] is 1. An actor without changes also keeps 0, so the value doesn't mark absence.
  std::vector<std::uint64_t> sidx(actors.size(), 0);
  std::vector<const Bytes*> author_bytes;
  for (std::uint32_t i = 0; i < authors.size(); ++i) {
    sidx[authors[i]] = i;
    author_bytes.push_back(&actors[authors[i]]);
  }
  std::vector<ChangeHash> head_hashes;
  // Same order as `heads`, which goes to document_chunk as the row numbers.
  for (std::uint32_t h : heads) head_hashes.push_back(changes[h].hash);

  std::vector<OutColumn> ccols;
  change_columns(std::span<const Change>(changes.data(), changes.size()), deps, strings, sidx, ccols);

  // Op rows in document order.
  std::vector<std::uint32_t> rows;
  // An upper bound: deletes get no row and show up only as successors of what they delete.
  rows.reserve(ops.size());
  std::vector<std::uint32_t> objs;
  for (std::uint32_t o = 1; o < objects.size(); ++o) objs.push_back(o);
  std::sort(objs.begin(), objs.end(), [&](std::uint32_t a, std::uint32_t b) {
    return lamport_less(objects[a].op, objects[b].op);
  });
  // The root has no op that made it and so can't be compared by op; it is kept out of the sort and
  // put in front.
  objs.insert(objs.begin(), 0);
  for (std::uint32_t o : objs) {
    const Object& obj = objects[o];
    if (obj.text) {
      // Deleted elements are included, because later ones may refer to them and their rows carry
      // the successor lists.
      for (std::uint32_t b = obj.first_block; b != kNone; b = obj.blocks[b].next)
        for (std::uint32_t e : obj.blocks[b].elems) rows.push_back(obj.elems[e].op);
    } else {
      std::vector<std::uint32_t> ks;
      for (const auto& [k, v] : obj.keys) ks.push_back(k);
      // Keys go by their text, not by their index, which depends on the order in which they were
      // first seen.
      std::sort(ks.begin(), ks.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
      for (std::uint32_t k : ks) {
        std::vector<std::uint32_t> v = obj.keys.at(k);
        std::sort(v.begin(), v.end(), [&](std::uint32_t a, std::uint32_t b) { return lamport_less(a, b); });
        rows.insert(rows.end(), v.begin(), v.end());
      }
    }
  }
  std::vector<OutColumn> ocols;
  {
    OpColumnWriter w;
    std::vector<std::uint32_t> ss;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> succ;
    const auto* vals = reinterpret_cast<const std::uint8_t*>(values.data());
    // Reads the character's length from its lead byte: 0x41 gives 1, 0xc3 gives 2, 0xe2 gives 3.
    // The value must have at least one byte, which `typed` tests first.
    const auto width = [&](const Op& op) -> std::size_t {
      const std::uint8_t b = vals[op.val_off];
      return b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    };
    // A character typed right after the one before it, by the same actor
    // with the next counter, neither deleted, each one Unicode scalar value
    // with its bytes next to the other's: such stretches go into the
    // columns as runs, the same bytes one op at a time would give.
    const auto typed = [&](const Op& op) {
      return op.insert && op.action == kSet && op.vtype == kString && op.succ == kNone && val_len(op) > 0 &&
             width(op) == val_len(op);
    };
    // Doesn't test `typed` on prev: the loop below has done so, either directly or in the step
    // before.
    const auto follows = [&](const Op& prev, const Op& op, std::uint32_t prev_idx) {
      return op.key == prev_idx && op.actor == prev.actor && op.counter == prev.counter + 1 &&
             op.obj == prev.obj && op.val_off == prev.val_off + val_len(prev) && typed(op);
    };
    // Translates table indexes into what the file stores: actors by their sorted place, objects
    // and elements by the id of their op. The value pointer aims into `values` and is not a copy.
    const auto row_of = [&](const Op& op) {
      OpRow r;
      r.root = op.obj == 0;
      if (!r.root) {
        const Op& mk = ops[objects[op.obj].op];
        r.obj_actor = sidx[mk.actor];
        r.obj_ctr = mk.counter;
      }
      r.map_key = !objects[op.obj].text;
      if (r.map_key) {
        r.key_str = keys[op.key];
      } else {
        r.head = op.key == kNone;
        if (!r.head) {
          r.key_actor = sidx[ops[op.key].actor];
          r.key_ctr = ops[op.key].counter;
        }
      }
      r.actor = sidx[op.actor];
      r.ctr = op.counter;
      r.insert = op.insert != 0;
      r.action = op.action;
      r.vtype = op.vtype;
      r.value = vals + op.val_off;
      r.value_len = val_len(op);
      return r;
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::uint32_t oi = rows[r];
      const Op& op = ops[oi];
      // A run needs two rows or more; a lone character takes the ordinary path below.
      if (op.obj != 0 && objects[op.obj].text && typed(op) && r + 1 < rows.size() &&
          follows(op, ops[rows[r + 1]], oi)) {
        std::size_t end = r + 1;
        while (end + 1 < rows.size() && follows(ops[rows[end]], ops[rows[end + 1]], rows[end])) ++end;
        const Op& last = ops[rows[end]];
        // Offsets 100, 101, 103 with lengths 1, 2, 1 make 104 - 100 = 4 bytes for 3 rows. `end` is
        // the last row of the run, hence the + 1 in the count, and the loop's ++r steps past it.
        w.typed(row_of(op), end - r + 1, last.val_off + val_len(last) - op.val_off);
        r = end;
        continue;
      }
      ss.clear();
      for (std::uint32_t s = op.succ; s != kNone; s = succs[s].next) ss.push_back(succs[s].op);
      // add_op puts a new successor at the front of the list, so the order found there is that of
      // arrival; sorting makes it depend on the ids alone.
      std::sort(ss.begin(), ss.end(), [&](std::uint32_t a, std::uint32_t b) { return lamport_less(a, b); });
      succ.clear();
      for (std::uint32_t s : ss) succ.emplace_back(sidx[ops[s].actor], ops[s].counter);
      w.op(row_of(op), succ);
    }
    w.finish(ocols);
  }
  return document_chunk(author_bytes, head_hashes, heads, ccols, ocols, compress);
}

}  // namespace automerge
