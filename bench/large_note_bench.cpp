// Large notes against @automerge/automerge doing the same work on the same
// bytes, side by side (see side_by_side.hpp; the reference is
// tests/oracles/large_note_bench.mjs):
//   read2M     a note of two million characters: load and take its text
//   update2M   the same note: load, replace one line, save
//   save2M     the same edit as the note layer saves it: open the sealed
//              note, edit, save, seal (no file written); the reference's
//              load, splice, save
//   update10k  a note of 10,000 characters: ours is the whole save of an
//              edit (open the sealed blob, load, edit, commit, save, seal;
//              no file written), the reference's load, splice, save
// Our edits go through the note layer's full-text update, as an editor's
// save does (the reference is handed the one splice). Then the peak memory
// of one read2M and of one save2M in a fresh process of each side. Then
// the live session on the sealed 2M note against the full load it once built at open, in the
// same run:
//   liveOpen2M       open (the editor's text is ready)
//   liveOpenSave2M   open, then the first editor save (the document built)
//
//   large_note_bench [--rounds=N] [--warm=SECONDS] [--no-cold]
//   large_note_bench --live        the live session rows alone
//   large_note_bench --only=OP     our side of OP alone, six calls (to profile)
//   large_note_bench --write=DIR   the inputs, written to DIR and kept
//   large_note_bench --peak=DIR    one read2M of DIR's note: peak and prior RSS (KB)
//   large_note_bench --peak-save=DIR   the same for one save2M
//   taskset -c 2,3 large_note_bench   pinned, for steadier figures
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "automerge/automerge.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_format/crdt_decode.hpp"
#include "kelo_format/crdt_executor.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "side_by_side.hpp"
#include "plugins/notes/note_commands.hpp"

namespace {

namespace cn = kelo_core::plugins::notes::crdt_note;
using automerge::Bytes;
using automerge::Document;

automerge::Executor& executor() {
  static kelo::runtime::Runtime rt;
  static kelo_format::CrdtExecutor ex(rt.blocking());
  return ex;
}

// Markdown of `chars` ASCII characters: headings, paragraphs of lines of
// 40 to 90 characters, list items; deterministic.
std::string note_text(std::size_t chars) {
  static const char* const words[] = {"the", "note", "keeps", "every", "line", "of", "a", "plan",
                                      "with", "tasks", "and", "links", "to", "other", "pages", "written",
                                      "over", "weeks", "meeting", "budget", "review", "draft", "idea", "list"};
  std::string out;
  out.reserve(chars + 100);
  std::uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7fff; };
  std::size_t line = 0;
  while (out.size() < chars) {
    if (line % 40 == 0) out += "## Section " + std::to_string(line / 40) + "\n\n";
    if (line % 7 == 3) out += "- [ ] ";
    const std::size_t len = 40 + next() % 50;
    const std::size_t start = out.size();
    while (out.size() - start < len) {
      out += words[next() % (sizeof words / sizeof *words)];
      out += ' ';
    }
    out.back() = '\n';
    ++line;
  }
  out.resize(chars);
  return out;
}

struct Edit {
  std::size_t pos = 0, del = 0;
  std::string insert;
};

// Replaces the line that starts after the middle of `text` by another of
// about the same length.
Edit middle_line_edit(const std::string& text) {
  const std::size_t start = text.find('\n', text.size() / 2) + 1;
  const std::size_t end = text.find('\n', start);
  return {start, end - start, "this line was rewritten in one save of the editor, nothing else changed"};
}

std::string applied(const std::string& text, const Edit& e) {
  return text.substr(0, e.pos) + e.insert + text.substr(e.pos + e.del);
}

Bytes saved_note(const std::string& text) {
  return *cn::encode_note_at_millis(text, cn::device_actor(cn::DeviceId{1, 2, 3}, 0), 1'700'000'000'000);
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

void write_file(const std::filesystem::path& p, const void* data, std::size_t size) {
  std::ofstream f(p, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

double rss_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field));
  return 0;
}

