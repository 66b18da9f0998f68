/*
 * Keeps the text extracted from a vault's attachments as one sealed file per attachment id, so a
 * note's attachments can be read as text without extracting again. An ExtractedText is built by
 * finalize or write_transcript, turned into bytes by encode, sealed and written; reading runs the
 * same path backwards, and a failure at any stage yields nothing. The two passes over a note share
 * a TextMemo, which also remembers ids without text. Back-filling must come before collecting on a
 * given memo, because an id the memo already holds is not looked at again.
 */
#include "kelo_core/attachments.hpp"

#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/text.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/attachment_text_blob.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"

namespace kelo_core::plugins::attachments::text_cache {

namespace {

namespace text_blob = protocol::attachment_text_blob;

// The sealed blob's header and tag around the largest plaintext it takes.
constexpr std::size_t kCacheFileCap = text_blob::kPlaintextCap + 64;

// Lets a sealing failure travel as a std::error_code beside the I/O errors. The code is the
// numeric value of the AttachmentTextBlobError, which write_extracted casts to int and message()
// casts back.
class SealCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kle1"; }
  std::string message(int code) const override {
    return "KLE1 encode failed: " + std::string(text_blob::to_string(static_cast<text_blob::AttachmentTextBlobError>(code)));
  }
};

// One shared instance, since std::error_code compares categories by address and keeps only a
// pointer to them.
const SealCategory& seal_category() {
  static const SealCategory category;
  return category;
}

// Writes seven bits per byte, lowest group first, with the top bit set on each byte but the last.
// 300 becomes 0xAC 0x02, and zero still takes one byte.
void put_leb128(kelo::SecretBytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A linear reader over the byte form.
struct FormReader {
  // The reader only borrows these bytes, so they must outlive it.
  std::span<const std::uint8_t> in;
  // Never moves past in.size(), which from_blob_plaintext relies on when it subtracts it from the
  // size.
  std::size_t at = 0;

  // Reads one number of at most `max_bits` bits, or nothing when the input ends early or the value
  // is too wide. The position is not put back on failure, so a caller has to give up on the whole
  // form.
  std::optional<std::uint64_t> leb128(unsigned max_bits) {
    std::uint64_t v = 0;
    // Rounds up to whole groups of seven: 32 bits take at most 5 bytes, 64 bits at most 10.
    const unsigned max_bytes = (max_bits + 6) / 7;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (at >= in.size()) return std::nullopt;
      const std::uint8_t b = in[at++];
      const unsigned shift = 7 * i;
      // The last permitted byte has room for the leftover bits only. For 32 bits its shift is 28,
      // so 0x0F passes and 0x10 is refused; a continuation bit there is refused by the same test.
      if (i == max_bytes - 1 && (b >> (max_bits - shift)) != 0) return std::nullopt;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  std::optional<std::uint8_t> byte() {
    if (at >= in.size()) return std::nullopt;
    return in[at++];
  }
};

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte letter adds
// one. It does not validate the text.
std::uint32_t count_chars(std::string_view text) {
  std::uint32_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The largest prefix within the cap that ends on a character boundary.
std::size_t cut_at_boundary(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text.size();
  // Here text[cap] exists, and it is the first byte to be dropped. If it is a continuation byte
  // the cut would split a character, so the end moves back to that character's lead byte: with a
  // cap of 4 and a two-byte letter at offsets 3 and 4, three bytes are kept.
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// True for empty text and for text made of white space alone. An invalid sequence counts as
// content, so it makes the text not blank.
bool is_blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto one = kelo::utf8::decode_one(text.substr(at));
    if (!one.valid || !kelo::utf8::is_white_space(one.cp)) return false;
    at += one.len;
  }
  return true;
}

// The VaultIo's failure as the error the writers report.
std::error_code io_error_code(kelo_format::IoFailureKind kind) {
  switch (kind) {
    case kelo_format::IoFailureKind::PermissionDenied: return std::make_error_code(std::errc::permission_denied);
    case kelo_format::IoFailureKind::NotFound: return std::make_error_code(std::errc::no_such_file_or_directory);
    case kelo_format::IoFailureKind::NoSpace: return std::make_error_code(std::errc::no_space_on_device);
    case kelo_format::IoFailureKind::Other: break;
  }
  // Shared by Other and by a kind the switch doesn't list.
  return std::make_error_code(std::errc::io_error);
}

// The whole file when it is at most `cap` bytes; nothing otherwise. The
// buffer is sized by the file, not by the cap.
std::optional<kelo::SecretBytes> read_capped_file(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                                  std::size_t cap) {
  const auto st = io.stat(path);
  // A file known to be too large is turned down before its content is read.
  if (st && *st && (*st)->len > cap) return std::nullopt;
  // One byte more than expected, so that a file over the cap shows itself by its length: when the
  // size is unknown, a result of cap + 1 bytes fails the check below. Without the extra byte it
  // would look like a file of exactly `cap` bytes.
  const std::uint64_t want = st && *st ? (*st)->len + 1 : cap + 1;
  auto bytes = io.read_prefix(path, want);
  if (!bytes) return std::nullopt;
  kelo::SecretBytes out(bytes->begin(), bytes->end());
  // The bytes now live in `out`, so the plain buffer they arrived in is wiped before it is freed.
  kelo::secure_wipe(bytes->data(), bytes->size());
  if (out.size() > cap) return std::nullopt;
  return out;
}

std::optional<kelo::SecretBytes> read_cache_file(const kelo_format::VaultIo& io, const std::filesystem::path& path) {
  return read_capped_file(io, path, kCacheFileCap);
}

// The largest sealed attachment: its content limit and the blob's header
// and tags, with room to spare.
constexpr std::size_t kSealedAttachmentCap = protocol::attachment_blob::kMaxContentLen + 4096;

}  // namespace

std::string_view to_string(ExtractStatus s) noexcept {
  switch (s) {
    case ExtractStatus::Ok: return "ok";
    case ExtractStatus::Empty: return "empty";
    case ExtractStatus::Unsupported: return "unsupported";
    case ExtractStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators; it is reported as a failure.
  return "failed";
}

std::string_view to_string(SourceFormat f) noexcept {
  switch (f) {
    case SourceFormat::Pdf: return "pdf";
    case SourceFormat::Docx: return "docx";
    case SourceFormat::Text: return "text";
    case SourceFormat::Other: return "other";
    case SourceFormat::Audio: return "audio";
    case SourceFormat::Image: return "image";
  }
  return "other";
}

// Normalises to NFC, counts, cuts to kTextCap and then decides between Ok and Empty. The order
// matters: normalising can change the byte length, so cutting first could leave a text over the
// cap.
ExtractedText ExtractedText::finalize(std::string_view raw, SourceFormat format) {
  ExtractedText out;
  out.source_format = format;
  std::string normalised = kelo_core::text::nfc(raw);
  // Counted before the cut, so a truncated record still tells the length of the whole text.
  out.char_count = count_chars(normalised);
  const std::size_t keep = cut_at_boundary(normalised, kTextCap);
  out.truncated = keep < normalised.size();
  normalised.resize(keep);
  // Judged on what is kept: a text whose first kTextCap bytes are all white space becomes Empty
  // even if words follow.
  if (is_blank(normalised)) {
    out.status = ExtractStatus::Empty;
    kelo::wipe_string(normalised);
  } else {
    out.status = ExtractStatus::Ok;
    out.text = std::move(normalised);
  }
  return out;
}

// The layout is status, format, text length, text, character count, truncated flag, hash flag and,
// if that is 1, the 32 hash bytes. from_blob_plaintext reads the same order, so the two must
// change together, and files already in the cache follow this layout too.
kelo::SecretBytes ExtractedText::encode() const {
  kelo::SecretBytes out;
  // Room for everything, so the secret buffer need not grow and move while it is filled. Status
  // and format take one byte each, the count up to 5, the flags 2 and the hash 32, which makes 41
  // and leaves 7 for the length.
  out.reserve(text.size() + 48);
  put_leb128(out, static_cast<std::uint64_t>(status));
  put_leb128(out, static_cast<std::uint64_t>(source_format));
  put_leb128(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
  put_leb128(out, char_count);
  out.push_back(truncated ? 1 : 0);
  if (model_hash) {
    out.push_back(1);
    out.insert(out.end(), model_hash->begin(), model_hash->end());
  } else {
    out.push_back(0);
  }
  return out;
}

// Parses what encode wrote and checks each field before using it; one bad field rejects the whole
// record, and no partly filled one is returned.
std::optional<ExtractedText> ExtractedText::from_blob_plaintext(std::span<const std::uint8_t> bytes) {
  FormReader r{bytes};
  ExtractedText out;
  const auto status = r.leb128(64);
  // Checked before the cast, so a number beyond the known statuses never becomes an enum value.
  // The format below is handled alike, and a new enumerator needs its limit raised here.
  if (!status || *status > 3) return std::nullopt;
  out.status = static_cast<ExtractStatus>(*status);
  const auto format = r.leb128(64);
  if (!format || *format > 5) return std::nullopt;
  out.source_format = static_cast<SourceFormat>(*format);
  const auto len = r.leb128(64);
  // Compared with the bytes that remain rather than by adding to the position, because a huge
  // 64-bit length could wrap the sum around and pass.
  if (!len || *len > bytes.size() - r.at) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data() + r.at), *len);
  if (!kelo::utf8::is_valid(text)) return std::nullopt;
  out.text = std::string(text);
  r.at += *len;
  // Limited to 32 bits, so the cast below loses nothing.
  const auto chars = r.leb128(32);
  if (!chars) return std::nullopt;
  out.char_count = static_cast<std::uint32_t>(*chars);
  const auto truncated = r.byte();
  // Only 0 and 1 are accepted for this flag and for the hash flag after it.
  if (!truncated || *truncated > 1) return std::nullopt;
  out.truncated = *truncated == 1;
  const auto tag = r.byte();
  if (!tag || *tag > 1) return std::nullopt;
  if (*tag == 1) {
    if (bytes.size() - r.at < 32) return std::nullopt;
    std::array<std::uint8_t, 32> hash{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(r.at), 32, hash.begin());
    out.model_hash = hash;
  }
  return out;
}

// The view points into `e`, so callers that keep the text copy it. An Ok record with empty text
// counts as having none.
std::optional<std::string_view> ok_text(const ExtractedText& e) noexcept {
  if (e.status != ExtractStatus::Ok || e.text.empty()) return std::nullopt;
  return std::string_view(e.text);
}

// The 32-byte id becomes a name of 64 lowercase hex digits, the form decode_lower accepts when ids
// are taken from a note.
std::filesystem::path cache_path(const std::filesystem::path& vault_dir, std::span<const std::uint8_t, 32> id) {
  return vault_dir / kTextDir / kelo::hex::encode_lower(id);
}

// An absent file, an oversized one, a blob that doesn't open and a malformed record all give
// nothing. A caller can't tell them apart, and the back-fill answers each by extracting again.
std::optional<ExtractedText> read_extracted(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                            KeySpan32 key, const protocol::types::AccountNumberHash& account_number_hash,
                                            std::span<const std::uint8_t, 32> id) {
  const auto sealed = read_cache_file(io, cache_path(vault_dir, id));
  if (!sealed) return std::nullopt;
  const auto plain = text_blob::decode_attachment_text_blob(key, account_number_hash, id, *sealed);
  if (!plain) return std::nullopt;
  return ExtractedText::from_blob_plaintext(*plain);
}

kelo::Result<void, std::error_code> write_extracted(const kelo_format::VaultIo& io,
                                                    const std::filesystem::path& vault_dir, KeySpan32 key,
                                                    const protocol::types::AccountNumberHash& account_number_hash,
                                                    std::span<const std::uint8_t, 32> id, const ExtractedText& text) {
  const auto plain = text.encode();
  // The id is handed over for sealing and again for opening, so both sides must use the id the
  // file is named after.
  auto sealed = text_blob::encode_attachment_text_blob(key, account_number_hash, id, plain);
  if (!sealed) return kelo::err(std::error_code(static_cast<int>(sealed.error()), seal_category()));
  // Sealing comes first, so a failure there leaves the directory and any earlier entry untouched.
  if (auto made = io.create_dir_all(vault_dir / kTextDir); !made) return kelo::err(io_error_code(made.error()));
  // A temporary name of its own: the import, a back-fill and OCR may write
  // one entry at once.
  if (auto written = io.write(cache_path(vault_dir, id), std::move(*sealed), {true, true, true}); !written)
    return kelo::err(io_error_code(written.error()));
  return {};
}

// Stores a transcript as an Audio record and returns the record as written. Unlike finalize it
// does not normalise, and it judges blankness on the whole text. The transcript must be valid
// UTF-8, since from_blob_plaintext refuses anything else when the entry is read.
kelo::Result<ExtractedText, std::error_code> write_transcript(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, KeySpan32 key, const protocol::types::AccountNumberHash& account_number_hash,
    std::span<const std::uint8_t, 32> id, std::string_view transcript,
    std::optional<std::array<std::uint8_t, 32>> model_hash) {
  ExtractedText record;
  record.source_format = SourceFormat::Audio;
  record.model_hash = model_hash;
  if (is_blank(transcript)) {
    record.status = ExtractStatus::Empty;
  } else {
    record.status = ExtractStatus::Ok;
    // Taken from the whole transcript, as finalize does, not from the part that is kept.
    record.char_count = count_chars(transcript);
    const std::size_t keep = cut_at_boundary(transcript, kTextCap);
    record.truncated = keep < transcript.size();
    record.text = std::string(transcript.substr(0, keep));
  }
  if (auto written = write_extracted(io, vault_dir, key, account_number_hash, id, record); !written)
    return kelo::err(written.error());
  return record;
}

kelo_format::IoResult<void> remove_extracted(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                             std::span<const std::uint8_t, 32> id) {
  auto removed = io.remove_file(cache_path(vault_dir, id));
  // An entry that is already gone counts as removed, so the call can be repeated.
  if (!removed && removed.error() != kelo_format::IoFailureKind::NotFound) return removed;
  return {};
}

// Pairs each id in the note that has Ok text with that text, in the order extract_att_ids gives
// them. It reads only the cache and the memo and never extracts.
std::vector<std::pair<std::string, std::string>> collect_attachment_texts(
    const kelo_format::VaultIo& io, std::string_view note_text, const std::filesystem::path& vault_dir, KeySpan32 key,
    const protocol::types::AccountNumberHash& account_number_hash, TextMemo& memo) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id_text : extract_att_ids(note_text)) {
    const auto id = kelo::hex::decode_lower<32>(id_text);
    // An id that isn't 32 bytes of lowercase hex is passed over.
    if (!id) continue;
    auto known = memo.find(*id);
    if (known == memo.end()) {
      std::optional<std::string> text;
      if (const auto cached = read_extracted(io, vault_dir, key, account_number_hash, *id))
        if (const auto ok = ok_text(*cached)) text = std::string(*ok);
      // A missing text is remembered as well, so this memo causes at most one file read per id.
      known = memo.emplace(*id, std::move(text)).first;
    }
    if (known->second) out.emplace_back(id_text, *known->second);
  }
  return out;
}

