// The model store on real directories: the markers and what a crash leaves of them, the digest marker
// against the system's own tools, the vault tree refused lexically and through links, removal, and the
// install of a downloaded bundle over an earlier one.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "desktop/plugins/local_inference_models.hpp"
#include "testkit/temp_dir.hpp"

namespace model_store_test {

namespace li = desktop::local_inference;
namespace ms = desktop::local_inference::model_store;
namespace fs = std::filesystem;
using K = li::ModelStoreError::Kind;
using li::ModelRole;

// The parent folders are made first, so a test can name a deep path straight away. The stream
// opens without append, so a second call on the same path replaces its content; several tests rely
// on that to rewrite a marker. The stream is a temporary that closes at the end of the statement,
// so the bytes are flushed before the next call reads them.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives 64 lower-case digits, high half of each byte first: the byte 0xaf becomes "af".
std::string sha_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (const auto b : d) s += {kDigits[b >> 4], kDigits[b & 15]};
  return s;
}

// The command's standard output, its last line end dropped.
std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Keeps the shell from splitting or expanding the path; it holds for paths without a single quote
// of their own.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A directory iterator has no fixed order, hence the sort. It goes by bytes, and '-' comes before
// '.', so "tag-aaaaaaaaaaaa" is listed ahead of "tag.path". With the error code passed, a folder
// that cannot be opened gives an empty list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The paths are built from tmp, so tmp must stay the first member: members are initialised in
// declaration order. Nothing here creates the data, models or outside folders, and the vault test
// depends on models being absent at the start.
struct Store {
  testkit::TempDir tmp;
  fs::path data = tmp / "share/app";
  fs::path models = data / "models";
  fs::path outside = tmp / "elsewhere";

  // The store's answer has two layers: the outer one says whether reading worked, the inner one
  // whether a choice is recorded. A failed read is reported as a test failure here, so a caller
  // can take nullopt to mean that nothing is chosen.
  std::optional<fs::path> chosen(ModelRole role) {
    auto s = ms::selected_model(data, role);
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::nullopt;
  }
};

