// The adapters of the "sync" plugin, one table per area, chained. Each
// table matches a command name exactly and starts the core's body; a name
// no table knows is left to the shell, which answers it as an unknown
// command.
#include <nlohmann/json.hpp>

#include "desktop/plugins/sync_qr.hpp"
#include "desktop/tor_routing.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/sync_groups.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/plugins/vault_unlock/sync_entry_points.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace tor = kelo_core::plugins::sync::tor;
namespace proxy_gate = kelo_core::plugins::sync::proxy_gate;
namespace sync_devices = kelo_core::plugins::sync::devices;
namespace sync_consent = kelo_core::plugins::sync::legal_consent;
namespace sync_person = kelo_core::plugins::sync::person_account;
namespace sync_discovery = kelo_core::plugins::sync::person_discovery;
namespace sync_status = kelo_core::plugins::sync::status;
namespace sync_repair = kelo_core::plugins::sync::repair;

// The owner-to-group migration.
constexpr CommandRow kSyncVaultRows[] = {
    {"sync_start_b2b_migration", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       namespace b2b = kelo_core::plugins::vault_migrate::b2b;
       // The argument is read while the reader is at hand and captured as an owned value; the body
       // later sees just the environment and the responder. The rows below follow the same split.
       return [owner = args.text("ownerDisplayName")](const CallEnv& e, Responder& r) {
         // Static, so it is built on the first call and its address stays valid for the later
         // ones.
         static const kelo_core::plugins::device_binding::ClaimServices claims{
             .key_store = &kelo_core::plugins::device_binding::secret_service_device_key_store()};
         // A local bundle of pointers; what it points to has to outlive the migration call below.
         const b2b::B2bMigrationServices services{&kelo_core::plugins::sync::roster::migration_roster_parser(),
                                                  &kelo_core::plugins::sync::person_vault_carrier::migration_carrier_refresher(),
                                                  &claims};
         // The row asks for State and not for hooks, so the environment is taken through
         // hooks_or_noop and not from `e` directly.
         answer(r, b2b::start_b2b_migration_from_host(hooks_or_noop(e).env(), services, owner),
                [&](const b2b::B2bMigrationResult& done) { r.resolve_text(b2b::to_json_text(done)); });
       };
     }},
};

