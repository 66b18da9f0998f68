/*
 * Loads the OCR models at most once per process and turns image bytes into a
 * text_cache::ExtractedText. The models are loaded at once through init_from_base, or
 * prepare_from_base records where they are and a later await_models loads them on its caller's
 * thread. models() only looks, and gives null until a load has succeeded. extract_image waits for
 * the models, settles what needs no pixels, then decodes, recognises and finalises; a refused
 * image comes back as a status, not as an error.
 */
#include "kelo_core/attachments.hpp"

#include <atomic>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>

#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"

namespace kelo_core::plugins::attachments::ocr {

namespace {

ModelLoad& process_models() {
  static ModelLoad load;
  return load;
}

std::string ocr_ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into s, so it lives no longer than the caller's text. For " a b " the first
// loop leaves "a b ", the second moves end to 1 and then 3, and "a b" is returned; all white space
// gives an empty view.
std::string_view ocr_trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const auto d = kelo::utf8::decode_one(s);
    if (!kelo::utf8::is_white_space(d.cp)) break;
    s.remove_prefix(d.len);
  }
  // Trailing: walk forward and remember the end of the last non-space.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = kelo::utf8::decode_one(s.substr(i));
    i += d.len;
    if (!kelo::utf8::is_white_space(d.cp)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace

// Missing means no regular file at the path, and a failed lookup counts as that too. Invalid means
// the file is there but the runtime threw or returned null.
kelo::Result<std::unique_ptr<OcrModel>, LoadFailure> load_model(const std::filesystem::path& file,
                                                             const OcrRuntime& runtime) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return kelo::err(LoadFailure::Missing);
  std::unique_ptr<OcrModel> model;
  try {
    model = runtime.load(file);
  } catch (const std::exception&) {
    model.reset();
  }
  if (!model) return kelo::err(LoadFailure::Invalid);
  return model;
}

// Line n of the file, counted from 1, lands at index n, between an empty entry at 0 and a space at
// the end: "a\r\nb\n" gives "", "a", "b", " ". Blank lines inside the text are kept, since
// dropping one would shift every later index; blank lines at the end are dropped. Text with
// nothing but blank lines gives nullopt.
std::optional<std::vector<std::string>> dictionary_from_text(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return std::nullopt;
  std::vector<std::string> dictionary;
  dictionary.reserve(lines.size() + 2);
  dictionary.emplace_back();
  for (auto& l : lines) dictionary.push_back(std::move(l));
  dictionary.emplace_back(" ");
  return dictionary;
}

kelo::Result<OcrModels, LoadFailure> OcrModels::load_from_base(const std::filesystem::path& base,
                                                               const OcrRuntime& runtime, const ModelFiles& files) {
  OcrModels out;
  auto det = load_model(base / files.detector, runtime);
  if (!det) return kelo::err(det.error());
  auto rec = load_model(base / files.recogniser, runtime);
  if (!rec) return kelo::err(rec.error());
  auto cls = load_model(base / files.classifier, runtime);
  if (!cls) return kelo::err(cls.error());
  std::ifstream in(base / files.dictionary, std::ios::binary);
  if (!in) return kelo::err(LoadFailure::DictionaryUnavailable);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !kelo::utf8::is_valid(text)) return kelo::err(LoadFailure::DictionaryUnavailable);
  auto dictionary = dictionary_from_text(text);
  if (!dictionary) return kelo::err(LoadFailure::DictionaryUnavailable);
  // Filled only after every part has loaded, so a caller gets a complete set or the first failure
  // met.
  out.detector = std::move(*det);
  out.recogniser = std::move(*rec);
  out.classifier = std::move(*cls);
  out.dictionary = std::move(*dictionary);
  return out;
}

void ModelLoad::prepare(std::filesystem::path base, std::shared_ptr<const OcrRuntime> runtime) {
  std::lock_guard lock(source_mutex_);
  base_ = std::move(base);
  runtime_ = std::move(runtime);
}

bool ModelLoad::load(const std::filesystem::path& base, const OcrRuntime& runtime) {
  // A failed load spends the once as well: later calls, even with another base, return false
  // without trying again. The pointer is stored with release only after models_ is filled, so a
  // thread that sees it through ready() sees finished models.
  std::call_once(once_, [&] {
    auto loaded = OcrModels::load_from_base(base, runtime);
    if (!loaded) return;
    models_.emplace(std::move(*loaded));
    ready_.store(&*models_, std::memory_order_release);
  });
  return models_.has_value();
}