const std::array<std::uint8_t, 32> kItems{7, 7, 7};
const std::array<std::uint8_t, 16> kHeader{9, 9, 9};
const std::array<std::uint8_t, 16> kNote{1, 2, 3, 4};
const cn::BlobContext kCtx{kItems, kHeader, kNote};

struct Inputs {
  std::string large_text, small_text, large_after, small_after;
  Edit large_edit, small_edit;
  Bytes large, small, small_sealed, large_sealed;
  std::filesystem::path dir;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs i;
    i.large_text = note_text(2'000'000);
    i.small_text = note_text(10'000);
    i.large_edit = middle_line_edit(i.large_text);
    i.small_edit = middle_line_edit(i.small_text);
    i.large_after = applied(i.large_text, i.large_edit);
    i.small_after = applied(i.small_text, i.small_edit);
    i.large = saved_note(i.large_text);
    i.small = saved_note(i.small_text);
    i.small_sealed =
        *protocol::crdt_note_blob::encode_crdt_note_blob(kCtx.items_key, kCtx.header_id, kCtx.note_id, i.small);
    i.large_sealed =
        *protocol::crdt_note_blob::encode_crdt_note_blob(kCtx.items_key, kCtx.header_id, kCtx.note_id, i.large);
    i.dir = std::filesystem::temp_directory_path() / ("large_note_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(i.dir);
    write_file(i.dir / "large.amrg", i.large.data(), i.large.size());
    write_file(i.dir / "small.amrg", i.small.data(), i.small.size());
    auto edit_json = [](const Edit& e) {
      return "{\"pos\":" + std::to_string(e.pos) + ",\"del\":" + std::to_string(e.del) +
             ",\"insert\":" + json_string(e.insert) + "}";
    };
    const std::string edits = "{\"large\":" + edit_json(i.large_edit) + ",\"small\":" + edit_json(i.small_edit) + "}";
    write_file(i.dir / "edits.json", edits.data(), edits.size());
    return i;
  }();
  return in;
}

void read_note(const Bytes& bytes) {
  auto text = kelo_format::crdt_decode::decode_note_text(bytes, &executor());
  if (!text) {
    std::fprintf(stderr, "read failed\n");
    std::exit(1);
  }
  benchmark::DoNotOptimize(text->data());
}

std::int64_t g_time = 1'700'000'001'000;

void update_note(const Bytes& bytes, const std::string& after) {
  automerge::LoadOptions options;
  options.executor = &executor();
  options.max_ops = kelo_format::crdt_decode::kMaxNoteOps;
  auto doc = Document::load(bytes, options);
  if (!doc || !kelo_core::plugins::notes::update_text::update_text(*doc, after)) {
    std::fprintf(stderr, "update failed\n");
    std::exit(1);
  }
  doc->commit(++g_time);
  auto saved = doc->save();
  benchmark::DoNotOptimize(saved);
}

void update_sealed(const Bytes& sealed, const std::string& after) {
  auto e = cn::encode_note_edit_at_millis(sealed, after, cn::device_actor(cn::DeviceId{4, 5}, 0), kCtx, ++g_time);
  if (!e) {
    std::fprintf(stderr, "sealed update failed\n");
    std::exit(1);
  }
  benchmark::DoNotOptimize(e->blob);
}

const cn::DeviceId kDevice{4, 5, 6};

std::optional<kelo_core::plugins::live::LiveSession> live_open() {
  auto s = kelo_core::plugins::live::LiveSession::open_from_blob(inputs().large_sealed, {.vault_id = "vault", .note_id = "note", .note_id_bytes = kNote, .actor_id = kDevice, .items_key = kItems, .header_id = kHeader});
  if (!s) {
    std::fprintf(stderr, "live open failed\n");
    std::exit(1);
  }
  return std::move(*s);
}

void live_open_save() {
  auto s = live_open();
  if (!s->apply_body_markdown(inputs().large_after, ++g_time)) {
    std::fprintf(stderr, "live save failed\n");
    std::exit(1);
  }
}

// What opening a session did before it deferred the build: the full load,
// its writer, heads, hashes and text.
automerge::Document full_open() {
  auto doc = cn::open_note_doc(inputs().large_sealed, kCtx);
  if (!doc) {
    std::fprintf(stderr, "full open failed\n");
    std::exit(1);
  }
  if (!doc->set_actor(*cn::device_note_actor(kDevice, *doc, {}))) std::exit(1);
  benchmark::DoNotOptimize(cn::doc_heads_hex(*doc));
  std::size_t n = 0;
  for (const auto& c : doc->changes()) n += c.hash[0];
  benchmark::DoNotOptimize(n);
  auto text = doc->text();
  benchmark::DoNotOptimize(kelo_core::plugins::live::frontmatter::observed_updated(text->view()));
  return std::move(*doc);
}

void full_open_save() {
  auto doc = full_open();
  if (!kelo_core::plugins::notes::update_text::update_text(doc, inputs().large_after)) std::exit(1);
  doc.commit(++g_time);
}

void live_section(const side_by_side::Options& opt) {
  namespace sbs = side_by_side;
  const auto in_process = [](std::function<void()> f) {
    return sbs::Reference{[f](double s) { return std::optional<sbs::Sample>(sbs::warm_ours(f, s)); },
                          [f](long calls) { return std::optional<sbs::Sample>(sbs::time_calls(f, calls)); }};
  };
  std::vector<sbs::Row> rows;
  rows.push_back(sbs::measure({"liveOpen2M", [] { benchmark::DoNotOptimize(live_open()); }},
                              in_process([] { benchmark::DoNotOptimize(full_open()); }), opt));
  rows.push_back(sbs::measure({"liveOpenSave2M", live_open_save}, in_process(full_open_save), opt));
  std::printf("\nlive session on the sealed 2M note; ref: the full load at open\n");
  sbs::print_table("warm", rows, "ms", false);
  sbs::print_table("warm", rows, "ms", true);
}

std::vector<side_by_side::Op> operations() {
  std::vector<side_by_side::Op> ops;
  ops.push_back({"read2M", [] { read_note(inputs().large); }});
  ops.push_back({"update2M", [] { update_note(inputs().large, inputs().large_after); }});
  ops.push_back({"save2M", [] { update_sealed(inputs().large_sealed, inputs().large_after); }});
  ops.push_back({"update10k", [] { update_sealed(inputs().small_sealed, inputs().small_after); }});
  ops.push_back({"liveOpen2M", [] { benchmark::DoNotOptimize(live_open()); }});
  ops.push_back({"liveOpenSave2M", live_open_save});
  return ops;
}

void print_cpu() {
  std::ifstream f("/proc/cpuinfo");
  std::string line, model, flags;
  while (std::getline(f, line)) {
    if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
    if (flags.empty() && line.rfind("flags", 0) == 0) flags = line;
  }
  std::string features;
  for (const char* want : {"sse4_2", "avx2", "bmi2", "sha_ni", "avx512f", "avx512bw", "avx512vl"})
    if (flags.find(std::string(" ") + want) != std::string::npos) features += std::string(" ") + want;
  std::printf("CPU: %s;%s\n", model.c_str(), features.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  namespace sbs = side_by_side;
  const auto ops = operations();
  for (int i = 1; i < argc; ++i) {
    // One read of DIR/large.amrg in this fresh process: its peak RSS and
    // the RSS before it.
    if (std::string_view(argv[i]).rfind("--peak=", 0) == 0) {
      std::ifstream f(std::filesystem::path(argv[i] + 7) / "large.amrg", std::ios::binary);
      const Bytes bytes((std::istreambuf_iterator<char>(f)), {});
      executor();
      const double before = rss_kb("VmRSS:");
      read_note(bytes);
      std::printf("%.0f %.0f\n", rss_kb("VmHWM:"), before);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    // One save2M of DIR/large.amrg in this fresh process: its peak RSS and
    // the RSS before it.
    if (std::string_view(argv[i]).rfind("--peak-save=", 0) == 0) {
      std::ifstream f(std::filesystem::path(argv[i] + 12) / "large.amrg", std::ios::binary);
      const Bytes bytes((std::istreambuf_iterator<char>(f)), {});
      const Bytes sealed =
          *protocol::crdt_note_blob::encode_crdt_note_blob(kCtx.items_key, kCtx.header_id, kCtx.note_id, bytes);
      const std::string text = note_text(2'000'000);
      const std::string after = applied(text, middle_line_edit(text));
      executor();
      const double before = rss_kb("VmRSS:");
      update_sealed(sealed, after);
      std::printf("%.0f %.0f\n", rss_kb("VmHWM:"), before);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    // The inputs written to a directory of one's own, kept (for --peak=).
    if (std::string_view(argv[i]).rfind("--write=", 0) == 0) {
      std::filesystem::create_directories(argv[i] + 8);
      for (const char* name : {"large.amrg", "small.amrg", "edits.json"})
        std::filesystem::copy_file(inputs().dir / name, std::filesystem::path(argv[i] + 8) / name,
                                   std::filesystem::copy_options::overwrite_existing);
      std::filesystem::remove_all(inputs().dir);
      return 0;
    }
    // Only OP, five times (for a profiler).
    if (std::string_view(argv[i]).rfind("--only=", 0) == 0) {
      for (const auto& op : ops)
        if (op.name == argv[i] + 7) {
          op.ours();
          for (int k = 0; k < 5; ++k) op.ours();
        }
      std::filesystem::remove_all(inputs().dir);
      return 0;
    }
  }
  if (sbs::cold_main(argc, argv, ops)) return 0;
  const auto opt = sbs::parse_options(argc, argv);
  print_cpu();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--live") {
      sbs::print_header("Live session open", opt);
      live_section(opt);
      std::filesystem::remove_all(inputs().dir);
      return 0;
    }
  sbs::print_header("Large notes against @automerge/automerge (ratio > 1: ours is faster)", opt);
  const Inputs& in = inputs();
  std::printf("note of %zu characters saved in %zu bytes; note of %zu characters in %zu bytes\n",
              in.large_text.size(), in.large.size(), in.small_text.size(), in.small.size());
  sbs::NodeReference node(std::string(KELO_SOURCE_DIR) + "/tests/oracles/large_note_bench.mjs", {});
  const auto info = node.start(in.dir.string());
  if (!info) std::fprintf(stderr, "reference unavailable (node or tests/oracles/node_modules missing)\n");
  const sbs::Reference none{[](double) { return std::optional<sbs::Sample>(); },
                            [](long) { return std::optional<sbs::Sample>(); }};
  std::vector<sbs::Row> rows;
  for (const auto& op : ops) {
    if (op.name.rfind("live", 0) == 0) continue;  // in their own table below
    rows.push_back(sbs::measure(op, info ? sbs::node_reference(node, op.name) : none, opt));
  }
  sbs::print_table("warm", rows, "ms", false);
  sbs::print_table("warm", rows, "ms", true);

  // Peak memory of one read and of one save in a fresh process of each side.
  for (const auto& [op, flag] : {std::pair{"read2M", "--peak="}, std::pair{"save2M", "--peak-save="}}) {
    std::printf("\npeak RSS of one %s in a fresh process (MB): ", op);
    if (auto ours = sbs::capture({"/proc/self/exe", flag + in.dir.string()})) {
      double peak = 0, before = 0;
      std::sscanf(ours->c_str(), "%lf %lf", &peak, &before);
      std::printf("ours %.0f (%.0f before the call, %.0f bytes per character over it)", peak / 1024, before / 1024,
                  (peak - before) * 1024 / static_cast<double>(in.large_text.size()));
    }
    if (info)
      if (auto ref = sbs::capture({"node", std::string(KELO_SOURCE_DIR) + "/tests/oracles/large_note_bench.mjs",
                                   "peak", op, in.dir.string()})) {
        std::printf("; reference %.0f (node's own start included)", std::atof(ref->c_str()) / 1024);
      }
  }
  live_section(opt);
  std::printf("\nload average after: %s\n", sbs::load_average().c_str());
  std::filesystem::remove_all(in.dir);
  return 0;
}