// The account plane and the beta terms.
constexpr CommandRow kSyncAccountRows[] = {
    {"sync_enroll", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       namespace enroll = kelo_core::plugins::sync::enroll;
       // Both values are read before the kind, so the reader meets the arguments in the order
       // number, credential, kind.
       auto number = args.text("accountNumber");
       auto credential = args.secret("credential");
       // A call without "credentialKind" means a password.
       auto kind = enroll::EnrollCredential::Password;
       // A name that is given but not known is refused and does not fall back to the password
       // kind. The refusal is recorded in `args`; a body is still returned below.
       if (const auto named = args.optional_text("credentialKind")) {
         if (const auto parsed = enroll::parse_enroll_credential(*named)) kind = *parsed;
         else args.refuse("credentialKind");
       }
       // `mutable` because the credential is moved into the core and not copied; the body is
       // therefore good for one run.
       return [number = std::move(number), credential = std::move(credential), kind](const CallEnv& e,
                                                                                    Responder& r) mutable {
         // The number is lent to the core while the credential is handed over.
         answer(r, enroll::enroll_device_from_host(e.env(), number, std::move(credential), kind),
                [&](const enroll::EnrolledDevice& d) { r.resolve_text(enroll::enrolled_device_json_text(d)); });
       };
     }},
    {"sync_list_devices", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // Nothing to capture: the command has no arguments, and the body works from its environment
       // alone.
       return [](const CallEnv& e, Responder& r) {
         answer(r, sync_devices::list_devices_from_host(e.env()),
                [&](const auto& list) { r.resolve_text(sync_devices::devices_json_text(list)); });
       };
     }},
    {"sync_remove_device", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // The id goes to the core as the text it arrived as; nothing here checks that it is hex.
       return [id = args.text("deviceIdHex")](const CallEnv& e, Responder& r) {
         answer_null(r, sync_devices::remove_device_from_host(e.env(), id));
       };
     }},
    {"sync_approve_device", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // Takes the same argument as the removal above, so a caller can use one device id for both.
       return [id = args.text("deviceIdHex")](const CallEnv& e, Responder& r) {
         answer_null(r, sync_devices::approve_device_from_host(e.env(), id));
       };
     }},
    {"sync_account_status", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // The status has no error branch: whatever the core finds is written into the JSON text,
       // and the call resolves.
       return [](const CallEnv& e, Responder& r) {
         r.resolve_text(sync_devices::account_status_json_text(sync_devices::account_status_from_host(e.env())));
       };
     }},
    {"sync_head_fingerprint", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         // Success without a fingerprint is a null answer, apart from a failure, which `answer`
         // deals with. Both arms are wrapped as JSON values because a conditional expression needs
         // one common type.
         answer(r, sync_devices::head_fingerprint_from_host(e.env()), [&](const std::optional<std::string>& fp) {
           r.resolve(fp ? nlohmann::json(*fp) : nlohmann::json(nullptr));
         });
       };
     }},
    {"sync_accept_beta_terms", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       // The version comes from the caller; this adapter holds no notion of a current one.
       return [version = args.text("version")](const CallEnv& e, Responder& r) {
         answer_null(r, sync_consent::accept_beta_terms_from_host(*e.host, *e.io, version));
       };
     }},
    {"sync_beta_terms_accepted", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       // Asks about one named version, so the caller has to pass the same text it passed when
       // accepting.
       return [version = args.text("version")](const CallEnv& e, Responder& r) {
         answer_json(r, sync_consent::beta_terms_accepted_from_host(*e.host, *e.io, version));
       };
     }},
};

// The person account of this device.
constexpr CommandRow kSyncPersonRows[] = {
    {"sync_person_status", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // Unlike the account status above, this one can fail, so it goes through `answer`.
       return [](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_person_status(e.env()),
                [&](const sync_person::PersonStatusView& view) { r.resolve_text(sync_person::person_status_json_text(view)); });
       };
     }},
    {"sync_person_account_number", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         // A missing number is answered with null and not with an error, so the caller has to
         // expect both a string and null.
         const auto number = sync_person::sync_person_account_number(e.env());
         r.resolve(number ? nlohmann::json(*number) : nlohmann::json(nullptr));
       };
     }},
    {"sync_person_list_vaults", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       // The row asks for the host and not for State, so the body passes the runtime, host and io
       // one by one instead of e.env().
       return [](const CallEnv& e, Responder& r) {
         answer(r, sync_discovery::list_person_vaults(e.runtime(), *e.host, *e.io),
                [&](const auto& rows) { r.resolve_text(sync_discovery::person_vaults_json_text(rows)); });
       };
     }},
};

// The person session: signing in with the recovery phrase, signing out.
constexpr CommandRow kSyncPersonSessionRows[] = {
    {"sync_person_unlock", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // The phrase is lent to the core and not moved, so it stays in the body until the body is
       // destroyed.
       return [phrase = args.secret("phrase")](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_person_unlock(e.env(), phrase),
                [&](const sync_person::PersonUnlockView& view) { r.resolve_text(sync_person::person_unlock_json_text(view)); });
       };
     }},
    {"sync_person_lock", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // The flag is passed on as given; what is forgotten beyond the session is decided in the
       // core.
       return [forget = args.boolean("forget")](const CallEnv& e, Responder& r) {
         answer_null(r, sync_person::sync_person_lock(e.env(), forget));
       };
     }},
};

