// Change chunks: canonical encoding, strict decoding, chunk framing, and the
// hashing and compression primitives they rest on.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "change_data.hpp"
#include "codec.hpp"
#include "columns.hpp"
#include "keyed_hash.hpp"

namespace automerge::detail {

void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

namespace {

struct ProcessKey {
  std::uint8_t bytes[crypto_shorthash_KEYBYTES];
  std::uint64_t seed;
  ProcessKey() {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(bytes, sizeof bytes);
    randombytes_buf(&seed, sizeof seed);
  }
};

const ProcessKey& process_key() {
  static const ProcessKey key;
  return key;
}

}  // namespace

std::uint64_t hash_seed() { return process_key().seed; }

std::uint64_t keyed_bytes_hash(const void* p, std::size_t n) {
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, static_cast<const std::uint8_t*>(p), n, process_key().bytes);
  std::uint64_t v;
  std::memcpy(&v, out, sizeof v);
  return v;
}

namespace {

// Hashing every change is most of the work of loading a document. OpenSSL's
// SHA-256 uses the CPU's SHA instructions where there are some (several
// times faster than libsodium's portable code). Its low-level calls are
// deprecated in favour of EVP, whose per-call dispatch costs about a third
// of hashing a typical 60-byte change; they take no provider and cannot
// fail.
ChangeHash sha256_2(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
  SHA256_CTX st;
  SHA256_Init(&st);
  SHA256_Update(&st, a, an);
  if (bn) SHA256_Update(&st, b, bn);
  ChangeHash h;
  SHA256_Final(h.data(), &st);
  return h;
}

}  // namespace

ChangeHash sha256(const std::uint8_t* p, std::size_t n) { return sha256_2(p, n, nullptr, 0); }

ChangeHash sha256(const std::uint8_t* head, std::size_t head_len, const std::uint8_t* body, std::size_t body_len) {
  return sha256_2(head, head_len, body, body_len);
}

namespace {

// zlib keeps the text it last read or wrote in its window (and, deflating,
// in its hash tables): its memory is wiped before it goes, as the text
// itself is. Each block carries its size ahead of what zlib is given.
constexpr std::size_t kZlibHead = alignof(std::max_align_t);

voidpf wiping_zalloc(voidpf, uInt items, uInt size) {
  const std::size_t n = std::size_t{items} * size;
  auto* b = static_cast<unsigned char*>(std::malloc(kZlibHead + n));
  if (b == nullptr) return Z_NULL;
  std::memcpy(b, &n, sizeof n);
  return b + kZlibHead;
}

void wiping_zfree(voidpf, voidpf p) {
  if (p == nullptr) return;
  auto* b = static_cast<unsigned char*>(p) - kZlibHead;
  std::size_t n = 0;
  std::memcpy(&n, b, sizeof n);
  wipe(p, n);
  std::free(b);
}

// A pool thread inflates a column of nearly every note it reads. The inflate
// state (the first block zlib asks for, some 7 KB) is kept for the thread's
// next stream instead of going back to malloc each time: a block that size
// takes malloc's slow paths, on every thread at once. It is wiped when zlib
// lets it go, as any block is, so it holds nothing between streams; zlib
// sets it up afresh at each inflateInit.
struct KeptInflateBlock {
  unsigned char* block = nullptr;  // kZlibHead + size bytes, size in front
  std::size_t size = 0;
  bool lent = false;
  ~KeptInflateBlock();
};

// Set once the thread's block is destroyed; trivially destructible, so still
// readable while the thread's other destructors run.
thread_local bool kept_inflate_block_gone = false;
thread_local KeptInflateBlock kept_inflate_block;

KeptInflateBlock::~KeptInflateBlock() {
  kept_inflate_block_gone = true;
  std::free(block);
}

voidpf inflate_zalloc(voidpf opaque, uInt items, uInt size) {
  const std::size_t n = std::size_t{items} * size;
  if (kept_inflate_block_gone) return wiping_zalloc(opaque, items, size);
  KeptInflateBlock& kept = kept_inflate_block;
  if (kept.lent || (kept.block != nullptr && kept.size != n)) return wiping_zalloc(opaque, items, size);
  if (kept.block == nullptr) {
    auto* fresh = static_cast<unsigned char*>(wiping_zalloc(opaque, items, size));
    if (fresh == Z_NULL) return Z_NULL;
    kept.block = fresh - kZlibHead;
    kept.size = n;
  }
  kept.lent = true;
  return kept.block + kZlibHead;
}

void inflate_zfree(voidpf opaque, voidpf p) {
  if (p == nullptr) return;
  if (!kept_inflate_block_gone) {
    KeptInflateBlock& kept = kept_inflate_block;
    if (kept.block != nullptr && p == kept.block + kZlibHead) {
      wipe(p, kept.size);
      kept.lent = false;
      return;
    }
  }
  wiping_zfree(opaque, p);
}

}  // namespace

Bytes deflate_raw(ByteView in) {
  z_stream zs{};
  zs.zalloc = wiping_zalloc;
  zs.zfree = wiping_zfree;
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  return out;
}

std::optional<Bytes> inflate_raw(ByteView in, std::size_t limit, bool complete) {
  Bytes out;
  if (!inflate_raw_into(in, limit, complete, out)) return std::nullopt;
  return out;
}

