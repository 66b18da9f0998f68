// The public document API: loading, local editing and commits, reading
// text now and at given heads, history, saving, applying changes, merge.
#include <algorithm>
#include <cstring>
#include <limits>

#include "doc_impl.hpp"
#include "kelo/hex.hpp"

namespace automerge {

using namespace detail;

namespace {

Error malformed(const char* what) { return Error{ErrorKind::Malformed, what}; }

// The totals cover visible elements only: set_invisible takes a deleted one out of them.
std::uint64_t block_width(const Block& b, TextUnit u) {
  switch (u) {
    case TextUnit::Utf16: return b.u16;
    case TextUnit::CodePoint: return b.cp;
    case TextUnit::Utf8: return b.u8;
  }
  return 0;
}
// One element measured in the unit asked for: an emoji beyond the basic plane counts 4 in UTF-8, 2
// in UTF-16 and 1 in code points.
std::uint32_t unit_width(const Widths& w, TextUnit u) {
  switch (u) {
    case TextUnit::Utf16: return w.u16;
    case TextUnit::CodePoint: return w.cp;
    case TextUnit::Utf8: return w.u8;
  }
  return 0;
}

// Runs `body`, turning the layer's internal failures into its error values
// (exceptions never leave the layer).
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  // The clauses are tried from top to bottom, so a new error type derived from one of these has to
  // stand above it.
  try {
    return body();
  } catch (const TooLargeError& e) {
    return kelo::err(Error{ErrorKind::TooLarge, e.what});
  } catch (const DecodeError& e) {
    return kelo::err(Error{ErrorKind::Malformed, e.what});
  } catch (const UnsupportedError& e) {
    return kelo::err(Error{ErrorKind::Unsupported, e.what});
  } catch (const DuplicateSeqError&) {
    return kelo::err(Error{ErrorKind::DuplicateSeq, "actor and seq reused"});
  } catch (const std::bad_alloc&) {
    return kelo::err(malformed("out of memory"));
  }
}

}  // namespace

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying or moving the unique_ptr needs the complete Impl. A moved-from
// Document holds no Impl, and its methods use the pointer unchecked: only assign to it or let it
// go.
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Result<Document> Document::load(ByteView bytes) { return load_with(bytes, LoadOptions{}); }

Result<Document> Document::load(ByteView bytes, Executor& executor) {
  LoadOptions options;
  options.executor = &executor;
  return load_with(bytes, options);
}

Result<Document> Document::load(ByteView bytes, const LoadOptions& options) { return load_with(bytes, options); }

// Tries the short way first, reading the text from the columns without building a document. No
// result there isn't yet an error: the full load decides, and supplies the error if there is one.
Result<kelo::SecretString> Document::load_text(ByteView bytes, const LoadOptions& options) {
  bool told = false;
  if (auto text = read_text_runs(bytes, options, told)) return std::move(*text);
  // The caller heard of the ops once already (the same count).
  LoadOptions rest = options;
  // The options are copied so that the callback can be dropped for the second attempt without
  // touching the caller's.
  if (told) rest.before_build = nullptr;
  auto doc = load_with(bytes, rest);
  if (!doc) return kelo::err(doc.error());
  return doc->text();
}

// An empty result means only that this way gave no text. `told` is dropped here, so the caller
// doesn't learn whether before_build has run.
std::optional<kelo::SecretString> Document::load_text_runs(ByteView bytes, const LoadOptions& options) {
  bool told = false;
  return read_text_runs(bytes, options, told);
}