TEST(ModelStore, TheDigestMarkerAgreesWithSha256sumAndStat) {
  Store s;
  const fs::path model = s.outside / "whisper.gguf";
  // The text is 200,004 bytes long and ends differently from the rest, so a digest that missed the
  // end would not agree.
  write_file(model, std::string(200'000, 'w') + "tail");
  const auto recorded = ms::set_selected_model(s.data, ModelRole::Transcription, model);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(*recorded, model);
  const std::string marker = read_file(s.models / "transcription.hash");
  ASSERT_EQ(std::count(marker.begin(), marker.end(), '\n'), 2) << "three lines, no final line end: " << marker;
  const std::string digest = marker.substr(0, marker.find('\n'));
  std::string rest = marker.substr(marker.find('\n') + 1);
  // The lines after the digest are the size and the modification time; joined by a space they have
  // the shape of the single line stat prints.
  std::replace(rest.begin(), rest.end(), '\n', ' ');
  EXPECT_EQ(digest, run("sha256sum " + quoted(model) + " | cut -d' ' -f1"));
  // %.9Y prints seconds with nine decimals. Without the dot that is whole nanoseconds, the
  // marker's unit: 1700000000.123456789 becomes 1700000000123456789. The size has no dot, so it is
  // unaffected.
  std::string stat_line = run("stat --format='%s %.9Y' " + quoted(model));
  stat_line.erase(std::remove(stat_line.begin(), stat_line.end(), '.'), stat_line.end());
  EXPECT_EQ(rest, stat_line);
  EXPECT_EQ(read_file(s.models / "transcription.path"), model.string());
  // Both markers are private to this user.
  struct stat st {};
  ASSERT_EQ(::stat((s.models / "transcription.hash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ModelStore, ThePathsOfTheVaultTreeAreRefusedBeforeAnyFileIsTouched) {
  Store s;
  const fs::path vault = s.data / "vaults" / "0190f5d2-7a1b-7c3d-8e4f-5a6b7c8d9e0f";
  write_file(vault / "notes" / "real.gguf", "a model in the vault");
  write_file(s.data / "vault" / "legacy.gguf", "in the legacy vault");
  fs::create_directories(s.outside);
  fs::create_symlink(vault / "notes" / "real.gguf", s.outside / "link.gguf");
  // The target is never created, so the refusal has to come from where the link points, not from
  // finding a file there.
  fs::create_symlink(vault / "notes" / "gone.gguf", s.outside / "dangling.gguf");
  fs::create_symlink(s.data / "vaults", s.outside / "tree");
  // A relative link counts from the folder that holds it: from elsewhere, ../share/app/vaults/x
  // lands in the data folder's vaults. Resolved from the working directory it would name some
  // other place.
  fs::create_symlink("../share/app/vaults/x", s.outside / "relative");
  const struct {
    fs::path path;
    const char* why;
  } cases[] = {
      {vault / "notes" / "real.gguf", "a file in a vault"},
      {s.data / "vaults" / "nothing-here.gguf", "a file that does not exist"},
      {s.data / "vaults", "the tree itself"},
      {s.data / "elsewhere" / ".." / "vaults" / "x.gguf", "dot-dot into the tree"},
      {s.data / "vault" / "legacy.gguf", "the legacy vault"},
      {s.outside / "link.gguf", "a link to a file in a vault"},
      {s.outside / "dangling.gguf", "a link to a missing file in a vault"},
      {s.outside / "tree" / "0190f5d2-7a1b-7c3d-8e4f-5a6b7c8d9e0f" / "notes" / "real.gguf", "through a linked folder"},
      {s.outside / "relative", "a relative link"},
  };
  // The models folder does not exist yet, so its absence after each case shows that the refusal
  // came before any write. That is why the file placed in models for the last check is written
  // after this loop.
  for (const auto& c : cases) {
    const auto r = ms::set_selected_model(s.data, ModelRole::Generation, c.path);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().kind, K::InsideVaultTree) << c.why;
    EXPECT_FALSE(fs::exists(s.models)) << c.why << ": nothing written";
  }
  // Out of the tree again, lexically.
  write_file(s.models / "x.gguf", "x");
  // The text begins with the vaults folder, yet it reduces to models/x.gguf. A prefix test on the
  // path as given would wrongly refuse it.
  const auto back = ms::set_selected_model(s.data, ModelRole::Generation, s.data / "vaults" / ".." / "models" / "x.gguf");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s.models / "x.gguf");
}

TEST(ModelStore, RecordingChecksTheFileAndReadingTrims) {
  Store s;
  fs::create_directories(s.outside / "dir");
  const auto dir = ms::set_selected_model(s.data, ModelRole::Tag, s.outside / "dir");
  ASSERT_FALSE(dir.has_value());
  // A folder and an absent path are both Io errors, told apart by the inner kind: Other here,
  // NotFound below.
  EXPECT_EQ(dir.error(), li::ModelStoreError::io_error(li::IoFailureKind::Other));
  const auto missing = ms::set_selected_model(s.data, ModelRole::Tag, s.outside / "missing.gguf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), li::ModelStoreError::io_error(li::IoFailureKind::NotFound));
  EXPECT_FALSE(fs::exists(s.models / "tag.path"));

  // No marker file at all is a successful read with no choice, not an error. This needs both
  // failed calls above to have left no marker behind.
  EXPECT_EQ(s.chosen(ModelRole::Tag), std::nullopt);
  write_file(s.models / "tag.path", " \n\t ");
  EXPECT_EQ(s.chosen(ModelRole::Tag), std::nullopt) << "blank is no selection";
  // Blanks and line ends are cut from both ends. The path names no file made by this test: the
  // plain read returns what the marker says, and only the verified read further down looks for the
  // file.
  write_file(s.models / "tag.path", "  /models/t.gguf \n");
  EXPECT_EQ(s.chosen(ModelRole::Tag), fs::path("/models/t.gguf"));
  // The byte 0xff cannot occur in UTF-8, so this marker is an error and not an empty choice.
  write_file(s.models / "tag.path", "/bad\xff");
  const auto bad = ms::selected_model(s.data, ModelRole::Tag);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), li::ModelStoreError::io_error(li::IoFailureKind::Other));

  // The verified selection: a file gone, or turned into a folder.
  const fs::path gen = s.outside / "gen.gguf";
  write_file(gen, "g");
  // The folder x does not exist, so the path has to be reduced as text: outside/./x/../gen.gguf
  // becomes outside/gen.gguf.
  ASSERT_TRUE(ms::set_selected_model(s.data, ModelRole::Generation, s.outside / "." / "x" / ".." / "gen.gguf"));
  EXPECT_EQ(read_file(s.models / "generation.path"), gen.string()) << "stored normalised";
  EXPECT_EQ(*ms::selected_model_verified(s.data, ModelRole::Generation), gen);
  fs::remove(gen);
  EXPECT_EQ(ms::selected_model_verified(s.data, ModelRole::Generation).error().kind, K::RecordedModelMissing);
  // Something exists at the path again, but a folder is no model, so mere existence is not enough
  // for the verified read.
  fs::create_directories(gen);
  EXPECT_EQ(ms::selected_model_verified(s.data, ModelRole::Generation).error().kind, K::RecordedModelMissing);
}

TEST(ModelStore, AMarkerWriteKilledBeforeItsRenameLeavesTheEarlierChoice) {
  Store s;
  const fs::path first = s.outside / "a.gguf";
  // Two folder names of 120 characters make the marker's text far longer than the 16 bytes the
  // child may write, so the write cannot finish.
  const fs::path second = s.outside / std::string(120, 'b') / std::string(120, 'c') / "m.gguf";
  write_file(first, "first");
  write_file(second, "second");
  ASSERT_TRUE(ms::set_selected_model(s.data, ModelRole::Generation, first));
  // The child may write no more than a few bytes to any file: the kernel kills it halfway through the
  // marker's new text.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The default action is set because an inherited ignore would turn the signal into an ordinary
  // write error, and the child would live on. Reaching _exit(0) means the limit never struck,
  // which the WIFSIGNALED check reports; _exit also keeps the child from running exit handlers or
  // the remaining tests.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // The limit is set after the fork, so it binds the child alone and the parent can still write
    // the marker in full later.
    const rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (void)ms::set_selected_model(s.data, ModelRole::Generation, second);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write was cut short";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(s.chosen(ModelRole::Generation), first);
  // The next write of the same marker is whole.
  ASSERT_TRUE(ms::set_selected_model(s.data, ModelRole::Generation, second));
  // Whatever the killed child left on disk must not stand in the way of a later write.
  EXPECT_EQ(s.chosen(ModelRole::Generation), second);
}

TEST(ModelStore, RemovalDeletesOnlyWhatLiesInTheModelsFolder) {
  const struct {
    const char* why;
    const char* place;  // "outside", "models" or "bundle"
  } cases[] = {{"outside models: the marker only", "outside"},
               {"directly in models: the file", "models"},
               {"inside a bundle: the bundle folder", "bundle"}};
  for (const auto& c : cases) {
    // Each case gets its own directories, so nothing removed or left by one case can affect the
    // next.
    Store s;
    const std::string place = c.place;
    const fs::path file = place == "outside" ? s.outside / "m.gguf"
                          : place == "models" ? s.models / "m.gguf"
                                              : s.models / "tag-0123456789ab" / "model.gguf";
    write_file(file, "model");
    if (place == "bundle") write_file(file.parent_path() / "tokenizer.json", "{}");
    // For a file directly in models the parent folder is models itself. Deleting the parent, as is
    // right for a bundle, would take this neighbour along.
    write_file(s.models / "keep.gguf", "another model");
    ASSERT_TRUE(ms::set_selected_model(s.data, ModelRole::Transcription, file)) << c.why;
    ASSERT_TRUE(fs::exists(s.models / "transcription.hash"));
    ASSERT_TRUE(ms::remove_selected_model(s.data, ModelRole::Transcription)) << c.why;
    EXPECT_FALSE(fs::exists(s.models / "transcription.path")) << c.why;
    EXPECT_FALSE(fs::exists(s.models / "transcription.hash")) << c.why;
    // The file outlives the removal only in the outside case: there the store drops its markers
    // and leaves the user's file alone.
    EXPECT_EQ(fs::exists(file), place == "outside") << c.why;
    if (place == "bundle") {
      EXPECT_FALSE(fs::exists(file.parent_path())) << c.why;
    }
    EXPECT_TRUE(fs::exists(s.models / "keep.gguf")) << c.why;
    EXPECT_TRUE(fs::is_directory(s.models)) << c.why << ": the models folder stays";
    // With the markers already gone, removal still succeeds, so callers may repeat it.
    EXPECT_TRUE(ms::remove_selected_model(s.data, ModelRole::Transcription)) << c.why << ": twice";
  }
}

// The digests come from the same strings that stage writes, so files() matches a staged folder
// until a test alters one of them. The model is listed first and the tokenizer second; the
// mismatch case changes entry 1 by position.
struct Bundle {
  std::string model, tokenizer;
  std::vector<ms::BundleFile> files() const {
    return {{"model.gguf", sha_hex(model)}, {"tokenizer.json", sha_hex(tokenizer)}};
  }
  void stage(const fs::path& dir) const {
    write_file(dir / "model.gguf", model);
    write_file(dir / "tokenizer.json", tokenizer);
  }
};

TEST(ModelStore, InstallOverAnEarlierBundleLeavesNoBackupBehind) {
  Store s;
  const Bundle one{"model one", "tok one"}, two{"model two", "tok two"};
  // Staging lies under models, on the same file system as the final place, so a finished folder
  // can be moved in by rename.
  const fs::path staging = s.models / ".staging" / "d1";
  one.stage(staging);
  const auto first = ms::install_downloaded_bundle(s.data, ModelRole::Tag, staging, "tag-aaaaaaaaaaaa", one.files());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, s.models / "tag-aaaaaaaaaaaa" / "model.gguf");
  EXPECT_EQ(s.chosen(ModelRole::Tag), *first);
  EXPECT_FALSE(fs::exists(staging));

  // The bundle name is the same as before, so the path in first stays valid and now has to show
  // the second content.
  two.stage(staging);
  ASSERT_TRUE(ms::install_downloaded_bundle(s.data, ModelRole::Tag, staging, "tag-aaaaaaaaaaaa", two.files()));
  EXPECT_EQ(read_file(*first), two.model);
  EXPECT_EQ(read_file(first->parent_path() / "tokenizer.json"), two.tokenizer);
  // The exact list proves that no set-aside copy remains. The .staging folder itself stays; only
  // d1 inside it was used up.
  EXPECT_EQ(entries(s.models), (std::vector<std::string>{".staging", "tag-aaaaaaaaaaaa", "tag.path"}));

  // A second file that does not match: nothing moves, the staging goes, the choice stays.
  Bundle bad = one;
  bad.stage(staging);
  auto files = bad.files();
  // Only the second digest is wrong. The model passes its own check, so the unchanged "model two"
  // below shows that all files are checked before any is moved.
  files[1].sha256_hex = sha_hex("something else");
  const auto mismatch = ms::install_downloaded_bundle(s.data, ModelRole::Tag, staging, "tag-aaaaaaaaaaaa", files);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, K::DigestMismatch);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(read_file(*first), two.model);
  EXPECT_EQ(s.chosen(ModelRole::Tag), *first);

  // A staged file that is a link is not read through, whatever it points at.
  write_file(staging / "model.gguf", one.model);
  write_file(s.outside / "tok", one.tokenizer);
  fs::create_symlink(s.outside / "tok", staging / "tokenizer.json");
  const auto linked = ms::install_downloaded_bundle(s.data, ModelRole::Tag, staging, "tag-aaaaaaaaaaaa", one.files());
  ASSERT_FALSE(linked.has_value());
  // The linked file holds exactly the expected bytes, so a digest check through the link would
  // have passed. Io shows that the link itself is refused.
  EXPECT_EQ(linked.error().kind, K::Io);
  EXPECT_EQ(read_file(*first), two.model);
  // The link has to go before the next stage call: write_file would otherwise write through it
  // into the outside folder. remove_all deletes the link, not its target.
  fs::remove_all(staging);

  // Refused requests touch nothing.
  one.stage(staging);
  // The three refusals are an empty file list, a folder name that is not a bare name, and a file
  // name with a slash. Unlike a digest mismatch they leave the staging folder in place, so one
  // stage call serves all three.
  for (const auto& [name, list] : std::vector<std::pair<std::string, std::vector<ms::BundleFile>>>{
           {"tag-aaaaaaaaaaaa", {}}, {"..", one.files()}, {"tag-x", {{"a/b", sha_hex("x")}}}}) {
    const auto r = ms::install_downloaded_bundle(s.data, ModelRole::Tag, staging, name, list);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, K::InvalidRole) << name;
    EXPECT_TRUE(fs::exists(staging / "model.gguf")) << name;
  }
}