bool inflate_raw_into(ByteView in, std::size_t limit, bool complete, Bytes& out) {
  out.clear();
  z_stream zs{};
  zs.zalloc = inflate_zalloc;
  zs.zfree = inflate_zfree;
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  // Inflated straight into `out`, which grows within its room and past it
  // by a copy that wipes what it leaves: no stray copy of the text stays
  // behind in freed memory.
  std::size_t used = 0;
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;  // one byte past the limit tells it was passed
  const auto grow = [&] {
    const std::size_t want =
        std::min(cap, out.empty() ? std::max<std::size_t>(1024, in.size() < cap / 4 ? in.size() * 4 : cap)
                                  : (out.size() < cap / 2 ? out.size() * 2 : cap));
    if (want <= out.capacity()) {
      out.resize(want);
      return;
    }
    Bytes bigger(want);
    if (used != 0) std::memcpy(bigger.data(), out.data(), used);
    wipe(out);
    out.swap(bigger);
  };
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (true) {
    if (used == out.size()) {
      if (used >= cap) {
        rc = Z_DATA_ERROR;
        break;
      }
      grow();
    }
    const std::size_t room = std::min<std::size_t>(out.size() - used, UINT_MAX);
    zs.next_out = out.data() + used;
    zs.avail_out = static_cast<uInt>(room);
    // All the input is there from the start: Z_FINISH lets zlib skip its
    // window while the output fits. It decodes as Z_NO_FLUSH does, but says
    // Z_BUF_ERROR where that says Z_OK (not finished yet), so both read alike.
    rc = inflate(&zs, Z_FINISH);
    if (rc == Z_BUF_ERROR) rc = Z_OK;
    const std::size_t got = room - zs.avail_out;
    used += got;
    if (used > limit) {
      rc = Z_DATA_ERROR;
      break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;
    if (zs.avail_in == 0 && got == 0) break;  // input ended without a final block
  }
  const bool all_input = zs.avail_in == 0;
  inflateEnd(&zs);
  // A stream cut after a sync flush has no final block; change chunks
  // written that way are accepted, document columns are not.
  const bool whole = rc == Z_STREAM_END && all_input;
  const bool cut = !complete && (rc == Z_OK || rc == Z_BUF_ERROR) && all_input;
  if (!whole && !cut) {
    wipe(out);
    out.clear();
    return false;
  }
  out.resize(used);  // what lies past it was never written
  return true;
}

ChangeHash write_chunk(Bytes& out, std::uint8_t type, ByteView body) {
  std::uint8_t hdr[11];
  hdr[0] = type;
  const auto hn = static_cast<std::size_t>(write_uleb(hdr + 1, body.size()) - hdr);
  ChangeHash h = sha256_2(hdr, hn, body.data(), body.size());
  put_bytes(out, kMagic, 4);
  put_bytes(out, h.data(), 4);
  put_bytes(out, hdr, hn);
  put_bytes(out, body.data(), body.size());
  return h;
}

RawChunk read_chunk(Reader& r) {
  RawChunk c;
  const std::uint8_t* start = r.pos();
  const std::uint8_t* magic = r.take(4);
  if (std::memcmp(magic, kMagic, 4) != 0) throw DecodeError{"bad magic"};
  std::memcpy(c.checksum, r.take(4), 4);
  c.type = r.byte();
  std::uint64_t len = r.uleb();
  if (len > r.left()) throw DecodeError{"chunk runs past the end"};
  const std::uint8_t* body = r.take(static_cast<std::size_t>(len));
  c.body = ByteView(body, static_cast<std::size_t>(len));
  c.whole = ByteView(start, static_cast<std::size_t>(r.pos() - start));
  return c;
}

namespace {

struct Column {
  std::uint32_t spec;
  const Bytes* data;
};

void write_columns(Bytes& out, const Column* cols, std::size_t ncols) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < ncols; ++i)
    if (!cols[i].data->empty()) ++n;
  put_uleb(out, n);
  for (std::size_t i = 0; i < ncols; ++i) {
    if (cols[i].data->empty()) continue;
    put_uleb(out, cols[i].spec);
    put_uleb(out, cols[i].data->size());
  }
  for (std::size_t i = 0; i < ncols; ++i)
    if (!cols[i].data->empty()) put_bytes(out, cols[i].data->data(), cols[i].data->size());
}

// Writes through a pointer into room sized beforehand: byte-wise vector
// appends were most of the cost of encoding a small change.
struct RawWriter {
  std::uint8_t* w;
  void byte(std::uint8_t b) { *w++ = b; }
  void uleb(std::uint64_t v) { w = write_uleb(w, v); }
  void sleb(std::int64_t v) { w = write_sleb(w, v); }
  void bytes(const void* p, std::size_t n) {
    // Mostly a 16-byte actor or one character: two overlapping fixed-size
    // copies each rather than a library call.
    const auto* s = static_cast<const std::uint8_t*>(p);
    if (n >= 8 && n <= 16) {
      std::memcpy(w, s, 8);
      std::memcpy(w + n - 8, s + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(w, s, 4);
      std::memcpy(w + n - 4, s + n - 4, 4);
    } else if (n > 0 && n < 4) {
      w[0] = s[0];
      w[n / 2] = s[n / 2];
      w[n - 1] = s[n - 1];
    } else if (n > 16) {
      std::memcpy(w, s, n);
    }
    w += n;
  }
};

// Grows `body` by `room` bytes and hands `fill` a writer at the old end;
// trims `body` to what was written.
template <class Fill>
void write_raw(Bytes& body, std::size_t room, const Fill& fill) {
  const std::size_t old = body.size();
  body.resize(old + room);
  RawWriter out{body.data() + old};
  fill(out);
  body.resize(static_cast<std::size_t>(out.w - body.data()));
}

// Most changes in a keystroke trace hold a single op with at most one
// predecessor. Each of its columns is then one canonical run: a literal
// of one value (0x7f, the value), or a boolean run pair; columns that would
// hold only nulls are left out, as the general encoder does. Writing these
// directly skips the run-length machinery, which dominates for tiny changes;
// each run's length is known before its bytes, so the column metadata and
// then the data are written straight out.
template <class Op>
std::size_t single_op_columns_room(const Op& op) {
  // The count, twelve (spec, length) pairs, twelve runs of a marker and a
  // LEB at most.
  return 1 + 12 * (5 + 10) + 12 * 11 + op.key_str.size() + op.value.size();
}

template <class Op, class Local>
void write_single_op_columns(RawWriter& w, const Op& op, const RawId* pred, const Local& local) {
  constexpr std::uint8_t kOne = 0x7f;  // sLEB -1: a literal of one value
  // A non-negative sLEB takes the bytes of a uLEB of twice its value.
  const auto sleb_len = [](std::uint64_t v) { return uleb_len(v << 1); };
  const bool obj = op.obj_counter != 0;
  const std::uint64_t obj_actor = obj ? local(op.obj_actor) : 0;
  const bool key_actor = !op.key_is_string && op.key_counter != 0;
  const std::uint64_t key_act = key_actor ? local(op.key_actor) : 0;
  const std::uint64_t meta = (static_cast<std::uint64_t>(op.value.size()) << 4) | op.value_type;
  const std::uint64_t pred_actor = pred ? local(pred->actor) : 0;
  std::uint32_t spec[12];
  std::size_t len[12];
  std::size_t n = 0;
  const auto column = [&](std::uint32_t sp, std::size_t l) {
    spec[n] = sp;
    len[n++] = l;
  };
  if (obj) {
    column(col::kObjActor, 1 + uleb_len(obj_actor));
    column(col::kObjCtr, 1 + uleb_len(op.obj_counter));
  }
  if (op.key_is_string) {
    column(col::kKeyStr, 1 + uleb_len(op.key_str.size()) + op.key_str.size());
  } else {
    if (key_actor) column(col::kKeyActor, 1 + uleb_len(key_act));
    column(col::kKeyCtr, 1 + sleb_len(op.key_counter));
  }
  column(col::kInsert, op.insert ? 2 : 1);  // an empty run of false first
  column(col::kAction, 1 + uleb_len(op.action));
  column(col::kValMeta, 1 + uleb_len(meta));
  if (!op.value.empty()) column(col::kVal, op.value.size());
  column(col::kPredNum, 2);
  if (pred) {
    column(col::kPredActor, 1 + uleb_len(pred_actor));
    column(col::kPredCtr, 1 + sleb_len(pred->counter));
  }
  w.uleb(n);
  for (std::size_t i = 0; i < n; ++i) {
    w.uleb(spec[i]);
    w.uleb(len[i]);
  }
  if (obj) {
    w.byte(kOne);
    w.uleb(obj_actor);
    w.byte(kOne);
    w.uleb(op.obj_counter);
  }
  if (op.key_is_string) {
    w.byte(kOne);
    w.uleb(op.key_str.size());
    w.bytes(op.key_str.data(), op.key_str.size());
  } else {
    if (key_actor) {
      w.byte(kOne);
      w.uleb(key_act);
    }
    w.byte(kOne);
    w.sleb(static_cast<std::int64_t>(op.key_counter));
  }
  if (op.insert) w.byte(0);
  w.byte(1);
  w.byte(kOne);
  w.uleb(op.action);
  w.byte(kOne);
  w.uleb(meta);
  w.bytes(op.value.data(), op.value.size());
  w.byte(kOne);
  w.byte(pred ? 1 : 0);
  if (pred) {
    w.byte(kOne);
    w.uleb(pred_actor);
    w.byte(kOne);
    w.sleb(static_cast<std::int64_t>(pred->counter));
  }
}

// Everything in front of the op columns: deps, author, seq, startOp, time,
// message and the other actors (already in table order).
class ChangeHead {
 public:
  ChangeHead(std::span<const ChangeHash> deps, std::span<const Bytes> actors, std::uint32_t author,
             std::uint64_t seq, std::uint64_t start_op, std::int64_t time,
             const std::string* message, std::span<const std::uint32_t> others)
      : deps_(deps), actors_(actors), author_(author), seq_(seq), start_op_(start_op), time_(time),
        message_(message), others_(others) {}
  // At most what write() writes.
  std::size_t room() const {
    std::size_t r = 10 + deps_.size() * 32 + 10 + actors_[author_].size() + 3 * 10 + 10 +
                    (message_ ? message_->size() : 0) + 10;
    for (std::uint32_t o : others_) r += 10 + actors_[o].size();
    return r;
  }
  void write(RawWriter& w) const {
    w.uleb(deps_.size());
    for (const ChangeHash& d : deps_) w.bytes(d.data(), d.size());
    const Bytes& a = actors_[author_];
    w.uleb(a.size());
    w.bytes(a.data(), a.size());
    w.uleb(seq_);
    w.uleb(start_op_);
    w.sleb(time_);
    const std::size_t msg_len = message_ ? message_->size() : 0;
    w.uleb(msg_len);
    if (message_) w.bytes(message_->data(), msg_len);
    w.uleb(others_.size());
    for (std::uint32_t o : others_) {
      w.uleb(actors_[o].size());
      w.bytes(actors_[o].data(), actors_[o].size());
    }
  }