// Splits the bytes into chunks, bounds the ops they declare, then decodes. A leading document
// chunk is loaded straight into the new Impl; whatever else follows is turned into pending changes
// and applied together at the end.
Result<Document> Document::load_with(ByteView bytes, const LoadOptions& options) {
  auto impl = std::make_unique<Impl>();
  Executor* const executor = options.executor;
  // Zero leaves the limit Impl starts with; a caller's larger figure is cut to kMaxDocRows.
  if (options.max_ops != 0) impl->op_limit = std::min(options.max_ops, kMaxDocRows);
  return guarded([&]() -> Result<Document> {
    Reader r(bytes);
    std::vector<RawChunk> chunks;
    while (!r.done()) chunks.push_back(read_chunk(r));
    // The ops the change chunks declare, summed before any is decoded: a
    // few bytes of run-length columns can declare millions.
    std::size_t declared = 0;
    for (const RawChunk& rc : chunks)
      if (rc.type == kChunkChange || rc.type == kChunkDeflatedChange) {
        declared += count_change_ops(rc);
        // Tested after each chunk, so the count stops as soon as either bound is passed.
        if (declared > impl->op_limit || declared > kMaxChunkOps) throw TooLargeError{{"too many ops"}};
      }
    // A leading document chunk counts its own ops with these before it
    // builds anything; otherwise the caller hears of them now.
    const bool document_first = !chunks.empty() && chunks.front().type == kChunkDocument;
    // Called once the total is known to be within bounds, and before any change is decoded.
    if (!document_first && options.before_build) options.before_build(options.context, declared);
    std::vector<QueuedPtr> pending;
    std::size_t budget = impl->op_limit;
    bool first = true;
    bool starts_with_document = false;
    for (const RawChunk& rc : chunks) {
      if (rc.type == kChunkDocument) {
        if (first) {
          // Lent for this one call, along with the count of ops in the change chunks, and set back
          // to null below: the Impl lives on in the returned Document while the options belong to
          // the caller.
          impl->load_options = &options;
          impl->declared_beside = declared;
          impl->load_document_chunk(rc, executor);
          impl->load_options = nullptr;
          // The document has used up part of the limit, so the changes beside it are measured
          // again against the rest. With 300 ops left, 400 declared ones fail here, though they
          // passed the first test.
          budget = impl->op_budget();
          if (declared > budget) throw TooLargeError{{"too many ops"}};
          starts_with_document = true;
        } else {
          // A document chunk further on can't be loaded over the state already built. It is loaded
          // on its own, and its changes are encoded again and join the pending ones.
          Impl other;
          other.op_limit = budget;
          other.load_document_chunk(rc, executor);
          for (std::uint32_t ci = 0; ci < other.changes.size(); ++ci) {
            Bytes raw = other.encode_change_at(ci);
            Reader rr(raw);
            decode_change_into(read_chunk(rr), pending, budget);
            wipe(raw);
          }
        }
      } else if (rc.type == kChunkChange || rc.type == kChunkDeflatedChange) {
        decode_change_into(rc, pending, budget);
      } else if (rc.type == 3) {
        throw UnsupportedError{"bundle chunks"};
      } else {
        throw DecodeError{"unknown chunk type"};
      }
      first = false;
    }
    // Applied only after the last chunk has decoded, so a bad chunk ends the load before any
    // pending change is touched.
    if (!pending.empty()) impl->enqueue_and_apply(std::move(pending));
    // Only a saved document carries changes still waiting for their
    // dependencies; a file of bare changes must be complete.
    if (!starts_with_document && !impl->queue.empty())
      throw DecodeError{"a change's dependencies are missing"};
    return Document(std::move(impl));
  });
}

// Replays the changes into a fresh Impl. The copy holds committed changes and the waiting queue;
// ops of an open transaction belong to no change and are not carried over.
Document Document::fork() const {
  const Impl& d = *impl_;
  auto impl = std::make_unique<Impl>();
  impl->self = d.self;
  impl->op_limit = d.op_limit;
  // The same actor table, so actor indexes carry over unchanged, and the
  // changes replayed in document order, so saves are byte for byte equal.
  std::vector<std::uint32_t> amap;
  impl->add_actors(d.actors, &amap);
  impl->changes.reserve(d.changes.size());
  impl->ops.reserve(d.committed_ops);
  ChangeData c;
  for (std::uint32_t ci = 0; ci < d.changes.size(); ++ci) {
    d.export_change(ci, c);
    // The ops are read straight from the source's table, starting at this change's first op. Hash
    // and size are handed over as already known, so the change needn't be encoded again.
    const Impl::TableOps table{&d, d.changes[ci].op_begin};
    impl->apply_change_data(c, OpSource{&Impl::table_op_at, &table}, amap, d.changes[ci].hash,
                            d.changes[ci].size);
  }
  // The queue owns its entries through pointers, so the copy needs clones.
  for (const QueuedPtr& q : d.queue) impl->queue.push_back(q->clone());
  return Document(std::move(impl));
}

const ActorId& Document::actor() const { return impl_->self; }