namespace {

// Decrypts and extracts one attachment and caches what the extraction
// decided; its Ok text, or nothing.
std::optional<std::string> backfill_one(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                        KeySpan32 text_key,
                                        const protocol::types::AccountNumberHash& account_number_hash,
                                        const AttachmentMaterial& blob_keys, std::span<const std::uint8_t, 32> id,
                                        const std::string& id_text,
                                        const protocol::attachments_catalog::AttachmentMeta& entry,
                                        const Extractor& extract) {
  // The sealed attachment lies under the id's hex text, the same name its cache entry has in the
  // text directory.
  const auto sealed = read_capped_file(io, vault_dir / "attachments" / id_text, kSealedAttachmentCap);
  if (!sealed) return std::nullopt;
  const auto& type = entry.content_type;
  auto plain = protocol::attachment_blob::decode_attachment_blob(
      *sealed, id, {reinterpret_cast<const std::uint8_t*>(type.data()), type.size()}, blob_keys.items_key.span(),
      blob_keys.binding_id);
  if (!plain) return std::nullopt;
  auto extracted = extract(type, entry.filename, std::span<const std::uint8_t>(plain->data(), plain->size()));
  // Neither outcome is cached, so a later pass with a fresh memo asks the extractor again. Empty
  // and Failed records do get cached, and read_extracted then returns them without a new
  // extraction.
  if (!extracted || extracted->status == ExtractStatus::Unsupported) return std::nullopt;
  (void)write_extracted(io, vault_dir, text_key, account_number_hash, id, *extracted);
  std::optional<std::string> text;
  if (const auto ok = ok_text(*extracted)) text = std::string(*ok);
  // The text to return has been copied by now, so the extractor's own copy is wiped.
  kelo::wipe_string(extracted->text);
  return text;
}

}  // namespace