 private:
  std::span<const ChangeHash> deps_;
  std::span<const Bytes> actors_;
  std::uint32_t author_;
  std::uint64_t seq_, start_op_;
  std::int64_t time_;
  const std::string* message_;
  std::span<const std::uint32_t> others_;
};

// Encoders and buffers reused across calls: encoding runs once per change
// on load, so allocations here dominate otherwise.
struct Scratch {
  RleEncoder<std::uint64_t> obj_actor, obj_ctr, key_actor, action, pred_num, pred_actor;
  DeltaEncoder key_ctr, pred_ctr;
  RleEncoder<std::string_view> key_str;
  BoolEncoder insert;
  ValueEncoder value;
  Bytes body;
  std::vector<std::uint32_t> others;
  void reset() {
    obj_actor.reset();
    obj_ctr.reset();
    key_actor.reset();
    action.reset();
    pred_num.reset();
    pred_actor.reset();
    key_ctr.reset();
    pred_ctr.reset();
    key_str.reset();
    insert.reset();
    value.reset();
    others.clear();
  }
};

// What a change's body holds besides its ops.
struct BodyHead {
  std::uint32_t author;
  std::uint64_t seq, start_op;
  std::int64_t time;
  const std::string* message;
  std::span<const ChangeHash> deps;
  std::string_view extra;
  std::size_t op_count;
};

// One op as the encoder reads it, its preds beside it.
struct OpRef {
  SmallChange::Op op;
  std::span<const RawId> pred;
};

// Appends the body of a change chunk to `body`, through the scratch
// buffers; op i comes from `op_at(i)` (an OpRef, or something holding
// one's fields). The caller wipes the value column (and the body) when
// done.
template <class OpAt>
void encode_body(const BodyHead& c, const OpAt& op_at, std::span<const Bytes> actors, Scratch& sc, Bytes& body) {
  // Local actor table: the author, then every other actor the ops name, by bytes.
  sc.reset();
  std::vector<std::uint32_t>& others = sc.others;
  auto note = [&](std::uint32_t a) {
    if (a != c.author) others.push_back(a);
  };
  for (std::size_t i = 0; i < c.op_count; ++i) {
    const OpRef r = op_at(i);
    const auto& op = r.op;
    if (op.obj_counter != 0) note(op.obj_actor);
    if (!op.key_is_string && op.key_counter != 0) note(op.key_actor);
    for (const RawId& p : r.pred) note(p.actor);
  }
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  std::sort(others.begin(), others.end(),
            [&](std::uint32_t a, std::uint32_t b) { return actors[a] < actors[b]; });
  auto local = [&](std::uint32_t a) -> std::uint64_t {
    if (a == c.author) return 0;
    for (std::size_t i = 0; i < others.size(); ++i)
      if (others[i] == a) return i + 1;
    return 0;  // unreachable: every actor was collected above
  };

  const ChangeHead head(c.deps, actors, c.author, c.seq, c.start_op, c.time, c.message, others);
  if (c.op_count == 1 && op_at(0).pred.size() <= 1) {
    const OpRef r = op_at(0);
    write_raw(body, head.room() + single_op_columns_room(r.op), [&](RawWriter& w) {
      head.write(w);
      write_single_op_columns(w, r.op, r.pred.empty() ? nullptr : &r.pred[0], local);
    });
  } else if (c.op_count == 0) {
    write_raw(body, head.room() + 1, [&](RawWriter& w) {
      head.write(w);
      w.byte(0);  // no columns
    });
  } else {
    write_raw(body, head.room(), [&](RawWriter& w) { head.write(w); });
    auto& obj_actor = sc.obj_actor;
    auto& obj_ctr = sc.obj_ctr;
    auto& key_actor = sc.key_actor;
    auto& action = sc.action;
    auto& pred_num = sc.pred_num;
    auto& pred_actor = sc.pred_actor;
    auto& key_ctr = sc.key_ctr;
    auto& pred_ctr = sc.pred_ctr;
    auto& key_str = sc.key_str;
    auto& insert = sc.insert;
    auto& value = sc.value;
    for (std::size_t i = 0; i < c.op_count; ++i) {
      const OpRef r = op_at(i);
      const auto& op = r.op;
      if (op.obj_counter == 0) {
        obj_actor.append_null();
        obj_ctr.append_null();
      } else {
        obj_actor.append_value(local(op.obj_actor));
        obj_ctr.append_value(op.obj_counter);
      }
      if (op.key_is_string) {
        key_actor.append_null();
        key_ctr.append(std::nullopt);
        key_str.append_value(op.key_str);
      } else {
        if (op.key_counter == 0)
          key_actor.append_null();
        else
          key_actor.append_value(local(op.key_actor));
        key_ctr.append_value(static_cast<std::int64_t>(op.key_counter));
        key_str.append_null();
      }
      insert.append(op.insert);
      action.append_value(op.action);
      value.append(op.value_type, reinterpret_cast<const std::uint8_t*>(op.value.data()),
                   op.value.size());
      pred_num.append_value(r.pred.size());
      for (const RawId& p : r.pred) {
        pred_actor.append_value(local(p.actor));
        pred_ctr.append_value(static_cast<std::int64_t>(p.counter));
      }
    }
    Column cols[12];
    std::size_t n = 0;
    // Columns holding only nulls are left out.
    if (obj_actor.any()) cols[n++] = {col::kObjActor, &obj_actor.finish()};
    if (obj_ctr.any()) cols[n++] = {col::kObjCtr, &obj_ctr.finish()};
    if (key_actor.any()) cols[n++] = {col::kKeyActor, &key_actor.finish()};
    if (key_ctr.any()) cols[n++] = {col::kKeyCtr, &key_ctr.finish()};
    if (key_str.any()) cols[n++] = {col::kKeyStr, &key_str.finish()};
    cols[n++] = {col::kInsert, &insert.finish()};
    cols[n++] = {col::kAction, &action.finish()};
    cols[n++] = {col::kValMeta, &value.finish_meta()};
    cols[n++] = {col::kVal, &value.raw()};
    cols[n++] = {col::kPredNum, &pred_num.finish()};
    if (pred_actor.any()) cols[n++] = {col::kPredActor, &pred_actor.finish()};
    if (pred_ctr.any()) cols[n++] = {col::kPredCtr, &pred_ctr.finish()};
    write_columns(body, cols, n);
  }
  put_bytes(body, c.extra.data(), c.extra.size());
}

thread_local Scratch scratch;

// After a call that wiped the scratch's content: a large change's buffers are
// not kept for the next one.
void shed_scratch() {
  if (scratch.body.capacity() + scratch.value.raw().capacity() > kKeptScratchBytes) scratch = Scratch{};
}

}  // namespace