// Refused during a transaction because the ops already added carry the old actor, while commit
// would write the change under the new one.
Result<void> Document::set_actor(ActorId actor) {
  if (has_pending_ops()) return kelo::err(Error{ErrorKind::PendingOps, "transaction open"});
  if (actor.empty()) return kelo::err(malformed("empty actor"));
  impl_->self = std::move(actor);
  // Only forgets the index; the next edit looks it up, so an actor that never edits isn't entered
  // in the table here.
  impl_->self_idx = kNone;
  return {};
}

// Ops are added at the end of the table, so those past committed_ops are the open transaction.
bool Document::has_pending_ops() const { return impl_->ops.size() > impl_->committed_ops; }

Result<void> Document::check_room(std::size_t ops) const {
  const Impl& d = *impl_;
  // The next free counter: with max_op at 10 and 3 ops open it is 14. max_op itself doesn't move
  // until commit. In 64 bits the sum below can't wrap around before it is compared with the 32-bit
  // bound.
  const std::uint64_t counter = d.max_op + 1 + (d.ops.size() - d.committed_ops);
  if (counter + ops > 0xffffffffULL) return kelo::err(malformed("counter too large"));
  // The table of changes is tested too, since the transaction will add to it when committed.
  if (d.ops.size() + ops > d.op_limit || d.changes.size() >= kMaxDocRows)
    return kelo::err(Error{ErrorKind::TooLarge, "document too large"});
  return {};
}

std::size_t Document::max_ops() const { return impl_->op_limit; }

// Puts a new, empty text under the root key "text". It overwrites what is current there, so an
// existing text is no longer the one that text() and splice() find. The op stays pending until
// commit.
Result<void> Document::put_text_object() {
  Impl& d = *impl_;
  if (d.self_idx == kNone) d.self_idx = d.actor_idx(d.self);
  std::vector<std::uint32_t> pred;
  std::uint32_t key = d.key_idx("text");
  auto it = d.objects[0].keys.find(key);
  // Concurrent writers can leave several values that nothing has overwritten. All of them become
  // predecessors, so that the new text supersedes each.
  if (it != d.objects[0].keys.end())
    for (std::uint32_t op : it->second)
      if (d.ops[op].succ == kNone) pred.push_back(op);
  std::sort(pred.begin(), pred.end(), [&](auto a, auto b) { return d.lamport_less(a, b); });
  std::uint64_t counter = d.max_op + 1 + (d.ops.size() - d.committed_ops);
  // Tested in 64 bits, before the cast to 32 below would cut it short.
  if (counter > 0xffffffffULL) return kelo::err(malformed("counter too large"));
  if (auto room = check_room(1); !room) return kelo::err(room.error());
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

// Works in two stages: it finds the place and the elements to delete and checks the limits, then
// adds the ops. The errors are returned in the first stage, so a refused splice adds no op.
// Position and deletion length are both in `unit`; the insertion goes in front of the deleted
// stretch.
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
      // Strictly less, so that a block ending exactly at pos is entered: its last visible element
      // is the reference. With two blocks of width 5 and pos 5, 0 + 5 < 5 is false and the first
      // block is searched.
      if (acc + w < pos) {
        acc += w;
        continue;
      }
      const auto& v = obj.blocks[b].elems;
      for (idx = 0; idx < v.size(); ++idx) {
        const Elem& e = obj.elems[v[idx]];
        if (!e.visible) continue;
        acc += unit_width(d.widths_of(e.op), unit);
        if (acc == pos) {
          ref = e.op;
          // Steps past the reference, because the deletion scan carries on from this block and
          // index.
          ++idx;
          found = true;
          break;
        }
        // Position 1 in UTF-8 before "é" takes acc from 0 to 2 without meeting 1.
        if (acc > pos) return kelo::err(Error{ErrorKind::OutOfRange, "position inside a character"});
      }
      if (found) break;
    }
    if (!found) return kelo::err(Error{ErrorKind::OutOfRange, "position past the end"});
  }
  // The elements to delete, in text order.
  std::vector<std::uint32_t> doomed;
  // Only collected here. The inserts further down may split a block and shift elements, which
  // would upset a scan still under way.
  if (del > 0) {
    std::uint64_t got = 0;
    // Starts in the middle of the block where the reference was found; the later blocks begin at
    // index 0.
    for (; b != kNone && got < del; b = obj.blocks[b].next, idx = 0) {
      const auto& v = obj.blocks[b].elems;
      for (; idx < v.size() && got < del; ++idx) {
        const Elem& e = obj.elems[v[idx]];
        if (!e.visible) continue;
        got += unit_width(d.widths_of(e.op), unit);
        doomed.push_back(e.op);
      }
      if (got >= del) break;
    }
    // Characters are deleted whole. Deleting 1 UTF-16 unit of an emoji with two makes `got` 2, and
    // the splice is refused.
    if (got != del)
      return kelo::err(Error{ErrorKind::OutOfRange, got < del ? "deletion past the end"
                                                              : "deletion ends inside a character"});
  }
  if (d.self_idx == kNone) d.self_idx = d.actor_idx(d.self);
  // Counts the bytes that aren't continuation bytes, which for valid UTF-8 is the number of
  // characters: "aé" is 61 c3 a9 and gives 2.
  std::size_t n_chars = 0;
  for (unsigned char ch : insert)
    if ((ch & 0xc0) != 0x80) ++n_chars;
  std::uint64_t counter = d.max_op + 1 + (d.ops.size() - d.committed_ops);
  // One op per inserted character and one per deleted element, tested together before the first is
  // added.
  if (auto room = check_room(n_chars + doomed.size()); !room) return kelo::err(room.error());
  // Each character refers to the one just before it, forming a chain from the reference on. With
  // consecutive counters and adjoining values, this is what save_document can write as a run.
  std::uint32_t prev = ref;
  for (std::size_t i = 0; i < insert.size();) {
    std::size_t len = 1;
    auto c0 = static_cast<unsigned char>(insert[i]);
    // The lead byte alone gives the length; that holds because the whole string passed valid_utf8
    // at the top.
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
    // The element is both the key and the predecessor. It is the predecessor entry that makes
    // add_op link the successor and hide the element.
    in.key = el;
    in.action = kDel;
    in.insert = 0;
    in.vtype = kNull;
    in.pred = std::span<const std::uint32_t>(&el, 1);
    d.add_op(in, kPending);
  }
  return {};
}