TEST(ModelStore, ALeftoverBackupIsBroughtBackBeforeTheNewBundleReplacesIt) {
  Store s;
  const Bundle old{"old model", "old tok"}, fresh{"new model", "new tok"};
  // An install that stopped after moving the old copy aside, and a stray link of the same prefix.
  old.stage(s.models / "tag-bbbbbbbbbbbb.old-4242");
  fs::create_directories(s.outside);
  fs::create_symlink(s.outside, s.models / "tag-bbbbbbbbbbbb.old-link");
  const fs::path staging = s.models / ".staging" / "d2";
  fresh.stage(staging);
  ASSERT_TRUE(ms::install_downloaded_bundle(s.data, ModelRole::Tag, staging, "tag-bbbbbbbbbbbb", fresh.files()));
  EXPECT_EQ(read_file(s.models / "tag-bbbbbbbbbbbb" / "model.gguf"), fresh.model);
  // Both entries with the .old- prefix are gone, the real folder and the link alike.
  EXPECT_EQ(entries(s.models), (std::vector<std::string>{".staging", "tag-bbbbbbbbbbbb", "tag.path"}));
  EXPECT_TRUE(fs::exists(s.outside)) << "the link is removed, never followed";

  // When the new copy cannot be moved in, the recovered old copy is what stays in place.
  const char* shm = "/dev/shm/kelo-model-store-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable copy of the literal.
  std::string tmpl = shm;
  struct stat a {}, b {};
  // A rename fails between two file systems, and that is the failure wanted here. If both places
  // share a device number the move would simply succeed, so the test is skipped.
  if (::stat("/dev/shm", &a) != 0 || ::stat(s.tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev ||
      ::mkdtemp(tmpl.data()) == nullptr)
    GTEST_SKIP() << "no second file system to stage on";
  const fs::path other_fs = tmpl;
  // Puts the store back in the interrupted state: no live bundle, only a set-aside copy, which now
  // holds "new model".
  fs::rename(s.models / "tag-bbbbbbbbbbbb", s.models / "tag-bbbbbbbbbbbb.old-4243");
  old.stage(other_fs / "d3");
  const auto moved = ms::install_downloaded_bundle(s.data, ModelRole::Tag, other_fs / "d3", "tag-bbbbbbbbbbbb", old.files());
  fs::remove_all(other_fs);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind, K::Io);
  // The contents are swapped compared with the first half: the staged bundle was "old model", so
  // finding "new model" means the recovered copy is in place.
  EXPECT_EQ(read_file(s.models / "tag-bbbbbbbbbbbb" / "model.gguf"), fresh.model);
  EXPECT_EQ(entries(s.models), (std::vector<std::string>{".staging", "tag-bbbbbbbbbbbb", "tag.path"}));
}