namespace {

// Appends the body of `c` to `body`. When reading an op throws, what was
// written of note text is wiped before the error goes on.
void encode_rows(const RowChange& c, std::span<const Bytes> actors, Bytes& body) {
  const BodyHead head{c.author, c.seq, c.start_op, c.time, c.message, c.deps, c.extra, c.op_count};
  // The preds of the op last read: an op is read whole before the next.
  thread_local std::vector<RawId> preds;
  try {
    encode_body(
        head,
        [&](std::size_t i) {
          OpRef r;
          c.op_at(c.context, i, r.op, preds);
          r.pred = preds;
          return r;
        },
        actors, scratch, body);
  } catch (...) {
    wipe(body);
    wipe(scratch.value.raw());
    throw;
  }
}

}  // namespace

void append_row_change_body(const RowChange& c, std::span<const Bytes> actors, BodyBuffer& out) {
  Bytes& body = scratch.body;
  body.clear();
  encode_rows(c, actors, body);
  std::uint8_t* w = out.room(body.size());
  std::memcpy(w, body.data(), body.size());
  out.set_end(w + body.size());
  wipe(body);
  wipe(scratch.value.raw());
  shed_scratch();
}

namespace {

// The columns of `c` in `sc` (the change's head in sc.body) and in `cols`;
// their count. The value bytes are not copied: `values` gets them in op
// order, and the value column's entry is left without data.
std::size_t stretch_columns(const StretchChange& c, std::span<const Bytes> actors, Scratch& sc,
                            std::vector<ByteView>& values, Column* cols) {
  sc.reset();
  values.clear();
  std::vector<std::uint32_t>& others = sc.others;
  auto note = [&](std::uint32_t a) {
    if (a != c.author) others.push_back(a);
  };
  for (const TextStretch& s : c.stretches) {
    if (s.op.obj_counter != 0) note(s.op.obj_actor);
    if (!s.op.key_is_string && s.op.key_counter != 0) note(s.op.key_actor);
    if (s.op.pred) note(s.op.pred->actor);
  }
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  std::sort(others.begin(), others.end(), [&](std::uint32_t a, std::uint32_t b) { return actors[a] < actors[b]; });
  auto local = [&](std::uint32_t a) -> std::uint64_t {
    if (a == c.author) return 0;
    for (std::size_t i = 0; i < others.size(); ++i)
      if (others[i] == a) return i + 1;
    return 0;  // unreachable: every actor was collected above
  };
  const ChangeHead head(c.deps, actors, c.author, c.seq, c.start_op, c.time, c.message, others);
  Bytes& body = sc.body;
  body.clear();
  write_raw(body, head.room(), [&](RawWriter& w) { head.write(w); });
  for (const TextStretch& s : c.stretches) {
    const SmallChange::Op& op = s.op;
    // A stretch of typed characters is the same ops one by one would be:
    // the first keyed as given, each next to the one before it.
    const std::uint64_t n = s.count == 0 ? 1 : s.count;
    if (op.obj_counter == 0) {
      sc.obj_actor.append_run(std::nullopt, n);
      sc.obj_ctr.append_run(std::nullopt, n);
    } else {
      sc.obj_actor.append_run(local(op.obj_actor), n);
      sc.obj_ctr.append_run(op.obj_counter, n);
    }
    if (op.key_is_string) {
      sc.key_actor.append_null();
      sc.key_ctr.append(std::nullopt);
      sc.key_str.append_value(op.key_str);
    } else {
      if (op.key_counter == 0)
        sc.key_actor.append_null();
      else
        sc.key_actor.append_value(local(op.key_actor));
      sc.key_ctr.append_value(static_cast<std::int64_t>(op.key_counter));
      sc.key_str.append_null();
    }
    if (s.count > 0) {
      sc.key_actor.append_run(std::uint64_t{0}, n - 1);
      sc.key_ctr.append_consecutive(static_cast<std::int64_t>(s.first), n - 1);
      sc.key_str.append_run(std::nullopt, n - 1);
      sc.insert.append_run(true, n);
      sc.action.append_run(std::uint64_t{kSet}, n);
      sc.value.append_scalars_meta(reinterpret_cast<const std::uint8_t*>(op.value.data()), op.value.size());
      values.emplace_back(reinterpret_cast<const std::uint8_t*>(op.value.data()), op.value.size());
      sc.pred_num.append_run(std::uint64_t{0}, n);
      continue;
    }
    sc.insert.append(op.insert);
    sc.action.append_value(op.action);
    sc.value.append_meta(op.value_type, op.value.size());
    if (!op.value.empty()) values.emplace_back(reinterpret_cast<const std::uint8_t*>(op.value.data()), op.value.size());
    sc.pred_num.append_value(op.pred ? 1 : 0);
    if (op.pred) {
      sc.pred_actor.append_value(local(op.pred->actor));
      sc.pred_ctr.append_value(static_cast<std::int64_t>(op.pred->counter));
    }
  }
  std::size_t n = 0;
  if (sc.obj_actor.any()) cols[n++] = {col::kObjActor, &sc.obj_actor.finish()};
  if (sc.obj_ctr.any()) cols[n++] = {col::kObjCtr, &sc.obj_ctr.finish()};
  if (sc.key_actor.any()) cols[n++] = {col::kKeyActor, &sc.key_actor.finish()};
  if (sc.key_ctr.any()) cols[n++] = {col::kKeyCtr, &sc.key_ctr.finish()};
  if (sc.key_str.any()) cols[n++] = {col::kKeyStr, &sc.key_str.finish()};
  cols[n++] = {col::kInsert, &sc.insert.finish()};
  cols[n++] = {col::kAction, &sc.action.finish()};
  cols[n++] = {col::kValMeta, &sc.value.finish_meta()};
  cols[n++] = {col::kVal, nullptr};
  cols[n++] = {col::kPredNum, &sc.pred_num.finish()};
  if (sc.pred_actor.any()) cols[n++] = {col::kPredActor, &sc.pred_actor.finish()};
  if (sc.pred_ctr.any()) cols[n++] = {col::kPredCtr, &sc.pred_ctr.finish()};
  return n;
}

// Its values' bytes, back to back.
std::size_t values_size(std::span<const ByteView> values) {
  std::size_t n = 0;
  for (const ByteView& v : values) n += v.size();
  return n;
}

thread_local std::vector<ByteView> stretch_values;

}  // namespace