// A person comes to exist: setup, registration, a further device's join
// and its claim.
constexpr CommandRow kSyncPersonSetupRows[] = {
    {"sync_person_setup", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // Here the phrase may be left out, and its absence reaches the core as such; registration
       // below asks for it.
       return [phrase = args.optional_secret("phrase")](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_person_setup(e.env(), phrase),
                [&](const sync_person::PersonSetupView& view) { r.resolve_text(sync_person::person_setup_json_text(view)); });
       };
     }},
    {"sync_person_register", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // Answers with the same view as the setup, so both replies have one JSON shape.
       return [phrase = args.secret("phrase")](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_person_register(e.env(), phrase),
                [&](const sync_person::PersonSetupView& view) { r.resolve_text(sync_person::person_setup_json_text(view)); });
       };
     }},
    {"sync_person_join_device", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // Braced initialisers run from left to right, so the arguments are read in this order,
       // which has to match the order of the struct's members. The id and the URL are both text:
       // swapping them would still compile. The invite code may be absent.
       sync_person::PersonJoinRequest request{args.text("personIdHex"), args.text("endpointUrl"), args.secret("phrase"),
                                              args.optional_text("inviteCode")};
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_person_join_device(e.env(), request),
                [&](const sync_person::PersonJoinView& view) { r.resolve_text(sync_person::person_join_json_text(view)); });
       };
     }},
    {"sync_person_claim_device", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // Takes no arguments and answers with the same view as the join, so a caller can read both
       // replies alike.
       return [](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_person_claim_device(e.env()),
                [&](const sync_person::PersonJoinView& view) { r.resolve_text(sync_person::person_join_json_text(view)); });
       };
     }},
};

// Invitations into shared vaults, and becoming a member through one.
constexpr CommandRow kSyncInviteRows[] = {
    {"sync_person_create_invite", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // The 0 holds the place of the creation time, which the next step fills in or refuses.
       sync_person::CreateInviteRequest request{args.text("recipientCode"), args.text("vaultLabel"), 0};
       // The value is looked at only while the reader is still ok, so a missing argument is not
       // refused a second time for its type.
       if (const nlohmann::json& at = args.value("createdAtSecs"); args.ok()) {
         // The JSON library stores a parsed non-negative integer as unsigned, so 1700000000
         // passes, while -1, 1.5 and the text "5" are refused.
         if (at.is_number_unsigned()) request.created_at_secs = at.get<std::uint64_t>();
         else args.refuse("createdAtSecs");
       }
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         // The pusher is optional here: if none is managed, the core gets a null pointer and the
         // command goes on. The local handle is held until the call has returned, so the raw
         // pointer stays valid.
         const auto pusher = e.app->states().get<kelo_core::plugins::sync::VaultMetaPusher>();
         // The core's string is already the reply text and is resolved without a conversion here.
         answer(r, sync_person::sync_person_create_invite(e.env(), request, pusher.get()),
                [&](const std::string& text) { r.resolve_text(text); });
       };
     }},
    {"sync_person_list_invites", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // No view type in between, unlike the person status: the core hands back finished text.
       return [](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_person_list_invites(e.env()), [&](const std::string& text) { r.resolve_text(text); });
       };
     }},
    {"sync_list_vault_invites", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // The counterpart of the list above, with the same kind of reply from a separate core call.
       return [](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_list_vault_invites(e.env()), [&](const std::string& text) { r.resolve_text(text); });
       };
     }},
    {"sync_person_decline_invite", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // Declining asks for the invite id alone; no phrase or password is read, as it is for
       // accepting.
       return [id = args.text("inviteIdHex")](const CallEnv& e, Responder& r) {
         answer_null(r, sync_person::sync_person_decline_invite(e.env(), id));
       };
     }},
    {"sync_person_accept_invite", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // Two texts, then two secrets, in the order of the struct's members. Within each pair a
       // swap would compile, so the argument names have to be kept in line with the fields.
       sync_person::AcceptInviteRequest request{args.text("inviteIdHex"), args.text("ownerCode"), args.secret("phrase"),
                                                args.secret("password")};
       // The request is lent to the core, so both secrets live as long as this body does.
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_person_accept_invite(e.env(), request), [&](const sync_person::AcceptedInviteView& view) {
           r.resolve_text(sync_person::accepted_invite_json_text(view));
         });
       };
     }},
    {"sync_member_join_vault", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // Differs from accepting in its second field, which is the vault's account hash and not the
       // owner's code; the reply is the same view.
       sync_person::JoinMemberVaultRequest request{args.text("inviteIdHex"), args.text("vaultAccountHashHex"),
                                                   args.secret("phrase"), args.secret("password")};
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_member_join_vault(e.env(), request), [&](const sync_person::AcceptedInviteView& view) {
           r.resolve_text(sync_person::accepted_invite_json_text(view));
         });
       };
     }},
};