TEST(ModelStore, TheTranscriptionDigestIsReadFromItsMarkerWhileTheFileIsUnchanged) {
  Store s;
  // With neither a recorded choice nor a bundled model the call succeeds and holds no digest; the
  // star unwraps only the outer layer.
  EXPECT_EQ(*ms::ensure_transcription_model_hash_with_bundled(s.data, std::nullopt), std::nullopt);
  const fs::path shipped = s.tmp / "res/models/whisper/model.gguf";
  write_file(shipped, "shipped speech model");
  // The parts are joined below the resource folder, and a path comes back only if the file is
  // there; the tag model was never written.
  EXPECT_EQ(ms::bundled_model(s.tmp / "res", {"models", "whisper", "model.gguf"}), shipped);
  EXPECT_EQ(ms::bundled_model(s.tmp / "res", {"models", "tag", "model.gguf"}), std::nullopt);
  // No choice is recorded, so the bundled file is hashed. Its marker still goes into the data
  // folder, not next to the resources.
  const auto first = ms::transcription_model_hash_for(s.data, s.tmp / "res");
  ASSERT_TRUE(first.has_value());
  const std::string marker = read_file(s.models / "transcription.hash");
  EXPECT_EQ(marker.substr(0, 64), sha_hex("shipped speech model"));

  // A marker whose size and time match is taken at its word: the file is not read again.
  const std::string forged = std::string(64, 'a') + marker.substr(64);
  write_file(s.models / "transcription.hash", forged);
  const auto cached = ms::transcription_model_hash_for(s.data, s.tmp / "res");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ((*cached)[0], 0xaa);
  // Once the time moves it is hashed afresh and the marker rewritten.
  const auto later = fs::last_write_time(shipped) + std::chrono::seconds(5);
  fs::last_write_time(shipped, later);
  const auto fresh = ms::transcription_model_hash_for(s.data, s.tmp / "res");
  EXPECT_EQ(fresh, first);
  EXPECT_EQ(read_file(s.models / "transcription.hash").substr(0, 64), sha_hex("shipped speech model"));
  EXPECT_NE(read_file(s.models / "transcription.hash"), marker);
}

