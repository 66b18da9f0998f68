// Behaviour of the document API around the byte formats: splice positions
// and their errors, the held-back queue, duplicate sequence numbers, open
// transactions, actors, and text at given heads.
#include <gtest/gtest.h>

#include <limits>

#include "automerge/automerge.hpp"
#include "chunk_edit.hpp"

namespace document_test {

using namespace automerge;

namespace {

ActorId actor(std::uint8_t b) { return ActorId(16, b); }

Document make(std::uint8_t who, std::string_view text, std::int64_t time = 1) {
  Document d;
  EXPECT_TRUE(d.set_actor(actor(who)));
  EXPECT_TRUE(d.put_text_object());
  EXPECT_TRUE(d.splice(0, 0, text));
  EXPECT_TRUE(d.commit(time));
  return d;
}

}  // namespace

TEST(AutomergeDocument, SplicePositionsInEachUnit) {
  // "a😀é" is 1+2+1 UTF-16 units, 3 code points, 1+4+2 bytes.
  struct Case {
    TextUnit unit;
    std::size_t pos, del;
    const char* want;
  };
  const Case cases[] = {
      {TextUnit::Utf16, 3, 0, "a\xF0\x9F\x98\x80" "Xé"},
      {TextUnit::Utf16, 1, 2, "aXé"},
      {TextUnit::CodePoint, 2, 1, "a\xF0\x9F\x98\x80X"},
      {TextUnit::Utf8, 5, 2, "a\xF0\x9F\x98\x80X"},
      {TextUnit::Utf8, 0, 1, "X\xF0\x9F\x98\x80é"},
  };
  for (const Case& c : cases) {
    Document d = make(1, "a\xF0\x9F\x98\x80é");
    ASSERT_TRUE(d.splice(c.pos, c.del, "X", c.unit)) << c.pos;
    EXPECT_EQ(d.text()->view(), c.want);
  }
  Document d = make(1, "a\xF0\x9F\x98\x80é");
  EXPECT_EQ(*d.text_length(TextUnit::Utf16), 4u);
  EXPECT_EQ(*d.text_length(TextUnit::CodePoint), 3u);
  EXPECT_EQ(*d.text_length(TextUnit::Utf8), 7u);
  struct Bad {
    std::size_t pos, del;
    TextUnit unit;
  };
  const Bad bad[] = {
      {2, 0, TextUnit::Utf16},  // inside the surrogate pair
      {1, 1, TextUnit::Utf16},  // deletion ends inside it
      {5, 0, TextUnit::Utf16},  // past the end
      {3, 2, TextUnit::Utf16},  // deletion past the end
      {2, 0, TextUnit::Utf8},   // inside a UTF-8 sequence
  };
  for (const Bad& b : bad) {
    auto r = d.splice(b.pos, b.del, "X", b.unit);
    ASSERT_FALSE(r) << b.pos;
    EXPECT_EQ(r.error().kind, ErrorKind::OutOfRange);
  }
  EXPECT_FALSE(d.has_pending_ops());  // refused splices add nothing
  EXPECT_EQ(d.splice(0, 0, "\xC3").error().kind, ErrorKind::Malformed);
  Document empty;
  EXPECT_EQ(empty.splice(0, 0, "x").error().kind, ErrorKind::NoText);
}

TEST(AutomergeDocument, HeldBackChangesWaitForTheirDependencies) {
  Document a = make(1, "one");
  ASSERT_TRUE(a.splice(3, 0, " two"));
  ASSERT_TRUE(a.commit(2));
  ASSERT_TRUE(a.splice(0, 3, "1"));
  ASSERT_TRUE(a.commit(3));
  auto hist = a.changes();
  std::vector<Bytes> chunks;
  for (const auto& c : hist) chunks.push_back(*a.change_bytes(c.hash));

  Document b;
  ASSERT_TRUE(b.apply_changes(std::vector<Bytes>{chunks[2], chunks[1]}));
  EXPECT_EQ(b.change_count(), 0u);
  EXPECT_EQ(b.queued_changes().size(), 2u);
  // A save carries the waiting chunks, and a load queues them again.
  auto saved = b.save();
  ASSERT_TRUE(saved);
  auto reloaded = Document::load(*saved);
  ASSERT_TRUE(reloaded) << reloaded.error().detail;
  EXPECT_EQ(reloaded->queued_changes().size(), 2u);
  for (Document* d : {&b, &*reloaded}) {
    ASSERT_TRUE(d->apply_change(chunks[0]));
    EXPECT_TRUE(d->queued_changes().empty());
    EXPECT_EQ(d->heads(), a.heads());
    EXPECT_EQ(d->text()->view(), "1 two");
    // Known changes are skipped.
    ASSERT_TRUE(d->apply_changes(chunks));
    EXPECT_EQ(d->change_count(), 3u);
  }
  // Text at each change.
  EXPECT_EQ(a.text_at(std::vector<ChangeHash>{hist[0].hash})->view(), "one");
  EXPECT_EQ(a.text_at(std::vector<ChangeHash>{hist[1].hash})->view(), "one two");
  EXPECT_EQ(a.text_at(std::vector<ChangeHash>{ChangeHash{}}).error().kind, ErrorKind::UnknownChange);
  EXPECT_EQ(a.change_bytes(ChangeHash{}).error().kind, ErrorKind::UnknownChange);
}

TEST(AutomergeDocument, ReusedSequenceNumberIsRefused) {
  Document a = make(1, "x");
  Document other = make(1, "y", 2);  // same actor, same seq, different change
  auto r = a.apply_change(*other.last_local_change());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::DuplicateSeq);
  EXPECT_EQ(a.text()->view(), "x");
  EXPECT_EQ(a.merge(other).error().kind, ErrorKind::DuplicateSeq);
}

