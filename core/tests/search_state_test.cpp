#include "kelo_core/search.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace search_state_test {

namespace {

using namespace kelo_core::search;

std::string note(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0190a1b2-c3d4-7e5f-8a6b-%012d", i);
  return buf;
}

// A note's text that waits for the index is replaced in the buffer it had:
// nothing of the longer old text may stay behind the new one.
TEST(NoteContent, AnOverwriteLeavesNothingOfTheOldTextInItsBuffer) {
  const auto rest_is_wiped = [](const std::string& s) {
    for (std::size_t i = s.size(); i < s.capacity(); ++i)
      if (s.data()[i] != '\0') return false;
    return true;
  };
  for (const bool by_move : {false, true}) {
    SCOPED_TRACE(by_move ? "moved in" : "copied in");
    NoteContent c{std::string(100, 't'), std::string(300, 'b')};
    const char* body = c.body.data();
    NoteContent shorter{"T", "short"};
    if (by_move)
      c = std::move(shorter);
    else
      c = shorter;
    ASSERT_EQ(c.body.data(), body);  // the same buffer, as the library keeps it
    EXPECT_EQ(c.body, "short");
    EXPECT_TRUE(rest_is_wiped(c.body));
    EXPECT_TRUE(rest_is_wiped(c.title));
  }
}

TEST(SearchIndexState, CleanlinessAndPersistedRevision) {
  SearchIndexState s;
  EXPECT_TRUE(s.is_clean());
  s.upsert(note(1), "T", "body words");
  EXPECT_FALSE(s.is_clean());
  const auto r = s.revision();
  s.mark_persisted(r);
  EXPECT_TRUE(s.is_clean());
  s.upsert(note(1), "T", "again");
  s.mark_persisted(r);
  EXPECT_FALSE(s.is_clean());
}

TEST(SearchIndexState, DirtyEntriesFollowTheWriters) {
  SearchIndexState s;
  s.upsert(note(1), "T", "b");
  s.remove_note_and_attachments(note(1));
  s.upsert(note(2), "T2", "b2");
  s.set_note_attachments(note(2), {{std::string(64, 'a'), "a", "x"}});
  const auto d = s.dirty_snapshot();
  ASSERT_EQ(d.inputs.size(), 2u);
  EXPECT_EQ(d.inputs[0], (DirtyInput{note(1), {std::nullopt, std::nullopt, true}}));
  EXPECT_EQ(d.inputs[1].note.content, (NoteContent{"T2", "b2"}));
  ASSERT_TRUE(d.inputs[1].note.attachments);
  EXPECT_EQ(d.inputs[1].note.attachments->size(), 1u);
  EXPECT_EQ(d.revision, s.revision());
}

TEST(SearchIndexState, The257thNoteOverflowsAndSettleClearsIt) {
  SearchIndexState s;
  for (int i = 0; i < 256; ++i) s.note_removed(note(i));
  EXPECT_EQ(s.dirty_snapshot().inputs.size(), 256u);
  EXPECT_FALSE(s.dirty_snapshot().overflowed);
  s.note_removed(note(255));  // an existing entry: no reset
  EXPECT_EQ(s.dirty_snapshot().inputs.size(), 256u);
  s.note_removed(note(256));
  auto d = s.dirty_snapshot();
  ASSERT_EQ(d.inputs.size(), 1u);
  EXPECT_EQ(d.inputs[0].note_id, note(256));
  EXPECT_TRUE(d.overflowed);

  // A stale revision settles nothing but still records what was written.
  s.settle_persisted(d.revision - 1, {note(256)});
  EXPECT_TRUE(s.dirty_snapshot().overflowed);
  EXPECT_EQ(s.dirty_snapshot().inputs.size(), 1u);
  s.settle_persisted(d.revision, {note(256)});
  d = s.dirty_snapshot();
  EXPECT_TRUE(d.inputs.empty());
  EXPECT_FALSE(d.overflowed);
  EXPECT_TRUE(s.is_clean());
}

// A batch of reindexed notes leaves the dirty set as the same notes
// reindexed one at a time: over entries already there, at and past the
// 256-note cap, and in either order of ids.
TEST(SearchIndexState, BatchOfReindexedNotesMatchesOneAtATime) {
  struct Case {
    const char* name;
    int first;
    int count;
    bool descending = false;
  };
  const Case cases[] = {
      {"empty batch", 0, 0},
      {"over an upserted and a removed note", 0, 4},
      {"up to the cap, two already there", 1, 255},
      {"past the cap", 0, 600},
      {"one past the cap, two already there", 1, 257},
      {"emptied twice, the last time leaving a full map", 3, 254 + 2 * 256},
      {"emptied three times, the last time leaving one note", 3, 254 + 2 * 256 + 1},
      {"past the cap, ids descending", 0, 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchIndexState one, batch;
    for (SearchIndexState* s : {&one, &batch}) {
      s->upsert(note(1), "Old", "old body");
      s->note_removed(note(2));
    }
    const auto before = batch.revision();
    std::vector<ReindexedNote> notes;
    for (int k = 0; k < c.count; ++k) {
      const int i = c.descending ? c.first + c.count - 1 - k : c.first + k;
      std::vector<AttachmentDoc> docs;
      if (i % 3 == 0) docs.push_back({std::string(64, 'a'), "f" + std::to_string(i), "scan " + std::to_string(i)});
      const NoteContent content{"T" + std::to_string(i), "body " + std::to_string(i)};
      one.note_reindexed(note(i), content.title, content.body, docs);
      notes.push_back({note(i), content, docs});
    }
    batch.notes_reindexed(std::move(notes));
    const auto want = one.dirty_snapshot();
    const auto got = batch.dirty_snapshot();
    EXPECT_EQ(got.inputs, want.inputs);
    EXPECT_EQ(got.overflowed, want.overflowed);
    EXPECT_EQ(batch.revision() != before, c.count > 0);
  }
}

TEST(SearchIndexState, ReplaceAndClear) {
  SearchIndexState s;
  s.upsert(note(1), "", "kept words");
  s.set_delta_cursor(DeltaCursor{{}, 1, 30});
  InvertedIndex other;
  other.add({note(2), "", "other words"});
  s.replace(std::move(other));
  EXPECT_TRUE(s.dirty_snapshot().inputs.empty());
  EXPECT_EQ(s.query_exact("other").size(), 1u);
  const auto before = s.revision();
  s.clear();
  EXPECT_TRUE(s.query_exact("other").empty());
  EXPECT_EQ(s.delta_cursor(), std::nullopt);
  EXPECT_EQ(s.revision(), before);
  EXPECT_FALSE(s.is_clean());
}

// A writer that dies half-way leaves the index unusable: no hits, no
// changes, and above all no snapshot that a persist could write over the
// stored index.
TEST(SearchIndexState, FailedWriterBlocksSnapshots) {
  SearchIndexState s;
  s.upsert(note(1), "", "alpha words");
  s.set_fault_hook_for_testing([](std::string_view where) {
    if (where == "index") throw std::bad_alloc();
  });
  EXPECT_THROW(s.upsert(note(2), "", "beta words"), std::bad_alloc);
  s.set_fault_hook_for_testing(nullptr);
  EXPECT_TRUE(s.index_failed());
  EXPECT_EQ(s.snapshot(), std::nullopt);
  EXPECT_TRUE(s.query_exact("alpha").empty());
  const auto r = s.revision();
  s.upsert(note(3), "", "gamma");
  s.remove_note_and_attachments(note(1));
  EXPECT_EQ(s.revision(), r);
  // A fresh index from hydration makes the state usable again.
  s.replace(InvertedIndex());
  EXPECT_FALSE(s.index_failed());
  EXPECT_TRUE(s.snapshot().has_value());
}

// A failed dirty map still lets the index change but records nothing and
// reports overflow, so the next persist writes everything.
TEST(SearchIndexState, FailedDirtyMapForcesFullSnapshot) {
  SearchIndexState s;
  s.set_fault_hook_for_testing([](std::string_view where) {
    if (where == "dirty") throw std::bad_alloc();
  });
  EXPECT_THROW(s.upsert(note(1), "", "alpha"), std::bad_alloc);
  s.set_fault_hook_for_testing(nullptr);
  const auto r = s.revision();
  s.upsert(note(2), "", "beta");
  EXPECT_EQ(s.revision(), r + 1);
  EXPECT_EQ(s.query_exact("beta").size(), 1u);
  const auto d = s.dirty_snapshot();
  EXPECT_TRUE(d.inputs.empty());
  EXPECT_TRUE(d.overflowed);
}

}  // namespace

}  // namespace search_state_test