void append_stretch_change_body(const StretchChange& c, std::span<const Bytes> actors, BodyBuffer& out) {
  Scratch& sc = scratch;
  Column cols[12];
  const std::size_t n = stretch_columns(c, actors, sc, stretch_values, cols);
  Bytes& raw = sc.value.raw();
  raw.reserve(values_size(stretch_values));
  for (const ByteView& v : stretch_values) put_bytes(raw, v.data(), v.size());
  for (std::size_t i = 0; i < n; ++i)
    if (cols[i].data == nullptr) cols[i].data = &raw;
  Bytes& body = sc.body;
  write_columns(body, cols, n);
  put_bytes(body, c.extra.data(), c.extra.size());
  std::uint8_t* w = out.room(body.size());
  std::memcpy(w, body.data(), body.size());
  out.set_end(w + body.size());
  wipe(body);
  wipe(sc.value.raw());
  shed_scratch();
}

ChangeHash hash_stretch_change(const StretchChange& c, std::span<const Bytes> actors, std::size_t& body_len) {
  Scratch& sc = scratch;
  Column cols[12];
  const std::size_t n = stretch_columns(c, actors, sc, stretch_values, cols);
  const std::size_t val_len = values_size(stretch_values);
  const auto size_of = [&](const Column& k) { return k.data != nullptr ? k.data->size() : val_len; };
  // The column list as write_columns writes it, after the head.
  Bytes& body = sc.body;
  std::size_t listed = 0, data_len = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (size_of(cols[i]) != 0) ++listed, data_len += size_of(cols[i]);
  put_uleb(body, listed);
  for (std::size_t i = 0; i < n; ++i) {
    if (size_of(cols[i]) == 0) continue;
    put_uleb(body, cols[i].spec);
    put_uleb(body, size_of(cols[i]));
  }
  body_len = body.size() + data_len + c.extra.size();
  std::uint8_t hdr[11];
  hdr[0] = kChunkChange;
  const auto hn = static_cast<std::size_t>(write_uleb(hdr + 1, body_len) - hdr);
  SHA256_CTX st;
  SHA256_Init(&st);
  SHA256_Update(&st, hdr, hn);
  SHA256_Update(&st, body.data(), body.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (cols[i].data != nullptr) {
      if (!cols[i].data->empty()) SHA256_Update(&st, cols[i].data->data(), cols[i].data->size());
      continue;
    }
    for (const ByteView& v : stretch_values) SHA256_Update(&st, v.data(), v.size());
  }
  if (!c.extra.empty()) SHA256_Update(&st, c.extra.data(), c.extra.size());
  ChangeHash h;
  SHA256_Final(h.data(), &st);
  wipe(body);
  shed_scratch();
  return h;
}

void append_small_change_body(const SmallChange& c, std::span<const Bytes> actors, BodyBuffer& out) {
  // The other actors the op names, sorted by bytes and without repeats.
  std::uint32_t others[3];
  std::size_t n = 0;
  auto note = [&](std::uint32_t a) {
    if (a == c.author) return;
    for (std::size_t i = 0; i < n; ++i)
      if (others[i] == a) return;
    others[n++] = a;
  };
  if (c.op) {
    const SmallChange::Op& op = *c.op;
    if (op.obj_counter != 0) note(op.obj_actor);
    if (!op.key_is_string && op.key_counter != 0) note(op.key_actor);
    if (op.pred) note(op.pred->actor);
  }
  for (std::size_t i = 1; i < n; ++i)  // at most three: insertion
    for (std::size_t j = i; j > 0 && actors[others[j]] < actors[others[j - 1]]; --j)
      std::swap(others[j], others[j - 1]);
  const ChangeHead head(c.deps, actors, c.author, c.seq, c.start_op, c.time, c.message,
                        std::span<const std::uint32_t>(others, n));
  RawWriter w{out.room(head.room() + 1 + (c.op ? single_op_columns_room(*c.op) : 0) + c.extra.size())};
  head.write(w);
  if (c.op) {
    write_single_op_columns(w, *c.op, c.op->pred, [&](std::uint32_t a) -> std::uint64_t {
      if (a == c.author) return 0;
      for (std::size_t i = 0; i < n; ++i)
        if (others[i] == a) return i + 1;
      return 0;  // unreachable: every actor was noted above
    });
  } else {
    w.byte(0);  // no columns
  }
  w.bytes(c.extra.data(), c.extra.size());
  out.set_end(w.w);
}