TEST(AutomergeDocument, TransactionsActorsAndMerge) {
  Document a = make(1, "abc");
  ASSERT_TRUE(a.splice(3, 0, "d"));
  EXPECT_EQ(a.text()->view(), "abcd");  // reads see the open transaction
  EXPECT_EQ(a.heads().size(), 1u);
  EXPECT_EQ(a.save().error().kind, ErrorKind::PendingOps);
  EXPECT_EQ(a.set_actor(actor(2)).error().kind, ErrorKind::PendingOps);
  EXPECT_EQ(a.apply_changes({}).error().kind, ErrorKind::PendingOps);
  ASSERT_TRUE(a.commit(2));

  Document b = a.fork();
  ASSERT_TRUE(b.set_actor(actor(2)));
  ASSERT_TRUE(b.splice(0, 1, "B"));
  auto hb = b.commit(3);
  ASSERT_TRUE(hb);
  ASSERT_TRUE(a.splice(4, 0, "A"));
  ASSERT_TRUE(a.commit(4));
  auto info = b.changes().back();
  EXPECT_EQ(info.actor, actor(2));
  EXPECT_EQ(info.seq, 1u);
  EXPECT_EQ(info.start_op, 6u);

  ASSERT_TRUE(a.merge(b));
  ASSERT_TRUE(b.merge(a));
  EXPECT_EQ(a.text()->view(), "BbcdA");
  EXPECT_EQ(a.heads(), b.heads());
  EXPECT_EQ(a.heads().size(), 2u);
  // The next local change depends on both heads and on the author's own
  // previous change only through them.
  ASSERT_TRUE(a.splice(0, 0, ">"));
  ASSERT_TRUE(a.commit(5));
  EXPECT_EQ(a.changes().back().deps.size(), 2u);
  auto decoded = decode_change(*a.last_local_change());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hash, a.heads()[0]);
  EXPECT_EQ(decoded->time, 5);

  // Only a change that puts the root "text" writes that root key.
  const Bytes creation = *make(3, "x").last_local_change();
  EXPECT_EQ(change_writes_root_key(creation, "text"), true);
  EXPECT_EQ(change_writes_root_key(creation, "title"), false);
  EXPECT_EQ(change_writes_root_key(*a.last_local_change(), "text"), false);
  Document replaced = a.fork();
  ASSERT_TRUE(replaced.put_text_object());
  ASSERT_TRUE(replaced.commit(6));
  EXPECT_EQ(change_writes_root_key(*replaced.last_local_change(), "text"), true);
  EXPECT_FALSE(change_writes_root_key(Bytes{0x85, 0x6f, 0x4a, 0x83}, "text"));

  // Two fresh documents for one note: the larger id wins the "text" key whole.
  Document x = make(1, "mine");
  Document y = make(2, "theirs");
  EXPECT_EQ(x.text_object_id(), "1@01010101010101010101010101010101");
  ASSERT_TRUE(x.merge(y));
  EXPECT_EQ(x.text()->view(), "theirs");
  EXPECT_EQ(x.text_object_id(), "1@02020202020202020202020202020202");
  EXPECT_EQ(Document().text_object_id(), std::nullopt);
}