TEST(ModelStore, TextForms) {
  // Two results differ from the standard lexically_normal: a leading dot-dot with nothing to climb
  // is dropped, and so is a trailing slash. The comparison is on strings because path equality
  // would treat /a//b and /a/b as equal.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/a/./b/../c", "/a/c"}, {"../x", "x"}, {"/..", "/"}, {"a/b/", "a/b"}, {"/a//b", "/a/b"}, {"", ""}})
    EXPECT_EQ(ms::normalize_lexical(in).string(), out) << in;
  // The backslash is refused as well, although it is an ordinary character in a POSIX file name.
  for (const auto& name : {"", ".", "..", "a/b", "a\\b", "/abs"}) EXPECT_FALSE(ms::is_bare_name(name)) << name;
  EXPECT_TRUE(ms::is_bare_name("tag-0123456789ab"));

  // This is the lowest 128-bit value, and ~min is the highest. The lowest has no positive
  // counterpart in the type, so a conversion that negates first would overflow on it.
  const __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  for (const __int128 v : {static_cast<__int128>(0), static_cast<__int128>(-1), static_cast<__int128>(1'700'000'000'123'456'789),
                           min, ~min})
    EXPECT_EQ(ms::parse_int128(ms::int128_to_string(v)), v);
  EXPECT_EQ(ms::int128_to_string(~min), "170141183460469231731687303715884105727");
  // One above the highest value gives nothing instead of wrapping round to a negative number.
  EXPECT_EQ(ms::parse_int128("170141183460469231731687303715884105728"), std::nullopt);
  EXPECT_EQ(ms::parse_int128("12a"), std::nullopt);

  const std::string hex(64, 'F');
  // Upper-case digits, a carriage return, blanks around a number and a negative time are all
  // accepted.
  EXPECT_TRUE(ms::parse_hash_marker(hex + "\r\n 12 \n-5").has_value());
  // In order: a missing time line, a line end after the last line, 63 digits in place of 64, a
  // negative size, and a time that is no number.
  for (const auto& bad : {hex + "\n12", hex + "\n12\n5\n", hex.substr(1) + "\n12\n5", hex + "\n-1\n5", hex + "\n1\nx"})
    EXPECT_FALSE(ms::parse_hash_marker(bad).has_value()) << bad;

  using nlohmann::json;
  // A kind without detail becomes a plain string, while Io becomes an object that carries its
  // inner kind. Code that reads this JSON has to handle both shapes.
  EXPECT_EQ(json(li::ModelStoreError::of(K::InsideVaultTree)), json("InsideVaultTree"));
  EXPECT_EQ(json(li::ModelStoreError::of(K::DigestMismatch)), json("DigestMismatch"));
  EXPECT_EQ(json(li::ModelStoreError::io_error(li::IoFailureKind::NoSpace)).dump(), R"({"Io":{"kind":"NoSpace"}})");
}

}  // namespace model_store_test