void BodyBuffer::grow(std::size_t more) {
  const std::size_t cap = std::max({cap_ * 2, size_ + more, std::size_t{256}});
  auto* p = static_cast<std::uint8_t*>(::operator new(cap));
  if (size_) std::memcpy(p, p_, size_);
  const std::size_t size = size_;
  release();
  p_ = p;
  size_ = size;
  cap_ = cap;
}

void BodyBuffer::release() noexcept {
  if (!p_) return;
  wipe(p_, cap_);  // a write cut short may have left bytes past the end
  ::operator delete(p_);
  p_ = nullptr;
  size_ = cap_ = 0;
}

namespace {

Bytes read_bytes(Reader& r) {
  std::uint64_t n = r.uleb();
  if (n > r.left()) throw DecodeError{"truncated byte string"};
  const std::uint8_t* p = r.take(static_cast<std::size_t>(n));
  return Bytes(p, p + n);
}

constexpr std::uint64_t kMaxCounter = 0xffffffffULL;
// Run-length columns can describe huge row counts in a few bytes; this
// (with kMaxChangeOps) bounds the memory a hostile chunk can make us
// allocate.
constexpr std::uint64_t kMaxPreds = 1 << 16;

void check_counter(std::uint64_t c) {
  if (c > kMaxCounter) throw DecodeError{"counter too large"};
}

}  // namespace

// Validates a value's bytes against its type code.
void check_value(std::uint8_t type, const std::uint8_t* p, std::size_t n) {
  switch (type) {
    case kNull:
    case kFalse:
    case kTrue:
      if (n != 0) throw DecodeError{"value with unexpected bytes"};
      break;
    case kUint:
      exact_uleb(p, n);
      break;
    case kInt:
    case kCounter:
    case kTimestamp:
      exact_sleb(p, n);
      break;
    case kFloat:
      if (n != 8) throw DecodeError{"float of wrong length"};
      break;
    case kString:
      if (!valid_utf8(p, n)) throw DecodeError{"string value is not UTF-8"};
      break;
    default:
      break;  // bytes and reserved types: kept as they are
  }
}

namespace {

// A change chunk's body, inflated into `inflated` (wiped when the holder
// goes) when the chunk is deflated.
struct ChangeBody {
  Bytes inflated;
  ByteView body;
  explicit ChangeBody(const RawChunk& chunk) : body(chunk.body) {
    if (chunk.type == kChunkDeflatedChange) {
      auto inf = inflate_raw(chunk.body, std::size_t{1} << 30);
      if (!inf) throw DecodeError{"bad deflated change"};
      inflated = std::move(*inf);
      body = inflated;
    } else if (chunk.type != kChunkChange) {
      throw DecodeError{"not a change chunk"};
    }
  }
  ChangeBody(const ChangeBody&) = delete;
  ~ChangeBody() { wipe(inflated); }
};

}  // namespace

std::uint64_t objects_made(ByteView action_col) {
  Reader runs(action_col);
  std::uint64_t made = 0;
  auto makes = [](std::uint64_t a) { return a == kMakeMap || a == kMakeText || a == kMakeTable; };
  while (!runs.done()) {
    const std::int64_t h = runs.sleb();
    if (h > 0) {
      if (makes(runs.uleb())) made += static_cast<std::uint64_t>(h);
    } else if (h < 0) {
      for (std::int64_t k = 0; k < -h; ++k) made += makes(runs.uleb()) ? 1 : 0;
    } else {
      runs.uleb();
    }
  }
  return made;
}

std::size_t count_change_ops(const RawChunk& chunk) {
  ChangeBody cb(chunk);
  Reader r(cb.body);
  std::uint64_t ndeps = r.uleb();
  if (ndeps > r.left() / 32) throw DecodeError{"truncated deps"};
  r.take(static_cast<std::size_t>(ndeps) * 32);
  read_bytes(r);  // author
  r.uleb();       // seq
  r.uleb();       // startOp
  r.sleb();       // time
  read_bytes(r);  // message
  for (std::uint64_t n = r.uleb(); n > 0; --n) read_bytes(r);
  std::uint64_t ncols = r.uleb();
  if (ncols > r.left()) throw DecodeError{"truncated column metadata"};
  std::uint64_t skip = 0, action_len = 0;
  bool found = false;
  for (std::uint64_t i = 0; i < ncols; ++i) {
    std::uint64_t spec = r.uleb();
    std::uint64_t len = r.uleb();
    if (found) continue;
    if (spec == col::kAction) {
      found = true;
      action_len = len;
    } else {
      skip += len;
    }
  }
  if (!found) return 0;
  if (skip > r.left()) throw DecodeError{"column runs past the end"};
  r.take(static_cast<std::size_t>(skip));
  if (action_len > r.left()) throw DecodeError{"column runs past the end"};
  // Run lengths summed without visiting each row.
  Reader a(r.take(static_cast<std::size_t>(action_len)), static_cast<std::size_t>(action_len));
  std::uint64_t rows = 0;
  while (!a.done() && rows <= kMaxChangeOps) {
    std::int64_t h = a.sleb();
    if (h > 0) {
      rows += static_cast<std::uint64_t>(h);
      a.uleb();
    } else if (h < 0) {
      if (h < -static_cast<std::int64_t>(kMaxChangeOps)) throw TooLargeError{{"too many ops"}};
      for (std::int64_t k = 0; k < -h; ++k) a.uleb();
      rows += static_cast<std::uint64_t>(-h);
    } else {
      std::uint64_t n = a.uleb();
      if (n > kMaxChangeOps) throw TooLargeError{{"too many ops"}};
      rows += n;
    }
  }
  if (rows > kMaxChangeOps) throw TooLargeError{{"too many ops"}};
  return static_cast<std::size_t>(rows);
}

ColumnOps::ColumnOps(const ChangeData& c, ByteView body, std::size_t actor_count)
    : c_(&c), body_(body), actors_(actor_count) {
  start();
}