// A member vault's local credential: set, clear and report it, and the
// unlocks through it.
constexpr CommandRow kSyncMemberUnlockRows[] = {
    {"sync_person_set_member_pin", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // The PIN is moved into the core, hence `mutable`; the body must not be run twice.
       return [pin = args.secret("pin")](const CallEnv& e, Responder& r) mutable {
         answer_null(r, sync_person::sync_person_set_member_pin(e.env(), std::move(pin)));
       };
     }},
    {"sync_person_set_member_password", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // Same handling as the PIN: the secret is given away and not lent.
       return [password = args.secret("password")](const CallEnv& e, Responder& r) mutable {
         answer_null(r, sync_person::sync_person_set_member_password(e.env(), std::move(password)));
       };
     }},
    {"sync_person_set_member_biometric", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // The core call takes no environment, so its answer cannot depend on the vault or the
       // device state in `e`.
       return [](const CallEnv&, Responder& r) { answer_null(r, sync_person::sync_person_set_member_biometric()); };
     }},
    {"sync_person_clear_member_unlock", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // Takes no argument that names a kind, so the caller cannot choose between PIN and password
       // here.
       return [](const CallEnv& e, Responder& r) { answer_null(r, sync_person::sync_person_clear_member_unlock(e.env())); };
     }},
    {"sync_member_unlock_status", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // The vault is named by the caller, whereas the setters above take no id.
       return [id = args.text("vaultIdHex")](const CallEnv& e, Responder& r) {
         answer(r, sync_person::sync_member_unlock_status(e.env(), id), [&](const std::optional<std::string>& method) {
           // No method gives null; a method gives a JSON string, quoted by the library and not by
           // hand.
           r.resolve(method ? nlohmann::json(*method) : nlohmann::json(nullptr));
         });
       };
     }},
    {"sync_member_vault_status", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // The result is turned into JSON by answer_json, so this row needs no callback of its own.
       return [id = args.text("vaultIdHex")](const CallEnv& e, Responder& r) {
         answer_json(r, sync_person::sync_member_vault_status(e.env(), id));
       };
     }},
    {"sync_person_unlock_member_vault_with_pin", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // The id is lent and the PIN moved. The row asks for hooks as well as State, which setting
       // the PIN does not.
       return [id = args.text("vaultIdHex"), pin = args.secret("pin")](const CallEnv& e, Responder& r) mutable {
         answer_null(r, sync_person::sync_person_unlock_member_vault_with_pin(e.env(), id, std::move(pin)));
       };
     }},
    {"sync_person_unlock_member_vault_with_password", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // The same path as the PIN unlock, with the password as the secret that is given away.
       return [id = args.text("vaultIdHex"), password = args.secret("password")](const CallEnv& e,
                                                                                  Responder& r) mutable {
         answer_null(r, sync_person::sync_person_unlock_member_vault_with_password(e.env(), id, std::move(password)));
       };
     }},
    {"sync_person_unlock_member_vault_with_biometric", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // Only the id reaches the core; the environment is left unused, as in the biometric setter.
       return [id = args.text("vaultIdHex")](const CallEnv&, Responder& r) {
         answer_null(r, sync_person::sync_person_unlock_member_vault_with_biometric(id));
       };
     }},
};

