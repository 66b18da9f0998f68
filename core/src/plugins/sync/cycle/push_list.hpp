// The list of blobs one attempt pushes, as the planes and the note walk
// build it, and what the push does with it once the server answered.
//
// Rows are grouped by step: whatever the order the planes run in, the rows
// go out notes first, then attachment uploads, pending attachment
// deletions, the attachments catalog, the singletons, conversations,
// pending conversation deletions, the memory catalog, the personality,
// memory entries and pending memory deletions; inside a step, in the order
// added (each step adds in ascending id order). That order decides which
// chunk a row travels in.
//
// A plane that queues a pending deletion registers the clear of its queue
// with after_push: it is called once, after the last chunk was accepted,
// with the ids of the tombstones the server listed as accepted, so a
// tombstone the server did not take stays queued. A plane whose blob needs
// a follow-up once accepted (a gate baseline) registers it with
// on_accepted.
//
// Thread safety: belongs to one attempt on the cycle's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugins/sync/cycle/engine.hpp"

namespace kelo_core::plugins::sync::push_list {

using engine::BlobId;
using engine::PushBlob;

// In send order.
enum class Section : std::uint8_t {
  Notes = 0,
  AttachmentUploads,
  AttachmentDeletions,
  AttachmentsCatalog,
  Singletons,
  Conversations,
  ConversationDeletions,
  MemoryCatalog,
  Personality,
  MemoryEntries,
  MemoryDeletions,
};
inline constexpr std::size_t kSections = 11;

// The ids of every tombstone row the server listed as accepted, over all
// chunks of the push.
using QueueClear = std::function<void(const std::set<BlobId>& accepted_tombstones)>;
using OnAccepted = std::function<void()>;

class PushList {
 public:
  void add(Section section, PushBlob row);
  bool empty() const noexcept;
  std::size_t size() const noexcept;

  // The CRDT heads a pushed note carries; they become its baseline's heads
  // once accepted.
  void set_heads(const BlobId& id, std::vector<std::string> heads);
  // Empty when none were set.
  std::vector<std::string> heads(const BlobId& id) const;

  void after_push(QueueClear clear);
  // Called every time a push lists `id` as accepted.
  void on_accepted(const BlobId& id, OnAccepted call);

  // Every row in send order; the list is left empty.
  std::vector<PushBlob> take_rows();

  // For the push: the registered follow-ups.
  void run_on_accepted(const BlobId& id) const;
  void run_after_push(const std::set<BlobId>& accepted_tombstones) const;

 private:
  std::array<std::vector<PushBlob>, kSections> rows_;
  std::map<BlobId, std::vector<std::string>> heads_;
  std::vector<QueueClear> clears_;
  std::multimap<BlobId, OnAccepted> accepted_;
};

}  // namespace kelo_core::plugins::sync::push_list