void ColumnOps::start() {
  auto col = [&](int k) { return body_.subspan(c_->cols.off[k], c_->cols.len[k]); };
  using C = OpColumns;
  obj_actor_ = RleDecoder<std::uint64_t>(col(C::kObjActor));
  obj_ctr_ = RleDecoder<std::uint64_t>(col(C::kObjCtr));
  key_actor_ = RleDecoder<std::uint64_t>(col(C::kKeyActor));
  action_ = RleDecoder<std::uint64_t>(col(C::kAction));
  val_meta_ = RleDecoder<std::uint64_t>(col(C::kValMeta));
  pred_num_ = RleDecoder<std::uint64_t>(col(C::kPredNum));
  pred_actor_ = RleDecoder<std::uint64_t>(col(C::kPredActor));
  key_ctr_ = DeltaDecoder(col(C::kKeyCtr));
  pred_ctr_ = DeltaDecoder(col(C::kPredCtr));
  key_str_ = RleDecoder<std::string_view>(col(C::kKeyStr));
  insert_ = BoolDecoder(col(C::kInsert));
  values_ = Reader(col(C::kVal));
  next_ = 0;
}

void ColumnOps::op_at(const void* self, std::size_t i, SmallChange::Op& op, std::vector<RawId>& pred) {
  // Reading moves the decoders on; the source is const only to its users.
  const_cast<ColumnOps*>(static_cast<const ColumnOps*>(self))->read(i, op, pred);
}

void ColumnOps::read(std::size_t i, SmallChange::Op& op, std::vector<RawId>& pred) {
  if (i == 0 && next_ != 0) start();
  if (i != next_ || i >= c_->op_count) throw DecodeError{"ops read out of order"};
  ++next_;
  auto actor_ok = [&](std::uint64_t a) -> std::uint32_t {
    if (a >= actors_) throw DecodeError{"actor index out of range"};
    return static_cast<std::uint32_t>(a);
  };
  auto oa = obj_actor_.next();
  auto oc = obj_ctr_.next();
  if (oa.has_value() != oc.has_value()) throw DecodeError{"half an object id"};
  if (oc) {
    if (*oc == 0) throw DecodeError{"zero object counter"};
    check_counter(*oc);
    op.obj_counter = *oc;
    op.obj_actor = actor_ok(*oa);
  } else {
    op.obj_counter = 0;
    op.obj_actor = 0;
  }
  auto ka = key_actor_.next();
  auto kc = key_ctr_.next();
  auto ks = key_str_.next();
  if (ks) {
    if (ka || kc) throw DecodeError{"key is both string and element"};
    op.key_is_string = true;
    if (!valid_utf8(reinterpret_cast<const std::uint8_t*>(ks->data()), ks->size()))
      throw DecodeError{"key is not UTF-8"};
    op.key_str = *ks;
    op.key_counter = 0;
    op.key_actor = 0;
  } else {
    if (!kc) throw DecodeError{"missing key"};
    op.key_is_string = false;
    op.key_str = {};
    if (*kc < 0) throw DecodeError{"negative key counter"};
    op.key_counter = static_cast<std::uint64_t>(*kc);
    check_counter(op.key_counter);
    if (op.key_counter == 0) {
      if (ka) throw DecodeError{"HEAD with an actor"};
      op.key_actor = 0;
    } else {
      if (!ka) throw DecodeError{"element key without actor"};
      op.key_actor = actor_ok(*ka);
    }
  }
  op.insert = insert_.next();
  auto a = action_.next();
  if (!a) throw DecodeError{"null action"};
  op.action = *a;
  std::uint64_t meta = val_meta_.next().value_or(0);
  op.value_type = static_cast<std::uint8_t>(meta & 0x0f);
  std::uint64_t vlen = meta >> 4;
  if (vlen > values_.left()) throw DecodeError{"value runs past its column"};
  const std::uint8_t* vp = values_.take(static_cast<std::size_t>(vlen));
  check_value(op.value_type, vp, static_cast<std::size_t>(vlen));
  op.value = std::string_view(reinterpret_cast<const char*>(vp), static_cast<std::size_t>(vlen));
  std::uint64_t np = pred_num_.next().value_or(0);
  if (np > kMaxPreds) throw DecodeError{"too many preds"};
  pred.clear();
  for (std::uint64_t k = 0; k < np; ++k) {
    auto pa = pred_actor_.next();
    auto pc = pred_ctr_.next();
    if (!pa || !pc || *pc <= 0) throw DecodeError{"bad pred"};
    check_counter(static_cast<std::uint64_t>(*pc));
    pred.push_back({static_cast<std::uint64_t>(*pc), actor_ok(*pa)});
  }
  op.pred = nullptr;
}

void ColumnOps::check_end() const {
  if (!obj_actor_.finished() || !obj_ctr_.finished() || !key_actor_.finished() || !key_ctr_.finished() ||
      !key_str_.finished() || !insert_.finished() || !action_.finished() || !val_meta_.finished() ||
      !values_.done() || !pred_num_.finished() || !pred_actor_.finished() || !pred_ctr_.finished())
    throw DecodeError{"columns of different lengths"};
}