// Callback that presents op i of a change, counted from t.begin, with ids in place of table
// indexes. commit uses it to encode and fork to replay. `o` gets views into the Impl's strings and
// values, which have to stay unchanged while it is in use.
void Document::Impl::table_op_at(const void* context, std::size_t i, SmallChange::Op& o, std::vector<RawId>& pred) {
  const auto& t = *static_cast<const TableOps*>(context);
  const Impl& d = *t.d;
  const Op& op = d.ops[t.begin + i];
  if (op.obj == 0) {
    o.obj_counter = 0;
    o.obj_actor = 0;
  } else {
    const Op& mk = d.ops[d.objects[op.obj].op];
    o.obj_counter = mk.counter;
    o.obj_actor = mk.actor;
  }
  o.key_is_string = !d.objects[op.obj].text;
  o.key_str = o.key_is_string ? std::string_view(d.keys[op.key]) : std::string_view();
  // A map key has no element, and the start of a sequence is written as counter 0 with actor 0.
  o.key_counter = o.key_is_string || op.key == kNone ? 0 : d.ops[op.key].counter;
  o.key_actor = o.key_is_string || op.key == kNone ? 0 : d.ops[op.key].actor;
  o.insert = op.insert != 0;
  o.action = op.action;
  o.value_type = op.vtype;
  o.value = d.value_of(op);
  // The caller passes the same vector again and again, so the predecessors of the op before are
  // cleared first.
  pred.clear();
  for (std::uint32_t k = 0, n = d.pred_cnt(op); k < n; ++k) {
    const std::uint32_t p = d.preds[op.pred_off + k];
    pred.push_back({d.ops[p].counter, d.ops[p].actor});
  }
  // Equal counters are settled by rank, not by actor index, which only reflects when an actor
  // entered the table.
  std::sort(pred.begin(), pred.end(), [&](const RawId& a, const RawId& b) {
    return a.counter != b.counter ? a.counter < b.counter : d.rank[a.actor] < d.rank[b.actor];
  });
}