namespace {

// The chunks of `d`'s history, in document order.
std::vector<Bytes> history(const Document& d) {
  std::vector<Bytes> out;
  for (const auto& c : d.changes()) out.push_back(*d.change_bytes(c.hash));
  return out;
}

}  // namespace

TEST(AutomergeDocument, HeldBackChangesAreCheckedOnReceipt) {
  // c1 makes "hello"; c2 inserts "a" after 'h' and deletes the 'e' (3@).
  Document a = make(1, "hello");
  ASSERT_TRUE(a.splice(1, 1, "a"));
  ASSERT_TRUE(a.commit(2));
  const std::vector<Bytes> ch = history(a);
  const Bytes body2 = chunk_edit::body_of(ch[1]);
  ASSERT_NE(to_hex(ByteView(body2)).find("7e0103"), std::string::npos);
  // An unknown action code: refused when it arrives, although its
  // dependency is missing, and never queued or saved.
  const Bytes unknown_action = chunk_edit::rechunk(1, chunk_edit::patch(body2, "7e0103", "7e0903"));
  // A change sound on its own that fails against the document: its delete
  // names the text object (1@) instead of an element.
  const Bytes bad_target = chunk_edit::rechunk(1, chunk_edit::patch(body2, "7e0201", "7e027f"));
  // A valid change by another actor that also waits for c1.
  Document b = make(1, "hello");
  ASSERT_TRUE(b.set_actor(actor(2)));
  ASSERT_TRUE(b.splice(5, 0, "!"));
  ASSERT_TRUE(b.commit(3));
  const Bytes other = *b.last_local_change();

  {
    Document d;
    auto r = d.apply_change(unknown_action);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
    EXPECT_TRUE(d.queued_changes().empty());
  }
  {
    // Queued in an earlier call, failing only once released: the call that
    // brings the dependency succeeds, applies everything else that became
    // ready, and drops the failing change.
    Document d;
    ASSERT_TRUE(d.apply_changes(std::vector<Bytes>{bad_target, other}));
    EXPECT_EQ(d.queued_changes().size(), 2u);
    ASSERT_TRUE(d.apply_change(ch[0]));
    EXPECT_TRUE(d.queued_changes().empty());
    EXPECT_EQ(d.change_count(), 2u);
    EXPECT_EQ(d.text()->view(), "hello!");
  }
  {
    // Received in the same call: the error is this call's, and the changes
    // that could apply did, in that one call.
    Document d;
    auto r = d.apply_changes(std::vector<Bytes>{bad_target, ch[0], other});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
    EXPECT_EQ(d.change_count(), 2u);
    EXPECT_TRUE(d.queued_changes().empty());
    EXPECT_EQ(d.text()->view(), "hello!");
  }
}

TEST(AutomergeDocument, HeldBackDeflatedChangeIsKeptInflated) {
  Document a = make(1, "one");
  ASSERT_TRUE(a.splice(3, 0, " two"));
  ASSERT_TRUE(a.commit(2));
  const std::vector<Bytes> ch = history(a);
  const Bytes deflated = chunk_edit::rechunk(2, chunk_edit::stored_deflate(chunk_edit::body_of(ch[1])));
  // A deflated chunk carries the checksum of the change it holds.
  Bytes sealed = deflated;
  std::copy(ch[1].begin() + 4, ch[1].begin() + 8, sealed.begin() + 4);
  Document d;
  ASSERT_TRUE(d.apply_change(sealed));
  ASSERT_EQ(d.queued_changes().size(), 1u);
  EXPECT_EQ(d.queued_changes()[0], ch[1]);
  Bytes saved = *d.save(false);
  EXPECT_TRUE(std::equal(ch[1].begin(), ch[1].end(), saved.end() - static_cast<std::ptrdiff_t>(ch[1].size())));
  ASSERT_TRUE(d.apply_change(ch[0]));
  EXPECT_EQ(d.text()->view(), "one two");
  EXPECT_EQ(d.changes()[1].size, ch[1].size());
}