ChangeHash decode_change_chunk(const RawChunk& chunk, ChangeData& c, std::vector<Bytes>& actors,
                               std::size_t* encoded_size, std::size_t max_ops, Bytes* canonical,
                               bool check_alone) {
  ChangeBody cb(chunk);
  const ByteView body = cb.body;
  if (body.size() > 0xffffffffULL) throw TooLargeError{{"change too large"}};

  Reader r(body);
  c.deps.clear();
  std::uint64_t ndeps = r.uleb();
  if (ndeps > r.left() / 32) throw DecodeError{"truncated deps"};
  for (std::uint64_t i = 0; i < ndeps; ++i) {
    ChangeHash h;
    std::memcpy(h.data(), r.take(32), 32);
    if (!c.deps.empty() && !(c.deps.back() < h)) throw DecodeError{"deps not sorted"};
    c.deps.push_back(h);
  }
  actors.clear();
  actors.push_back(read_bytes(r));
  c.author = 0;
  c.seq = r.uleb();
  c.start_op = r.uleb();
  c.time = r.sleb();
  std::uint64_t msg_len = r.uleb();
  if (msg_len > r.left()) throw DecodeError{"truncated byte string"};
  const std::uint8_t* msg = r.take(static_cast<std::size_t>(msg_len));
  if (!valid_utf8(msg, static_cast<std::size_t>(msg_len))) throw DecodeError{"message is not UTF-8"};
  if (msg_len == 0)
    c.message.reset();
  else
    c.message = std::string(reinterpret_cast<const char*>(msg), static_cast<std::size_t>(msg_len));
  std::uint64_t nothers = r.uleb();
  if (nothers > r.left()) throw DecodeError{"truncated actors"};
  for (std::uint64_t i = 0; i < nothers; ++i) actors.push_back(read_bytes(r));
  if (c.seq == 0 || c.start_op == 0) throw DecodeError{"zero seq or startOp"};
  check_counter(c.seq);
  check_counter(c.start_op);

  // Column metadata.
  std::uint64_t ncols = r.uleb();
  if (ncols > r.left()) throw DecodeError{"truncated column metadata"};
  struct Meta {
    std::uint32_t spec;
    std::uint64_t len;
  };
  thread_local std::vector<Meta> metas;
  metas.clear();
  for (std::uint64_t i = 0; i < ncols; ++i) {
    std::uint64_t spec = r.uleb();
    std::uint64_t len = r.uleb();
    if (spec > 0xffffffffULL) throw DecodeError{"bad column spec"};
    if (spec & col::kDeflated) throw DecodeError{"deflated column in a change"};
    if (!metas.empty() && (metas.back().spec >= spec ||
                           col::below_in_low_byte(metas.back().spec, static_cast<std::uint32_t>(spec))))
      throw DecodeError{"columns out of order"};
    metas.push_back({static_cast<std::uint32_t>(spec), len});
  }
  using C = OpColumns;
  auto slot = [](std::uint32_t spec) -> int {
    switch (spec) {
      case col::kObjActor: return C::kObjActor;
      case col::kObjCtr: return C::kObjCtr;
      case col::kKeyActor: return C::kKeyActor;
      case col::kKeyCtr: return C::kKeyCtr;
      case col::kKeyStr: return C::kKeyStr;
      case col::kInsert: return C::kInsert;
      case col::kAction: return C::kAction;
      case col::kValMeta: return C::kValMeta;
      case col::kVal: return C::kVal;
      case col::kPredNum: return C::kPredNum;
      case col::kPredActor: return C::kPredActor;
      case col::kPredCtr: return C::kPredCtr;
      case col::kExpand:
      case col::kMarkName: return C::kCount;
      default: return -1;
    }
  };
  c.cols = OpColumns{};
  bool marks = false;
  for (const Meta& m : metas) {
    if (m.len > r.left()) throw DecodeError{"column runs past the end"};
    const std::uint8_t* p = r.take(static_cast<std::size_t>(m.len));
    int s = slot(m.spec);
    if (s == C::kCount) {
      marks = marks || m.len > 0;
    } else if (s >= 0) {
      c.cols.off[s] = static_cast<std::uint32_t>(p - body.data());
      c.cols.len[s] = static_cast<std::uint32_t>(m.len);
    }
  }
  if (marks) throw UnsupportedError{"marks"};
  c.extra.assign(reinterpret_cast<const char*>(r.pos()), r.left());
  c.extra_type = kBytesValue;
  c.body_size = body.size();

  // The action column fixes the row count.
  const ByteView action_col = body.subspan(c.cols.off[C::kAction], c.cols.len[C::kAction]);
  std::size_t n = 0;
  {
    RleDecoder<std::uint64_t> count(action_col);
    while (!count.finished()) {
      if (!count.next()) throw DecodeError{"null action"};
      if (++n > kMaxChangeOps || n > max_ops) throw TooLargeError{{"too many ops"}};
    }
  }
  // Each object made costs the document far more than its op; a run of
  // one action could declare two million of them in a few bytes. Every
  // object a real change makes takes at least a byte of its own (a key, an
  // object id, a pred), so the body's size bounds them.
  if (objects_made(action_col) > body.size()) throw DecodeError{"too many objects for the change's size"};
  if (n > 0) check_counter(c.start_op + n - 1);
  c.op_count = n;

  // Only the canonical encoding is accepted: the hash is over these bytes,
  // and a document rebuilds changes canonically. The ops are checked as
  // the encoder reads them; a refusal of an op on its own waits until the
  // chunk is known to be a well-formed change.
  ColumnOps ops(c, body, actors.size());
  std::optional<UnsupportedError> unsupported;
  std::optional<DecodeError> refused;
  struct Checked {
    ColumnOps& ops;
    std::optional<UnsupportedError>& unsupported;
    std::optional<DecodeError>& refused;
    bool check;
  } checked{ops, unsupported, refused, check_alone};
  RowChange rc;
  rc.author = 0;
  rc.seq = c.seq;
  rc.start_op = c.start_op;
  rc.time = c.time;
  rc.message = c.message ? &*c.message : nullptr;
  rc.deps = c.deps;
  rc.extra = c.extra;
  rc.op_count = n;
  rc.context = &checked;
  rc.op_at = [](const void* ctx, std::size_t i, SmallChange::Op& op, std::vector<RawId>& pred) {
    auto& k = *static_cast<const Checked*>(ctx);
    k.ops.read(i, op, pred);
    if (!k.check || k.unsupported || k.refused) return;
    try {
      check_op_alone(op.action, op.value_type, !pred.empty(), op.insert, op.key_is_string, op.key_counter);
    } catch (const UnsupportedError& e) {
      k.unsupported = e;
    } catch (const DecodeError& e) {
      k.refused = e;
    }
  };
  thread_local Bytes again;
  Bytes& out = canonical ? *canonical : again;
  Bytes& ebody = scratch.body;
  ebody.clear();
  encode_rows(rc, actors, ebody);
  ops.check_end();
  wipe(out);
  out.clear();
  out.reserve(ebody.size() + 16);
  ChangeHash h = write_chunk(out, kChunkChange, ebody);
  bool same;
  if (chunk.type == kChunkChange) {
    same = out.size() == chunk.whole.size() && std::memcmp(out.data(), chunk.whole.data(), out.size()) == 0;
  } else {
    same = ebody.size() == body.size() && std::memcmp(ebody.data(), body.data(), body.size()) == 0 &&
           std::memcmp(chunk.checksum, h.data(), 4) == 0;
  }
  wipe(ebody);
  wipe(scratch.value.raw());
  shed_scratch();
  const std::size_t again_size = out.size();
  if (!canonical) {
    wipe(again);
    shed_if_large(again);
  }
  if (!same) {
    if (std::memcmp(chunk.checksum, h.data(), 4) != 0 && chunk.type == kChunkChange) {
      // Distinguish a damaged chunk from a non-canonical one for the message.
      Bytes hdr;
      hdr.push_back(chunk.type);
      put_uleb(hdr, chunk.body.size());
      Bytes all = hdr;
      put_bytes(all, chunk.body.data(), chunk.body.size());
      ChangeHash stored = sha256(all.data(), all.size());
      if (std::memcmp(stored.data(), chunk.checksum, 4) != 0) throw DecodeError{"checksum mismatch"};
    }
    throw DecodeError{"change is not in canonical form"};
  }
  if (unsupported) throw *unsupported;
  if (refused) throw *refused;
  if (encoded_size) *encoded_size = again_size;
  return h;
}

}  // namespace automerge::detail