// The server endpoint.
constexpr CommandRow kSyncEndpointRows[] = {
    {"sync_get_endpoint", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       // Written out without `answer`: the error is already something reject accepts, and the
       // value is a JSON document that still has to be dumped to text.
       return [](const CallEnv& e, Responder& r) {
         auto view = kelo_core::plugins::sync::endpoint::sync_get_endpoint(*e.host, *e.io);
         if (!view) return r.reject(view.error());
         r.resolve_text(view->dump());
       };
     }},
};

// Joining an account from this device, and the join QR codes.
constexpr CommandRow kSyncJoinRows[] = {
    {"sync_join_account", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       namespace join = kelo_core::plugins::sync::join;
       // The secret arrives as "password" for either kind of credential; the trailing false says
       // it is a password until "credentialKind" names recovery.
       join::JoinRequest request{args.text("serverUrl"), args.text("accountNumber"), args.secret("password"), false};
       // No pin is kept: the server is trusted through the built-in roots.
       (void)args.optional_text("confirmedFingerprint");
       // Uses the parser of sync_enroll, so both commands accept the same names. An absent kind
       // leaves `recovery` false, and an unknown one is refused.
       if (const auto named = args.optional_text("credentialKind")) {
         const auto kind = kelo_core::plugins::sync::enroll::parse_enroll_credential(*named);
         if (!kind) args.refuse("credentialKind");
         else request.recovery = *kind == kelo_core::plugins::sync::enroll::EnrollCredential::Recovery;
       }
       // The whole request, secret included, is moved into the core, so this body is good for one
       // run.
       return [request = std::move(request)](const CallEnv& e, Responder& r) mutable {
         answer(r, join::sync_join_account(e.env(), std::move(request)),
                [&](const join::JoinResult& done) { r.resolve_text(join::join_result_json_text(done)); });
       };
     }},
    {"sync_decode_join_qr", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       // Decoding needs the host alone; no io is passed and no State is asked for.
       return [scanned = args.text("scanned")](const CallEnv& e, Responder& r) {
         namespace qr_join = kelo_core::plugins::sync::qr_join;
         answer(r, qr_join::sync_decode_join_qr(*e.host, scanned),
                [&](const qr_join::JoinQrView& view) { r.resolve_text(qr_join::join_qr_view_json_text(view)); });
       };
     }},
    {"sync_device_join_qr", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       // The account number comes from the caller here; the two rows below take none. The three
       // share one reply type, so they give one JSON shape.
       return [number = args.text("accountNumber")](const CallEnv& e, Responder& r) {
         answer(r, sync_qr::device_join_qr(*e.host, *e.io, number),
                [&](const sync_qr::DeviceJoinQr& qr) { r.resolve_text(sync_qr::to_json_text(qr)); });
       };
     }},
    {"sync_person_join_qr", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       // The same host and io as above, but without an argument: the core finds the person itself.
       return [](const CallEnv& e, Responder& r) {
         answer(r, sync_qr::person_join_qr(*e.host, *e.io),
                [&](const sync_qr::DeviceJoinQr& qr) { r.resolve_text(sync_qr::to_json_text(qr)); });
       };
     }},
    {"sync_member_join_qr", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // This code is made from the full environment, which is why the row asks for State and its
       // neighbours for the host.
       return [](const CallEnv& e, Responder& r) {
         answer(r, sync_qr::member_join_qr(e.env()),
                [&](const sync_qr::DeviceJoinQr& qr) { r.resolve_text(sync_qr::to_json_text(qr)); });
       };
     }},
};