TEST(AutomergeDocument, TimesStayWithinWhatADocumentCanStore) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A commit time whose difference from the previous change's overflows is
  // clamped to the furthest time that fits.
  Document d = make(1, "a", 1700000000000);
  ASSERT_TRUE(d.splice(1, 0, "b"));
  ASSERT_TRUE(d.commit(kMin));
  EXPECT_EQ(d.changes().back().time, 1700000000000 + kMin);
  ASSERT_TRUE(d.splice(2, 0, "c"));
  ASSERT_TRUE(d.commit(kMax));
  EXPECT_EQ(d.changes().back().time, 1700000000000 + kMin + kMax);
  auto back = Document::load(*d.save());
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(back->heads(), d.heads());
  // Extreme times that fit are kept as given.
  Document e = make(1, "a", kMin);
  EXPECT_EQ(e.changes().back().time, kMin);

  // A change from elsewhere whose time cannot follow the last one here is
  // refused, not kept to make a document nobody can load.
  Document far = make(2, "z", kMax);
  Document here = make(1, "a", -1);
  auto r = here.apply_change(*far.last_local_change());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
  EXPECT_EQ(here.change_count(), 1u);
}

// A caller's op bound is checked against what the input declares before
// anything is built (the hook hears the count first), and the document
// keeps it: an edit or a change past it is TooLarge and leaves nothing.
TEST(AutomergeDocument, ACallersOpBoundHoldsOnLoadAndAfter) {
  Document src = make(1, "hello");  // the text object and five characters
  ASSERT_TRUE(src.merge(make(2, "xy")));  // a second change beside the first: 3 more ops
  const Bytes saved = *src.save();
  Bytes with_change = saved;
  {
    Document more = *Document::load(saved);
    ASSERT_TRUE(more.splice(0, 0, "ab"));
    more.commit(5);
    const Bytes chunk = *more.last_local_change();
    with_change.insert(with_change.end(), chunk.begin(), chunk.end());
  }
  struct Seen {
    int calls = 0;
    std::size_t ops = 0;
  };
  auto hook = [](void* ctx, std::size_t ops) {
    auto* seen = static_cast<Seen*>(ctx);
    ++seen->calls;
    seen->ops = ops;
  };
  struct Case {
    const Bytes* bytes;
    std::size_t max_ops;
    bool loads;
    std::size_t declared;
  };
  const Case cases[] = {
      {&saved, 9, true, 9},         // exactly at the bound
      {&saved, 8, false, 0},        // one op past it: refused before the hook
      {&with_change, 11, true, 11}, // a change after the document counts too
      {&with_change, 10, false, 0},
  };
  for (const Case& c : cases) {
    Seen seen;
    LoadOptions options;
    options.max_ops = c.max_ops;
    options.before_build = hook;
    options.context = &seen;
    auto d = Document::load(*c.bytes, options);
    SCOPED_TRACE(c.max_ops);
    if (!c.loads) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind, ErrorKind::TooLarge);
      EXPECT_EQ(seen.calls, 0);
      continue;
    }
    ASSERT_TRUE(d) << d.error().detail;
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ops, c.declared);
    EXPECT_EQ(d->max_ops(), c.max_ops);
  }

  // At its bound, the document takes no more ops: a splice and a received
  // change are both refused whole.
  LoadOptions tight;
  tight.max_ops = 10;
  Document d = *Document::load(saved, tight);
  EXPECT_TRUE(d.check_room(1));
  EXPECT_EQ(d.check_room(2).error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(d.splice(0, 0, "ab").error().kind, ErrorKind::TooLarge);
  EXPECT_FALSE(d.has_pending_ops());
  Document other = *Document::load(saved);
  ASSERT_TRUE(other.splice(0, 0, "ab"));
  other.commit(6);
  EXPECT_EQ(d.merge(other).error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(d.text()->view(), src.text()->view());
  EXPECT_EQ(d.fork().max_ops(), 10u);
}

}  // namespace document_test