// Fills the memo for the ids in a note: from the cache where an entry exists, otherwise by
// extracting the attachment. Nothing is reported to the caller; an id that fails simply has no
// text in the memo.
void backfill_note_attachment_text(const kelo_format::VaultIo& io, std::string_view note_text,
                                   const std::filesystem::path& vault_dir,
                                   KeySpan32 text_key, const protocol::types::AccountNumberHash& account_number_hash,
                                   const AttachmentMaterial& blob_keys,
                                   const protocol::attachments_catalog::AttachmentsCatalog& catalog, TextMemo& memo,
                                   const Extractor& extract) {
  for (const auto& id_text : extract_att_ids(note_text)) {
    const auto id = kelo::hex::decode_lower<32>(id_text);
    // An id present without text is skipped too, which is why collect_attachment_texts must not
    // run first on the same memo.
    if (!id || memo.contains(*id)) continue;
    // A readable entry settles the matter whatever its status, so an Empty or Failed record is not
    // extracted again.
    if (const auto cached = read_extracted(io, vault_dir, text_key, account_number_hash, *id)) {
      const auto ok = ok_text(*cached);
      memo.emplace(*id, ok ? std::optional<std::string>(std::string(*ok)) : std::nullopt);
      continue;
    }
    // Every failure below leaves the id without text for this memo only, so
    // a later pass tries again.
    std::optional<std::string> text;
    // Needs both a catalog entry, for the content type and file name, and an extractor; lacking
    // either, the id is memoised without text.
    if (const auto entry = catalog.find(id_text); entry != catalog.end() && extract)
      text = backfill_one(io, vault_dir, text_key, account_number_hash, blob_keys, *id, id_text, entry->second, extract);
    memo.emplace(*id, std::move(text));
  }
}

}  // namespace kelo_core::plugins::attachments::text_cache