// Tor routing.
constexpr CommandRow kSyncTorRows[] = {
    {"sync_get_tor_routing", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       // Reads the stored choice; the state below is a separate question that also involves the
       // proxy gate.
       return [](const CallEnv& e, Responder& r) { answer_json(r, tor::read_tor_routing(*e.host, *e.io)); };
     }},
    {"sync_get_tor_state", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         // Reading works without a managed gate: the installed one stands in, so this command does
         // not fail for that reason. Changing the routing below is stricter.
         auto gate = e.app->states().get<proxy_gate::ProxyGate>();
         r.resolve_text(tor::tor_state_json(*e.host, *e.io, gate ? *gate : proxy_gate::installed()).dump());
       };
     }},
    {"sync_set_tor_routing", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       return [enabled = args.boolean("enabled")](const CallEnv& e, Responder& r) {
         // Both states are looked up before anything is applied, so a missing one leaves the
         // routing as it was. If both are missing, the gate is the one reported.
         auto gate = e.app->states().get<proxy_gate::ProxyGate>();
         if (!gate) return r.fail(ShellError::StateNotManaged, "ProxyGate");
         auto sidecar = e.app->states().get<tor::TorSidecar>();
         if (!sidecar) return r.fail(ShellError::StateNotManaged, "TorSidecar");
         // The control is a local that is passed on below, so it has to stay in scope until
         // apply_tor_routing has returned.
         auto control = tor_routing::local_sidecar(*e.app, e.host->dirs(), sidecar);
         answer_json(r, tor::apply_tor_routing({e.runtime(), *e.host, *e.io, *gate, control, enabled}));
       };
     }},
};

// The awareness stream's statistics, answered where the call arrives.
constexpr CommandRow kSyncStreamRows[] = {
    {"sync_awareness_stats", Needs::Host,
     [](Invocation& inv, ArgReader&) -> Body {
       // Looked up while the invocation is at hand, and the handle is captured. A missing signal
       // can be reported only in the body, where there is a responder.
       auto signal = inv.app().states().get<kelo_core::plugins::sync::streams::AwarenessSignal>();
       return [signal](const CallEnv&, Responder& r) {
         // Has to come before the dereference below, since the captured handle may be null.
         if (!signal) return r.fail(ShellError::StateNotManaged, "AwarenessSignal");
         r.resolve_text(kelo_core::plugins::sync::streams::awareness_stats_json(
             kelo_core::plugins::sync::streams::sync_awareness_stats(*signal)));
       };
     },
     Runs::Inline},
};

// Who wrote a revision.
constexpr CommandRow kSyncIdentityRows[] = {
    {"resolve_identity", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // The actor is passed on unchecked as text; an id that cannot be resolved is for the core
       // to answer.
       return [actor = args.text("actorHex")](const CallEnv& e, Responder& r) {
         namespace ir = kelo_core::plugins::sync::identity_resolver;
         answer(r, ir::resolve_identity(e.env(), actor), [&](const std::string& who) { r.resolve_text(who); });
       };
     }},
};

// The cycle: the status, a cycle now, the progress of its run and the
// device-verification hold.
constexpr CommandRow kSyncCycleRows[] = {
    {"sync_status", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // Asks for State without hooks, as it only reports; the cycle below asks for both.
       return [](const CallEnv& e, Responder& r) {
         // The cell may be missing: the core then gets a null pointer, and no failure is raised
         // here. The local handle keeps the cell alive during the call.
         const auto cell = e.app->states().get<sync_status::SyncRuntimeStatusCell>();
         answer(r, sync_status::sync_status(e.env(), cell.get()), [&](const std::string& s) { r.resolve_text(s); });
       };
     }},
    {"sync_now", Needs::StateAndHooks,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         const auto cell = e.app->states().get<sync_status::SyncRuntimeStatusCell>();
         // There is no error branch, so the text itself has to tell the caller how the cycle went.
         r.resolve_text(sync_status::sync_now(e.env(), cell.get()));
       };
     }},
    {"sync_materialisation_progress", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       // Uses neither the environment nor an argument: the progress comes from state the core
       // keeps for itself. The row is inline, so it is answered where the call arrives.
       return [](const CallEnv&, Responder& r) { r.resolve_text(sync_status::sync_materialisation_progress()); };
     },
     Runs::Inline},
    {"sync_verify_hold_begin", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       // Begin and end are both inline, so they take effect as the calls arrive. Begin needs the
       // host, while end takes nothing.
       return [](const CallEnv& e, Responder& r) {
         sync_status::sync_verify_hold_begin(*e.host);
         r.resolve(nullptr);
       };
     },
     Runs::Inline},
    {"sync_verify_hold_end", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       // Nothing ties this to a certain begin: no token is passed, so the caller has to pair the
       // two calls.
       return [](const CallEnv&, Responder& r) {
         sync_status::sync_verify_hold_end();
         r.resolve(nullptr);
       };
     },
     Runs::Inline},
};