// Turns the open ops into one or more changes. The ops are in the tables already; what is added is
// the encoding, its hash and the change record. Returns nothing when no transaction is open.
std::optional<ChangeHash> Document::commit(std::int64_t time) {
  Impl& d = *impl_;
  if (!has_pending_ops()) return std::nullopt;
  // A document stores each time as the difference from the previous
  // change's; a time too far from it to fit is clamped (peers refuse a
  // document whose differences overflow).
  std::int64_t step;
  // `step` serves only the overflow test. The clamped time lies exactly the smallest or largest
  // 64-bit difference from prev. That sum can't overflow itself: a difference too low needs prev
  // above 0, one too high needs prev below 0.
  if (!d.changes.empty() && __builtin_sub_overflow(time, d.changes.back().time, &step)) {
    const std::int64_t prev = d.changes.back().time;
    time = time < prev ? prev + std::numeric_limits<std::int64_t>::min()
                       : prev + std::numeric_limits<std::int64_t>::max();
  }
  std::vector<std::uint32_t> dep_idx = d.heads;
  // The author's own last change is added even when it is no head, as happens once someone else's
  // change has built on it. The search keeps it from being listed twice. self_idx is set here,
  // since the edits that opened the transaction looked it up.
  if (!d.actor_changes[d.self_idx].empty()) {
    std::uint32_t prev = d.actor_changes[d.self_idx].back();
    if (std::find(dep_idx.begin(), dep_idx.end(), prev) == dep_idx.end()) dep_idx.push_back(prev);
  }
  // The hashes in c.deps and the indexes given to record_change both come from this list, so they
  // share its order.
  std::sort(dep_idx.begin(), dep_idx.end(),
            [&](auto a, auto b) { return d.changes[a].hash < d.changes[b].hash; });
  // Every reader refuses a change of more ops than kMaxChangeOps: a larger
  // transaction is committed as several changes in a row, each depending
  // on the one before. The ops are encoded straight from the op table.
  const std::size_t end = d.ops.size();
  ChangeHash h{};
  BodyBuffer body;
  Bytes chunk;
  while (d.committed_ops < end) {
    const auto begin = static_cast<std::uint32_t>(d.committed_ops);
    const auto count = static_cast<std::uint32_t>(std::min(end - d.committed_ops, kMaxChangeOps));
    ChangeData c;
    c.author = d.self_idx;
    // Sequence number and first counter are taken afresh each time round, and so rely on
    // record_change having entered the change before.
    c.seq = d.actor_changes[d.self_idx].size() + 1;
    c.start_op = d.max_op + 1;
    c.time = time;
    c.op_count = count;
    for (std::uint32_t i : dep_idx) c.deps.push_back(d.changes[i].hash);
    const Impl::TableOps table{&d, begin};
    RowChange rc;
    rc.author = c.author;
    rc.seq = c.seq;
    rc.start_op = c.start_op;
    rc.time = c.time;
    rc.deps = c.deps;
    rc.op_count = count;
    rc.op_at = &Impl::table_op_at;
    rc.context = &table;
    body.clear();
    append_row_change_body(rc, d.actors, body);
    chunk.clear();
    h = write_chunk(chunk, kChunkChange, ByteView(body.data(), body.size()));
    const std::size_t size = chunk.size();
    // The encoded change contains the typed text; only its hash and size are needed from here on.
    wipe(chunk);
    const auto ci = static_cast<std::uint32_t>(d.changes.size());
    // Takes the ops out of the pending state, so that text_at can match them to a change.
    for (std::uint32_t k = begin; k < begin + count; ++k) d.ops[k].change = ci;
    d.record_change(c, d.self_idx, begin, dep_idx, h, size);
    // Moves the border between committed and open ops; when it reaches `end`, has_pending_ops is
    // false again.
    d.committed_ops = begin + count;
    d.last_local = ci;
    dep_idx.assign(1, ci);
  }
  // Held-back changes by this actor can no longer apply in sequence: drop
  // them (as peers do).
  std::erase_if(d.queue, [&](const QueuedPtr& q) { return q->actors[0] == d.self; });
  // After a split this is the hash of the last change; the earlier ones are reached through its
  // dependencies.
  return h;
}

// Reads the current state, including the ops of an open transaction, since add_op updates the
// sequence at once.
Result<kelo::SecretString> Document::text() const {
  const Impl& d = *impl_;
  std::uint32_t oi = d.text_object(nullptr);
  if (oi == kNone) return kelo::err(Error{ErrorKind::NoText, "no text object under \"text\""});
  const Object& obj = d.objects[oi];
  kelo::SecretString out;
  std::uint64_t total = 0;
  // The UTF-8 totals give the exact size of the result, so the string is reserved once and the
  // text isn't copied about while it grows.
  for (std::uint32_t b = obj.first_block; b != kNone; b = obj.blocks[b].next) total += obj.blocks[b].u8;
  out.reserve(total);
  for (std::uint32_t b = obj.first_block; b != kNone; b = obj.blocks[b].next)
    for (std::uint32_t ei : obj.blocks[b].elems) {
      const Elem& e = obj.elems[ei];
      if (!e.visible) continue;
      const Op& op = d.ops[e.op];
      out.append(d.value_of(op));
    }
  return out;
}

