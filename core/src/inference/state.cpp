// The provider gate and the selection state: which backend serves a call, decided afresh on each call from
// the cached preference record of the vault that is active now.
#include <cstdio>
#include <cstdlib>

#include "http/codec.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/plugins/prefs/ai_settings.hpp"

namespace kelo_core::inference::provider_gate {

// The checks run in a fixed order and the first that fails names the error, so a caller with
// several things missing learns of the earliest one only. A grant carries its own copy of the
// trimmed key and the provider id.
RemoteAuthorization authorize_remote(const protocol::prefs::PrefsView& prefs) {
  if (!prefs.ai_enabled) return EngineError::FeatureOff;
  if (!prefs.ai_provider || !plugins::prefs::ai_settings::is_provider_id(*prefs.ai_provider))
    return EngineError::NotReady;
  // Consent is tied to one provider: "abc" needs exactly "abc@device", so switching provider makes
  // the old consent stop counting.
  if (prefs.ai_provider_consent != *prefs.ai_provider + "@device") return EngineError::ConsentMissing;
  if (!prefs.ai_provider_key) return EngineError::NoCredential;
  const std::string_view key = http::trim_unicode_ws(prefs.ai_provider_key->view());
  if (key.empty()) return EngineError::NoCredential;
  // Trimming has dealt with the ends, so this catches control characters inside the key, such as a
  // newline (10). The cast matters: where char is signed, bytes from 128 up would be negative and
  // be refused too.
  for (const char c : key)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return EngineError::NoCredential;
  return RemoteGranted{kelo::SecretString(key), *prefs.ai_provider};
}

}  // namespace kelo_core::inference::provider_gate