// Repairs by hand: the endpoint, a local reset, the unsynced notes, the
// quarantined notes, the staged conflicts and a queued deletion.
constexpr CommandRow kSyncRepairRows[] = {
    {"sync_set_endpoint", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       // Each of the three may be absent, and its absence is passed on, so the core can tell a
       // field left out from one that was given. The fingerprint is forwarded here, while the
       // account join reads and drops it.
       kelo_core::plugins::sync::endpoint::EndpointChange change{
           args.optional_text("endpointUrl"), args.optional_text("confirmedFingerprint"),
           args.optional_text("inviteCode")};
       // The change is lent to the core; it holds no secret type, and the body needs no `mutable`.
       return [change = std::move(change)](const CallEnv& e, Responder& r) {
         answer(r, kelo_core::plugins::sync::endpoint::sync_set_endpoint(e.runtime(), *e.host, *e.io, change),
                [&](const std::string& view) { r.resolve_text(view); });
       };
     }},
    {"sync_reset_local", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // No argument and no confirmation is read here, so a caller that wants to ask the user has
       // to do so before the call.
       return [](const CallEnv& e, Responder& r) { answer_null(r, sync_repair::reset_local_from_host(e.env())); };
     }},
    {"sync_unsynced_edits", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // Can fail like the lists below, so an error is not mistaken for an empty result.
       return [](const CallEnv& e, Responder& r) {
         answer(r, sync_repair::sync_unsynced_edits(e.env()), [&](const std::string& s) { r.resolve_text(s); });
       };
     }},
    {"sync_list_quarantine", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // The reply is the core's own text; the three rows after it each take one "fileName".
       return [](const CallEnv& e, Responder& r) {
         answer(r, sync_repair::sync_list_quarantine(e.env()), [&](const std::string& s) { r.resolve_text(s); });
       };
     }},
    {"sync_read_quarantine", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       return [name = args.text("fileName")](const CallEnv& e, Responder& r) {
         // The text is held as a secret string and goes out through resolve_secret_text, not
         // through resolve_text as ordinary replies do. Keep it so when changing this row.
         answer(r, sync_repair::sync_read_quarantine(e.env(), name),
                [&](const kelo::SecretString& text) { r.resolve_secret_text(text.view()); });
       };
     }},
    {"sync_restore_quarantine", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // The one quarantine command that asks for hooks; listing, reading and deleting ask for
       // State alone.
       return [name = args.text("fileName")](const CallEnv& e, Responder& r) {
         answer_json(r, sync_repair::sync_restore_quarantine(e.env(), name));
       };
     }},
    {"sync_delete_quarantine", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // Success is a null answer, so the caller has to list again to see what is left.
       return [name = args.text("fileName")](const CallEnv& e, Responder& r) {
         answer_null(r, sync_repair::sync_delete_quarantine(e.env(), name));
       };
     }},
    {"sync_pending_conflicts", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // Gives its result through answer_json; the texts of the conflicts are fetched one at a
       // time by the next command.
       return [](const CallEnv& e, Responder& r) { answer_json(r, sync_repair::sync_pending_conflicts(e.env())); };
     }},
    {"sync_take_conflict", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // Answered as a secret text, like a quarantined note. The id is that of the original note,
       // and resolving below takes the same one.
       return [id = args.text("originalIdHex")](const CallEnv& e, Responder& r) {
         answer(r, sync_repair::sync_take_conflict(e.env(), id),
                [&](const kelo::SecretString& text) { r.resolve_secret_text(text.view()); });
       };
     }},
    {"sync_resolve_conflict", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // A separate step from taking the text, so a caller can show a conflict first and settle it
       // in a later call.
       return [id = args.text("originalIdHex")](const CallEnv& e, Responder& r) {
         answer_null(r, sync_repair::sync_resolve_conflict(e.env(), id));
       };
     }},
    {"sync_mark_tombstone", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // Names the note by "noteIdHex", not by "originalIdHex" as the conflict commands do.
       return [id = args.text("noteIdHex")](const CallEnv& e, Responder& r) {
         answer_null(r, sync_repair::sync_mark_tombstone(e.env(), id));
       };
     }},
};