// Picks the winning value under "text" as text_object does, but accepts a map or table as well.
// The id is the counter, "@" and the actor in hex: counter 1 by actor bytes ab cd gives "1@abcd".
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

// Adds up the block totals instead of walking the elements, so the cost goes with the number of
// blocks.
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

// First marks the changes reachable from the given heads, then reads the sequence counting only
// ops of marked changes. With no heads nothing is marked and the result is NoText.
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
    // Heads may repeat or share ancestors; a change is expanded once.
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
      // kPending is tested first because it is no index into `inc`. The visible flag is of no use
      // here: it tells of the present, and an element deleted since must still appear.
      if (op.change == kPending || !inc[op.change]) continue;
      bool gone = false;
      // An element is gone only if a marked change deleted or overwrote it; successors from later
      // changes don't count.
      for (std::uint32_t s = op.succ; s != kNone && !gone; s = d.succs[s].next) {
        std::uint32_t ch = d.ops[d.succs[s].op].change;
        if (ch != kPending && inc[ch]) gone = true;
      }
      if (!gone) out.append(d.value_of(op));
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
  for (const Change& ch : d.changes) out.push_back(change_info(ch, d.actors, d.strings, d.changes, d.deps));
  return out;
}

std::size_t Document::change_count() const { return impl_->changes.size(); }

bool Document::has_change(const ChangeHash& hash) const { return impl_->by_hash.count(hash) > 0; }

Result<Bytes> Document::change_bytes(const ChangeHash& hash) const {
  std::uint32_t it = impl_->by_hash.find(hash);
  if (it == kNone) return kelo::err(Error{ErrorKind::UnknownChange, "unknown change"});
  // Encoded anew from the op table; the bytes of an applied change are not looked up.
  return impl_->encode_change_at(it);
}

// commit notes each change it writes, so after a split transaction this gives the last of them.
std::optional<Bytes> Document::last_local_change() const {
  if (impl_->last_local == kNone) return std::nullopt;
  return impl_->encode_change_at(impl_->last_local);
}

std::vector<Bytes> Document::queued_changes() const {
  std::vector<Bytes> out;
  for (const QueuedPtr& q : impl_->queue) out.push_back(q->raw);
  return out;
}

// The document chunk comes first, followed by the waiting changes as chunks of their own.
// load_with keeps such changes in its queue only when the file begins with a document chunk, so
// the order matters.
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

// Reads and counts, then decodes, then applies. An error in any chunk is thrown before the
// document is touched.
Result<void> Document::apply_changes(std::span<const Bytes> chunks) {
  if (has_pending_ops()) return kelo::err(Error{ErrorKind::PendingOps, "transaction open"});
  return guarded([&]() -> Result<void> {
    std::vector<RawChunk> raw;
    raw.reserve(chunks.size());
    std::size_t budget = impl_->op_budget();
    std::size_t declared = 0;
    for (const Bytes& b : chunks) {
      Reader r(b);
      RawChunk rc = read_chunk(r);
      // Each buffer must hold one change chunk and nothing after it.
      if (!r.done()) throw DecodeError{"more than one chunk"};
      if (rc.type != kChunkChange && rc.type != kChunkDeflatedChange)
        throw DecodeError{"not a change chunk"};
      // Bounded before any op is decoded.
      declared += count_change_ops(rc);
      if (declared > budget || declared > kMaxChunkOps) throw TooLargeError{{"too many ops"}};
      raw.push_back(rc);
    }
    std::vector<QueuedPtr> incoming;
    incoming.reserve(chunks.size());
    for (const RawChunk& rc : raw) decode_change_into(rc, incoming, budget);
    impl_->enqueue_and_apply(std::move(incoming));
    return {};
  });
}

