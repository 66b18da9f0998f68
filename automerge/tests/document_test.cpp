// Behaviour of the document API around the byte formats: splice positions
// and their errors, the held-back queue, duplicate sequence numbers, open
// transactions, actors, and text at given heads.
#include <gtest/gtest.h>

#include "automerge/automerge.hpp"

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

  // Two fresh documents for one note: the larger id wins the "text" key whole.
  Document x = make(1, "mine");
  Document y = make(2, "theirs");
  EXPECT_EQ(x.text_object_id(), "1@01010101010101010101010101010101");
  ASSERT_TRUE(x.merge(y));
  EXPECT_EQ(x.text()->view(), "theirs");
  EXPECT_EQ(x.text_object_id(), "1@02020202020202020202020202020202");
  EXPECT_EQ(Document().text_object_id(), std::nullopt);
}