const OcrModels* ModelLoad::wait() {
  if (const auto* done = ready()) return done;
  std::filesystem::path base;
  std::shared_ptr<const OcrRuntime> runtime;
  {
    // Copies are taken so that the slow load runs without source_mutex_, and prepare need not wait
    // for it.
    std::lock_guard lock(source_mutex_);
    base = base_;
    runtime = runtime_;
  }
  // Unprepared, a later load (or prepare) may still come: the once is left unspent.
  if (!runtime) return ready();
  load(base, *runtime);
  {
    // The runtime is needed only to load.
    std::lock_guard lock(source_mutex_);
    runtime_.reset();
  }
  return ready();
}

const OcrModels* ModelLoad::ready() const { return ready_.load(std::memory_order_acquire); }

bool init_from_base(const std::filesystem::path& base, const OcrRuntime& runtime) {
  return process_models().load(base, runtime);
}

void prepare_from_base(std::filesystem::path base, std::shared_ptr<const OcrRuntime> runtime) {
  process_models().prepare(std::move(base), std::move(runtime));
}

const OcrModels* models() { return process_models().ready(); }

const OcrModels* await_models() { return process_models().wait(); }

bool is_ocr_image(std::string_view content_type, std::string_view filename) {
  // Parameters are cut off before comparing, so "image/PNG; q=1" becomes "image/png".
  const auto type = ocr_ascii_lower(ocr_trim_unicode(content_type.substr(0, content_type.find(';'))));
  if (type == "image/jpeg" || type == "image/png" || type == "image/webp") return true;
  const auto dot = filename.rfind('.');
  // The extension can accept a file whatever its content type says. A name without a dot is
  // compared whole, so a file named just "png" counts.
  const auto ext = ocr_ascii_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

std::string OcrOutput::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Returns a final outcome, or nullopt when decoding should go on; nullopt also guarantees that
// loaded is not null, which extract_image_with relies on. Absent models and images whose shorter
// side is under kMinSide are Unsupported, while an unknown signature or unreadable header is
// Failed.
std::optional<text_cache::ExtractedText> outcome_before_decoding(const OcrModels* loaded,
                                                                 std::span<const std::uint8_t> bytes) {
  text_cache::ExtractedText early;
  early.source_format = text_cache::SourceFormat::Image;
  early.status = text_cache::ExtractStatus::Unsupported;
  if (!loaded) return early;
  early.status = text_cache::ExtractStatus::Failed;
  if (!guess_format(bytes)) return early;
  const auto dims = read_dimensions(bytes);
  if (!dims) return early;
  if (std::min(dims->first, dims->second) < kMinSide) {
    early.status = text_cache::ExtractStatus::Unsupported;
    return early;
  }
  return std::nullopt;
}

text_cache::ExtractedText image_text(const OcrOutput& output) {
  std::string text = output.text();
  auto out = text_cache::ExtractedText::finalize(text, text_cache::SourceFormat::Image);
  // The joined text is a second copy of the recognised lines; extract_image_with wipes the lines
  // themselves.
  kelo::wipe_string(text);
  return out;
}

text_cache::ExtractedText extract_image_with(const OcrModels* loaded, std::span<const std::uint8_t> bytes) {
  if (auto early = outcome_before_decoding(loaded, bytes)) return std::move(*early);
  text_cache::ExtractedText failed;
  failed.source_format = text_cache::SourceFormat::Image;
  failed.status = text_cache::ExtractStatus::Failed;
  // Exceptions from decoding, such as a failed pixel allocation, and from recognition end as
  // Failed here instead of reaching the caller.
  try {
    auto image = decode_bounded(bytes);
    if (!image) return failed;
    auto output = recognize(*loaded, *image);
    kelo::secure_wipe(image->pixels.data(), image->pixels.capacity());
    auto out = image_text(output);
    for (auto& line : output.lines) kelo::wipe_string(line);
    return out;
  } catch (const std::exception&) {
    return failed;
  }
}

text_cache::ExtractedText extract_image(std::span<const std::uint8_t> bytes) {
  return extract_image_with(await_models(), bytes);
}

}  // namespace kelo_core::plugins::attachments::ocr