namespace kelo_core::plugins::local_inference {

namespace {

bool model_chosen(const protocol::prefs::PrefsView& prefs) {
  return prefs.ai_provider_model && !kelo_core::http::trim_unicode_ws(*prefs.ai_provider_model).empty();
}

}  // namespace

LocalInferenceState::LocalInferenceState() : cell_(std::make_shared<inference::SnapshotCell>()) {}

// The tag mutex is not carried over and tag_ is copied without a lock, so move a state only before
// other threads or pass guards use it. The source is left without a cell.
LocalInferenceState::LocalInferenceState(LocalInferenceState&& o) noexcept
    : backends_(std::move(o.backends_)),
      remote_index_(o.remote_index_),
      default_index_(o.default_index_),
      cell_(std::move(o.cell_)),
      prefs_reader_(std::move(o.prefs_reader_)),
      active_vault_reader_(std::move(o.active_vault_reader_)),
      tag_(o.tag_) {}

// Where ids repeat, the first match is the default, and the first Remote entry is the only remote
// one ever selected.
LocalInferenceState LocalInferenceState::with_backends(std::vector<Backend> backends, std::string_view default_id) {
  LocalInferenceState s;
  std::optional<std::size_t> def;
  for (std::size_t i = 0; i < backends.size(); ++i) {
    if (!def && backends[i].id == default_id) def = i;
    if (!s.remote_index_ && backends[i].klass == BackendClass::Remote) s.remote_index_ = i;
  }
  // Later code indexes backends_ with default_index_ unchecked, so an unknown default id stops the
  // process here.
  if (!def) {
    std::fprintf(stderr, "active backend \"%.*s\" is not registered\n", static_cast<int>(default_id.size()),
                 default_id.data());
    std::abort();
  }
  s.default_index_ = *def;
  s.backends_ = std::move(backends);
  return s;
}

// The cell must not be null: the methods that use it lock cell_->mu without a check.
LocalInferenceState&& LocalInferenceState::with_snapshot_cell(std::shared_ptr<inference::SnapshotCell> cell) && {
  cell_ = std::move(cell);
  return std::move(*this);
}
LocalInferenceState&& LocalInferenceState::with_prefs_reader(PrefsReader reader) && {
  prefs_reader_ = std::make_shared<PrefsReader>(std::move(reader));
  return std::move(*this);
}
LocalInferenceState&& LocalInferenceState::with_active_vault_reader(ActiveVaultReader reader) && {
  active_vault_reader_ = std::move(reader);
  return std::move(*this);
}

// Gives the remote backend only when every condition holds, and the default for any that fails.
// Nothing is returned only when no backend is registered.
std::optional<std::size_t> LocalInferenceState::active_index() const {
  if (backends_.empty()) return std::nullopt;
  if (!remote_index_) return default_index_;
  // Held to the end: the vault reader and the gate run under the read lock.
  std::shared_lock lock(cell_->mu);
  if (!cell_->value) return default_index_;
  const auto active = active_vault_reader_ ? active_vault_reader_() : std::nullopt;
  // A record cached for another vault must not authorise this one. An id missing on either side
  // counts as a mismatch.
  if (!active || !cell_->value->vault_id || !(*cell_->value->vault_id == *active)) return default_index_;
  // A grant's copy of the key is wiped as it leaves this scope.
  if (!std::holds_alternative<inference::RemoteGranted>(
          inference::provider_gate::authorize_remote(cell_->value->prefs)))
    return default_index_;
  if (!model_chosen(cell_->value->prefs)) return default_index_;
  return *remote_index_;
}

// Zero also stands for an empty list, so it is not proof that a backend exists.
std::size_t LocalInferenceState::active() const { return active_index().value_or(0); }

// When the active backend is remote but barred, the first other one in registration order is used,
// not the default as such. With remote, A, B and the remote active, the answer is index 1, even if
// B is the default.
EngineResult<std::size_t> LocalInferenceState::index_for(bool allow_remote) const {
  const auto index = active_index();
  if (!index) return kelo::err(EngineError::NotReady);
  if (allow_remote || backends_[*index].klass != BackendClass::Remote) return *index;
  for (std::size_t i = 0; i < backends_.size(); ++i)
    if (backends_[i].klass != BackendClass::Remote) return i;
  return kelo::err(EngineError::RemoteBarred);
}

EngineResult<std::shared_ptr<inference::Engine>> LocalInferenceState::engine_for(bool allow_remote) const {
  const auto i = index_for(allow_remote);
  if (!i) return kelo::err(i.error());
  return backends_[*i].engine;
}

// An in-process backend wins even when another non-remote one is active. Without one, the usual
// choice with remote barred applies.
EngineResult<std::shared_ptr<inference::Engine>> LocalInferenceState::local_engine() const {
  for (const auto& b : backends_)
    if (b.klass == BackendClass::InProcessLocal) return b.engine;
  return engine_for(false);
}

// Decides anew, so a refresh between this call and engine_for can make the two answer for
// different backends.
EngineResult<BackendClass> LocalInferenceState::class_for(bool allow_remote) const {
  const auto i = index_for(allow_remote);
  if (!i) return kelo::err(i.error());
  return backends_[*i].klass;
}

BackendClass LocalInferenceState::active_class() const {
  const auto i = active_index();
  return i ? backends_[*i].klass : BackendClass::InProcessLocal;
}

std::string_view LocalInferenceState::active_id() const {
  const auto i = active_index();
  return i ? backends_[*i].id : inference::kOnDeviceBackendId;
}

std::string_view LocalInferenceState::default_id() const {
  return backends_.empty() ? inference::kOnDeviceBackendId : backends_[default_index_].id;
}

// Follows the same conditions as active_index but reports why the remote is not used. No value
// does not mean granted: it also covers no remote backend, no cached record, a blank provider and
// a record of another vault.
std::optional<EngineError> LocalInferenceState::remote_refusal() const {
  if (!remote_index_) return std::nullopt;
  std::shared_lock lock(cell_->mu);
  if (!cell_->value) return std::nullopt;
  const auto& prefs = cell_->value->prefs;
  if (!prefs.ai_provider || kelo_core::http::trim_unicode_ws(*prefs.ai_provider).empty()) return std::nullopt;
  const auto active = active_vault_reader_ ? active_vault_reader_() : std::nullopt;
  if (!active || !cell_->value->vault_id || !(*cell_->value->vault_id == *active)) return std::nullopt;
  const auto gate = inference::provider_gate::authorize_remote(prefs);
  if (const auto* refused = std::get_if<EngineError>(&gate)) return *refused;
  if (model_chosen(prefs)) return std::nullopt;
  return EngineError::NoModel;
}

void LocalInferenceState::refresh() {
  const auto reader = prefs_reader_;
  if (!reader || !*reader) return;
  // The reader runs before the lock is taken, so selections wait only for the swap and not for the
  // read.
  auto fresh = (*reader)();
  std::unique_lock lock(cell_->mu);
  cell_->value = std::move(fresh);
}

// Until the next refresh the cell is empty, and selection falls back to the default backend.
void LocalInferenceState::invalidate() {
  std::unique_lock lock(cell_->mu);
  cell_->value.reset();
}

void LocalInferenceState::invalidate_all_models() {
  for (const auto& b : backends_)
    if (const auto engine = b.engine) engine->invalidate_models();
}

void LocalInferenceState::invalidate_tag_model() {
  for (const auto& b : backends_)
    if (const auto engine = b.engine) engine->invalidate_tag_model();
}

LocalInferenceState::TagPassGuard LocalInferenceState::tag_pass_started(std::uint64_t now_ms) const {
  std::lock_guard lock(tag_mu_);
  // The count stops at its maximum, since wrapping to zero would make running passes look idle.
  if (tag_.running != UINT64_MAX) ++tag_.running;
  tag_.last_activity_ms = now_ms;
  return TagPassGuard(*this);
}

void LocalInferenceState::tag_pass_finished(std::uint64_t now_ms) const {
  std::lock_guard lock(tag_mu_);
  if (tag_.running > 0) --tag_.running;
  tag_.last_activity_ms = now_ms;
}

// A guard dropped without finish still ends its pass, but leaves the last activity time alone. A
// null s_ means the pass was already handed on.
LocalInferenceState::TagPassGuard::~TagPassGuard() {
  if (!s_) return;
  std::lock_guard lock(s_->tag_mu_);
  if (s_->tag_.running > 0) --s_->tag_.running;
}

void LocalInferenceState::TagPassGuard::finish(std::uint64_t now_ms) && {
  // Clearing s_ first keeps the destructor from counting the same pass down twice.
  if (const auto* s = std::exchange(s_, nullptr)) s->tag_pass_finished(now_ms);
}

bool LocalInferenceState::drop_tag_model_if_idle(std::uint64_t now_ms, std::uint64_t idle_ms) {
  // Held while the engines release, so a pass that starts meanwhile waits for the release.
  std::lock_guard lock(tag_mu_);
  // No activity time means no pass has been recorded, so there is nothing to drop.
  if (tag_.running != 0 || !tag_.last_activity_ms) return false;
  // A clock that went back counts as zero elapsed, as the unsigned subtraction would wrap to a
  // huge idle time. With last activity at 5000 and idle_ms 1000, 5999 keeps the model and 6000
  // drops it.
  const std::uint64_t elapsed = now_ms > *tag_.last_activity_ms ? now_ms - *tag_.last_activity_ms : 0;
  if (elapsed < idle_ms) return false;
  for (const auto& b : backends_)
    if (const auto engine = b.engine) engine->invalidate_tag_model();
  return true;
}

}  // namespace kelo_core::plugins::local_inference