// The members of the open vault.
constexpr CommandRow kSyncRosterRows[] = {
    {"sync_list_roster", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // Works on the vault in the environment, so it takes no vault id.
       return [](const CallEnv& e, Responder& r) {
         answer(r, kelo_core::plugins::sync::commands::sync_list_roster(e.env()),
                [&](const std::string& text) { r.resolve_text(text); });
       };
     }},
};

// Removing a member of the open shared vault.
constexpr CommandRow kSyncRemovalRows[] = {
    {"sync_remove_member", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // The member is named by fingerprint and not by a name or a position in the roster.
       return [fingerprint = args.text("memberFingerprintHex")](const CallEnv& e, Responder& r) {
         answer_null(r, kelo_core::plugins::sync::commands::sync_remove_member(e.env(), fingerprint));
       };
     }},
};

// The vault doctor.
constexpr CommandRow kSyncDoctorRows[] = {
    {"sync_vault_doctor", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         // A missing report resolves to null and is not an error; `report` lives for both branches
         // of this if.
         if (auto report = kelo_core::plugins::sync::doctor::sync_vault_doctor(e.env())) r.resolve_text(*report);
         else r.resolve(nullptr);
       };
     }},
    {"sync_published_state", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       // Resolves on every path, like the account status: there is no error or null branch for the
       // caller to handle.
       return [](const CallEnv& e, Responder& r) {
         r.resolve_text(kelo_core::plugins::sync::published::sync_published_state(e.env()));
       };
     }},
};

// One line per table: a feature's rows join the chain with a line of their own.
constexpr std::span<const CommandRow> kSyncTables[] = {
    kSyncVaultRows,
    kSyncAccountRows,
    kSyncPersonRows,
    kSyncPersonSessionRows,
    kSyncPersonSetupRows,
    kSyncInviteRows,
    kSyncMemberUnlockRows,
    kSyncEndpointRows,
    kSyncJoinRows,
    kSyncTorRows,
    kSyncStreamRows,
    kSyncIdentityRows,
    kSyncCycleRows,
    kSyncRepairRows,
    kSyncRosterRows,
    kSyncDoctorRows,
    kSyncRemovalRows,
};

// The tables are tried in the order of kSyncTables and the first that takes the call ends the
// search. A name repeated in a later table would not be reached, so names have to be unique across
// the tables, and a table left out of that list is not consulted at all.
bool handle_sync(const Options& o, Invocation& inv) {
  for (const auto rows : kSyncTables)
    if (dispatch(rows, o, inv)) return true;
  // Reached when no table took the call, so nothing has been answered yet.
  return false;
}

}  // namespace

// The options are moved into the plugin, and handle_sync gets them back by reference with each
// invocation.
Plugin sync_plugin(Options o) { return make_plugin("sync", std::move(o), handle_sync); }

}  // namespace desktop::plugins
