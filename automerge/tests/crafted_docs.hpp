// Generators of crafted documents shared by the crafted-document tests and
// the benchmark: shapes that cost a careless reader far more than a plain
// document of the same size.
#pragma once

#include <sodium.h>

#include <cstring>
#include <vector>

#include "automerge/automerge.hpp"
#include "chunk_edit.hpp"

namespace crafted_docs {

using automerge::Bytes;
using chunk_edit::put_uleb;
using chunk_edit::rechunk;

inline void put_sleb(Bytes& out, std::int64_t v) {
  while (true) {
    auto b = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

// A chain of changes without ops by one actor, each depending on the one
// before. With `cluster`, each change's time is varied until the first
// bytes of its hash fall in one sixteenth of the slots of a table indexed
// by them unkeyed (about sixteen tries per change).
inline std::vector<Bytes> op_less_chain(std::size_t n, bool cluster) {
  std::vector<Bytes> out;
  out.reserve(n);
  std::uint8_t prev[32] = {};
  std::int64_t time = 1700000000000;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes chunk;
    std::uint8_t hash[32];
    for (;; ++time) {
      Bytes body;
      if (i == 0) {
        body.push_back(0);
      } else {
        body.push_back(1);
        body.insert(body.end(), prev, prev + 32);
      }
      body.push_back(16);
      body.insert(body.end(), 16, 0xab);
      put_uleb(body, i + 1);  // seq
      body.push_back(1);      // startOp
      put_sleb(body, time);
      body.push_back(0);  // no message
      body.push_back(0);  // no other actors
      body.push_back(0);  // no columns
      chunk = rechunk(1, body);
      Bytes hashed(chunk.begin() + 8, chunk.end());
      crypto_hash_sha256(hash, hashed.data(), hashed.size());
      // Slot bits 13..16 of a 2^17-slot table: bits 5..7 of byte 1, bit 0 of byte 2.
      if (!cluster || ((hash[1] & 0xe0) == 0 && (hash[2] & 1) == 0)) break;
    }
    ++time;
    std::memcpy(prev, hash, 32);
    out.push_back(std::move(chunk));
  }
  return out;
}

// A saved document of one text built by n one-character changes, each by
// its own actor when `many_actors`, else all by one.
inline Bytes one_op_changes(std::size_t n, bool many_actors) {
  automerge::Document d;
  (void)d.set_actor(automerge::ActorId(16, 0));
  (void)d.put_text_object();
  d.commit(1);
  for (std::size_t i = 0; i < n; ++i) {
    if (many_actors) {
      automerge::ActorId a(16, 0);
      std::memcpy(a.data(), &i, sizeof i);
      a[15] = 1;
      (void)d.set_actor(a);
    }
    (void)d.splice(0, 0, "x");
    d.commit(static_cast<std::int64_t>(2 + i));
  }
  return *d.save(false);
}

}  // namespace crafted_docs