// Takes over the committed changes that this side lacks, by encoding them on the other side and
// applying them here. The other document isn't altered, and its open transaction stays out, as its
// heads name committed changes only.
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
    // The walk stops at a change we have: an applied change had its dependencies applied before
    // it, so nothing is missing behind it.
    if (impl_->by_hash.count(o.changes[c].hash)) continue;
    record.push_back(c);
    const Change& ch = o.changes[c];
    std::vector<std::uint32_t> ds(o.deps.begin() + ch.deps_off, o.deps.begin() + ch.deps_off + ch.deps_cnt);
    // Ordered by hash, so the walk doesn't depend on the order in which the other side received
    // its changes.
    std::sort(ds.begin(), ds.end(), [&](auto a, auto b) { return o.changes[a].hash < o.changes[b].hash; });
    for (std::uint32_t dd : ds) stack.push_back(dd);
  }
  // The walk goes from heads to ancestors. For a chain A, B, C it records C, B, A, and the
  // reversal offers A first.
  std::reverse(record.begin(), record.end());
  return guarded([&]() -> Result<void> {
    std::vector<QueuedPtr> incoming;
    incoming.reserve(record.size());
    std::size_t budget = impl_->op_budget();
    for (std::uint32_t c : record) {
      Bytes raw = o.encode_change_at(c);
      Reader rr(raw);
      decode_change_into(read_chunk(rr), incoming, budget);
      // The encoded change may contain text and isn't needed once decoded.
      wipe(raw);
    }
    impl_->enqueue_and_apply(std::move(incoming));
    return {};
  });
}

// ---------------------------------------------------------------- free functions

std::string to_hex(ByteView bytes) { return kelo::hex::encode_lower(bytes); }

std::optional<Bytes> bytes_from_hex(std::string_view hex) { return kelo::hex::decode_ci_vec(hex); }

std::optional<ChangeHash> hash_from_hex(std::string_view hex) {
  return kelo::hex::decode_ci<std::tuple_size_v<ChangeHash>>(hex);
}

namespace {

// Decodes exactly one change chunk; throws as decode_change_chunk does.
ChangeHash decode_one_change(ByteView bytes, ChangeData& c, std::vector<Bytes>& actors, std::size_t* size,
                             Bytes* canonical = nullptr) {
  // Shared by the two functions below. `size` and `canonical` are optional outputs and may be
  // null.
  Reader r(bytes);
  RawChunk rc = read_chunk(r);
  if (!r.done()) throw DecodeError{"more than one chunk"};
  if (rc.type != kChunkChange && rc.type != kChunkDeflatedChange) throw DecodeError{"not a change chunk"};
  return decode_change_chunk(rc, c, actors, size, kMaxDocRows, canonical);
}

}  // namespace

Result<ChangeInfo> decode_change(ByteView bytes) {
  return guarded([&]() -> Result<ChangeInfo> {
    ChangeData c;
    std::vector<Bytes> actors;
    ChangeInfo info;
    info.hash = decode_one_change(bytes, c, actors, &info.size);
    // The author is the first entry of a change's actor table; the others are actors its ops refer
    // to.
    info.actor = actors[0];
    info.seq = c.seq;
    info.start_op = c.start_op;
    info.time = c.time;
    info.message = c.message;
    info.deps = c.deps;
    info.op_count = c.op_count;
    return info;
  });
}

// Tells whether a change has an op on the given root key, without applying it to a document. The
// kind of op isn't looked at, so a delete counts too, and the search ends at the first match.
Result<bool> change_writes_root_key(ByteView bytes, std::string_view key) {
  return guarded([&]() -> Result<bool> {
    ChangeData c;
    std::vector<Bytes> actors;
    Bytes chunk;
    // Wipes the chunk however the function is left: by the early return, the last one or an
    // exception. Being declared after `chunk`, it is destroyed first, while the buffer still
    // exists.
    struct Wipe {  // note content
      Bytes& b;
      ~Wipe() { wipe(b); }
    } wipe_chunk{chunk};
    decode_one_change(bytes, c, actors, nullptr, &chunk);
    // Reads from the bytes in `chunk`, which therefore has to stay unchanged as long as `ops` is
    // used.
    ColumnOps ops(c, change_body(chunk, c), actors.size());
    SmallChange::Op op;
    std::vector<RawId> pred;
    for (std::size_t i = 0; i < c.op_count; ++i) {
      ops.read(i, op, pred);
      // Counter 0 stands for the root object. The string test keeps sequence ops, which have no
      // string key, from matching an empty `key`.
      if (op.obj_counter == 0 && op.key_is_string && op.key_str == key) return true;
    }
    return false;
  });
}

}  // namespace automerge
