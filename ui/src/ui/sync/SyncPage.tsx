// The Sync page: the server and Tor, this vault's enrolment, the devices of
// the account, a code for another device, and the repairs.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { CredentialKind, SyncDevice } from "../../api/sync";
import { notesFor } from "../../state/app-notes";
import { syncFor } from "../../state/app-sync";
import { openNote } from "../../state/open-note";
import {
  BETA_TERMS_TEXT,
  bytesText,
  deviceName,
  deviceState,
  noteIdOfHex,
  SyncPageModel,
  torRoutingText,
  torStateText,
} from "../../state/sync-page";
import { ErrorLine, Field, Heading, Notice, Progress } from "../common";
import { useApp } from "../context";
import { CredentialFields } from "./Credential";
import { SyncChecks } from "./SyncChecks";
import "../../styles/sync.css";

export function SyncPage() {
  const app = useApp();
  const status = syncFor(app);
  const m = useMemo(() => new SyncPageModel(app.client, { statusChanged: () => void status.refresh() }), [app, status]);
  useEffect(() => {
    void m.load();
    return () => m.close();
  }, [m]);
  // A reset or an enrolment elsewhere: the page follows.
  const seq = status.enrolmentSeq.value;
  useEffect(() => {
    if (seq > 0) void m.load();
  }, [seq]);
  return (
    <div class="page sync-page">
      <Heading focus>Sync</Heading>
      <ServerSection m={m} />
      <TorSection m={m} />
      <VaultSection m={m} />
      <DevicesSection m={m} />
      <JoinCodeSection m={m} />
      <ProblemsSection m={m} />
      <SyncChecks />
    </div>
  );
}

type Props = { m: SyncPageModel };

function ServerSection({ m }: Props) {
  const ep = m.endpoint.value;
  const [url, setUrl] = useState<string | null>(null);
  const [typedInvite, setInvite] = useState<string | null>(null);
  const invite = typedInvite ?? ep?.invite_code ?? "";
  const busy = m.endpointTask.busy.value;
  const shown = url ?? ep?.endpoint_url ?? "";
  return (
    <section aria-labelledby="sync-server">
      <h2 id="sync-server">Server</h2>
      <p>{ep?.endpoint_url ? `This device syncs with ${ep.endpoint_url}.` : "No server is set: this device does not sync."}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void m.setEndpoint(shown, invite).then(() => {
            setUrl(null);
            setInvite(null);
          });
        }}
      >
        <Field label="Server address" value={shown} onInput={setUrl} disabled={busy} />
        <Field label="Invite code (if the server asks for one)" value={invite} onInput={setInvite} disabled={busy} />
        <ErrorLine text={m.endpointTask.error.value} />
        <Notice text={m.endpointNotice.value} />
        {busy && <Progress label="Checking the server…" />}
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>
            Set server
          </button>
          {ep?.endpoint_url && (
            <button type="button" disabled={busy} onClick={() => void m.setEndpoint("", "").then(() => setUrl(null))}>
              Clear server
            </button>
          )}
        </div>
      </form>
    </section>
  );
}

function TorSection({ m }: Props) {
  const t = m.tor.value;
  const busy = m.torTask.busy.value;
  // The switch is the stored choice; the line under it what runs now.
  const routing = m.torRouting.value;
  const on = routing?.enabled ?? t?.enabled ?? false;
  return (
    <section aria-labelledby="sync-tor">
      <h2 id="sync-tor">Tor</h2>
      <div class="field check">
        <input
          id="sync-tor-switch"
          type="checkbox"
          role="switch"
          checked={on}
          disabled={busy || t === null}
          onChange={(e) => {
            const want = (e.currentTarget as HTMLInputElement).checked;
            // The back end's answer sets the switch, not the click.
            (e.currentTarget as HTMLInputElement).checked = on;
            void m.setTor(want);
          }}
        />
        <label for="sync-tor-switch">Send sync through Tor</label>
      </div>
      {t && (
        <p role="status" aria-label="Tor state">
          {torStateText(t)}
          {t.enabled && t.exempt ? " This server is on this computer and is reached directly." : ""}
          {routing && routing.enabled !== t.enabled ? ` ${torRoutingText(routing)}` : ""}
        </p>
      )}
      <ErrorLine text={m.torTask.error.value} />
    </section>
  );
}

function VaultSection({ m }: Props) {
  const app = useApp();
  const accepted = m.termsAccepted.value;
  // Enrolment is offered while the back end says this vault is not enrolled.
  const state = syncFor(app).status.value?.state;
  const enrolled = state !== undefined && state !== "not_enrolled" && state !== "disabled";
  const [number, setNumber] = useState("");
  const [credential, setCredential] = useState("");
  const [kind, setKind] = useState<CredentialKind>("password");
  const busy = m.enrolTask.busy.value;
  const a = m.account.value;
  const member = m.member.value;
  // The terms and the form are for enrolling an own vault; a member's vault
  // came with its invitation and syncs through the person account.
  const own = member === false;
  return (
    <section aria-labelledby="sync-vault">
      <h2 id="sync-vault">This vault</h2>
      {member === true && (
        <p>
          This is a shared vault you were invited to: it syncs through your person account, with no enrolment of its
          own.
        </p>
      )}
      {own && state === "pending" && (
        <p>This vault is enrolled and waits for approval on another device of the account.</p>
      )}
      {own && accepted === false && (
        <div class="sync-terms">
          {BETA_TERMS_TEXT.map((t) => (
            <p key={t}>{t}</p>
          ))}
          <ErrorLine text={m.termsTask.error.value} />
          <button type="button" class="primary" disabled={m.termsTask.busy.value} onClick={() => void m.acceptTerms()}>
            Accept the beta terms
          </button>
        </div>
      )}
      {own && accepted === null && <ErrorLine text={m.termsTask.error.value} />}
      {own && accepted === true && enrolled && state !== "pending" && <p>This vault is enrolled with the server.</p>}
      {own && accepted === true && !enrolled && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            const given = credential;
            setCredential("");
            void m.enrol(number, given, kind);
          }}
        >
          <p>Enrol this vault with the server, with its account number and its password or recovery phrase.</p>
          <Field label="Account number" value={number} onInput={setNumber} disabled={busy} />
          <CredentialFields
            legend="Open the vault's key with"
            kind={kind}
            onKind={setKind}
            value={credential}
            onInput={setCredential}
            disabled={busy}
          />
          <ErrorLine text={m.enrolTask.error.value} />
          {busy && <Progress label="Enrolling this vault…" />}
          <div class="actions">
            <button type="submit" class="primary" disabled={busy}>
              Enrol
            </button>
          </div>
        </form>
      )}
      <Notice text={m.enrolNotice.value} />
      {a && (
        <dl class="sync-account" aria-label="Account">
          <dt>Stored</dt>
          <dd>
            {bytesText(a.stored_bytes)}
            {a.quota_bytes > 0 ? ` of ${bytesText(a.quota_bytes)}` : ""}
          </dd>
          <dt>Devices</dt>
          <dd>
            {a.device_count}
            {a.max_devices > 0 ? ` of ${a.max_devices}` : ""}
          </dd>
          {a.frozen && (
            <>
              <dt>State</dt>
              <dd>Frozen: the server takes no changes</dd>
            </>
          )}
        </dl>
      )}
      {m.fingerprint.value && (
        <p>
          Head fingerprint (compare it on your other devices): <code aria-label="Head fingerprint">{m.fingerprint.value}</code>
        </p>
      )}
    </section>
  );
}

// The answers of a vault not enrolled yet: nothing went wrong.
const NOT_YET = new Set(["NotEnrolled", "NotConfigured"]);

function DevicesSection({ m }: Props) {
  const list = m.devices.value;
  const [removing, setRemoving] = useState<SyncDevice | null>(null);
  return (
    <section aria-labelledby="sync-devices">
      <h2 id="sync-devices">Devices</h2>
      {list === null ? (
        NOT_YET.has(m.devicesTask.errorKind.value ?? "") ? (
          <p>The devices of the account show once this vault is enrolled.</p>
        ) : (
          <ErrorLine text={m.devicesTask.error.value} />
        )
      ) : list.length === 0 ? (
        <p>No devices are listed for this account.</p>
      ) : (
        <ul class="sync-devices" aria-label="Devices">
          {list.map((d) => (
            <li key={d.device_id_hex}>
              <span>Device {deviceName(d)}</span>
              <span class="hint">{deviceState(d)}</span>
              {!d.approved && !d.retired && (
                <button type="button" onClick={() => m.approve.open(d)}>
                  Approve {deviceName(d)}…
                </button>
              )}
              {!d.retired && !d.is_current && (
                <button type="button" class="quiet" onClick={() => setRemoving(d)}>
                  Remove {deviceName(d)}…
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <button type="button" class="quiet" onClick={() => void m.loadDevices()}>
        Refresh devices
      </button>
      <ApproveDialogView m={m} />
      {removing && <RemoveDevice m={m} device={removing} done={() => setRemoving(null)} />}
    </section>
  );
}

function ApproveDialogView({ m }: Props) {
  const d = m.approve.device.value;
  if (!d) return null;
  const busy = m.approve.task.busy.value;
  return (
    <div class="sync-dialog" role="dialog" aria-modal="true" aria-labelledby="sync-approve-title">
      <h3 id="sync-approve-title">Approve device {deviceName(d)}?</h3>
      <p>Check that the other device shows this id before you approve it:</p>
      <p>
        <code aria-label="Device id">{d.device_id_hex}</code>
      </p>
      <ErrorLine text={m.approve.task.error.value} />
      <div class="actions">
        <button type="button" class="primary" disabled={busy} onClick={() => void m.approve.approve()}>
          Approve
        </button>
        <button type="button" data-escape disabled={busy} onClick={() => m.approve.close()}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function RemoveDevice({ m, device, done }: Props & { device: SyncDevice; done: () => void }) {
  const [typed, setTyped] = useState("");
  const name = deviceName(device);
  const busy = m.removeTask.busy.value;
  return (
    <div class="sync-dialog" role="dialog" aria-label={`Remove device ${name}`}>
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void m.removeDevice(device).then((ok) => ok && done());
      }}
    >
      <p>Removing device {name} stops it from syncing with this account. Its copy of the vault stays on it.</p>
      <Field label={`Type ${name} to confirm`} value={typed} onInput={setTyped} autoFocus disabled={busy} />
      <ErrorLine text={m.removeTask.error.value} />
      <div class="actions">
        <button type="submit" class="danger" disabled={busy || typed.trim() !== name}>
          Remove device
        </button>
        <button type="button" data-escape disabled={busy} onClick={done}>
          Cancel
        </button>
      </div>
    </form>
    </div>
  );
}

function JoinCodeSection({ m }: Props) {
  const j = m.joinCode;
  const [number, setNumber] = useState("");
  const code = j.code.value;
  const left = j.secondsLeft.value;
  const busy = j.task.busy.value;
  return (
    <section aria-labelledby="sync-code">
      <h2 id="sync-code">A code for another device</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void j.make(number);
        }}
      >
        <Field label="Account number for the code" value={number} onInput={setNumber} disabled={busy} />
        <ErrorLine text={j.task.error.value} />
        <div class="actions">
          <button type="submit" disabled={busy}>
            {code ? "Make a fresh code" : "Show a join code"}
          </button>
        </div>
      </form>
      {code && (
        <div class="sync-code">
          {j.imageUrl.value && <img src={j.imageUrl.value} alt="Join code" width={240} height={240} />}
          <p>
            Code text: <code aria-label="Join code text">{code.payload}</code>
          </p>
          <p role="timer" aria-label="Code lifetime">
            {left > 0 ? `This code works for ${left} more seconds.` : "This code has run out. Make a fresh code."}
          </p>
        </div>
      )}
    </section>
  );
}

function ProblemsSection({ m }: Props) {
  const app = useApp();
  const conflicts = m.conflicts.value;
  const open = m.openConflict.value;
  const q = m.quarantine.value;
  const oq = m.openQuarantine.value;
  const u = m.unsynced.value;
  const list = notesFor(app).list;
  // A note's title where the list knows it, else its id.
  const titleOf = (hex: string) => {
    const id = noteIdOfHex(hex);
    return list.entries.value.has(id) ? list.titleOf(id) : id;
  };
  const [resetting, setResetting] = useState(false);
  const [typed, setTyped] = useState("");
  return (
    <section aria-labelledby="sync-problems">
      <h2 id="sync-problems">Problems</h2>

      <h3>Conflicts</h3>
      <ErrorLine text={m.conflictTask.error.value} />
      {conflicts && conflicts.length === 0 && <p>No conflicts wait for you.</p>}
      {conflicts && conflicts.length > 0 && (
        <ul aria-label="Conflicts">
          {conflicts.map((id) => (
            <li key={id}>
              <span>{titleOf(id)}</span>
              <button type="button" onClick={() => void m.takeConflict(id)}>
                Compare {id.slice(0, 8)}
              </button>
            </li>
          ))}
        </ul>
      )}
      {open && (
        <div class="sync-compare" aria-label="Both versions">
          <label>
            This device's version
            <textarea readOnly rows={8} value={open.mine} />
          </label>
          <label>
            The server's version
            <textarea readOnly rows={8} value={open.theirs} />
          </label>
          <p class="hint">Copy what you want to keep into the note, then mark the conflict resolved: the server's copy is set aside.</p>
          <div class="actions">
            <button type="button" onClick={() => openNote(noteIdOfHex(open.id))}>
              Open the note
            </button>
            <button type="button" class="primary" onClick={() => void m.resolveConflict(open.id)}>
              Mark resolved
            </button>
          </div>
        </div>
      )}

      <h3>Quarantine</h3>
      <ErrorLine text={m.quarantineTask.error.value} />
      {q && q.length === 0 && <p>No notes were set aside.</p>}
      {q && q.length > 0 && (
        <ul aria-label="Quarantined notes">
          {q.map((e) => (
            <li key={e.file_name}>
              <span>{e.file_name}</span>
              <span class="hint">{bytesText(e.size)}</span>
              <button type="button" onClick={() => void m.readQuarantine(e)}>
                Read {e.file_name}
              </button>
              <button type="button" onClick={() => void m.restoreQuarantine(e)}>
                Restore {e.file_name}
              </button>
              <button type="button" class="quiet" onClick={() => void m.deleteQuarantine(e)}>
                Delete {e.file_name}
              </button>
            </li>
          ))}
        </ul>
      )}
      {oq && (
        <label>
          {oq.entry.file_name}
          <textarea readOnly rows={8} value={oq.text} />
        </label>
      )}

      <h3>Not yet synced</h3>
      <ErrorLine text={m.unsyncedTask.error.value} />
      {u && (
        <div aria-label="Unsynced edits">
          <p>
            {u.note_ids.length === 0
              ? "Every note of this vault is on the server."
              : u.note_ids.length === 1
                ? "1 note has changes not yet on the server:"
                : `${u.note_ids.length} notes have changes not yet on the server:`}
          </p>
          {u.note_ids.length > 0 && (
            <ul aria-label="Unsynced notes">
              {u.note_ids.map((id) => (
                <li key={id}>{titleOf(id)}</li>
              ))}
            </ul>
          )}
          {u.credential_pending && <p>A change of this vault's password has not reached the server yet; the next sync sends it.</p>}
        </div>
      )}
      <button type="button" class="quiet" onClick={() => void m.loadProblems()}>
        Refresh problems
      </button>

      <h3>Reset local sync</h3>
      <p>
        A reset keeps every note, attachment and setting of this vault and the server address. It forgets what this
        device knows of the server: its sign-in, which versions were synced, queued deletions and staged conflicts. Enrol
        again afterwards; the next sync compares every note with the server again and sends what the server lacks.
      </p>
      <Notice text={m.resetNotice.value} />
      {!resetting ? (
        <button type="button" class="danger" onClick={() => setResetting(true)}>
          Reset local sync…
        </button>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void m.reset().then((ok) => {
              if (ok) {
                setResetting(false);
                setTyped("");
              }
            });
          }}
        >
          <Field label="Type reset to confirm" value={typed} onInput={setTyped} autoFocus disabled={m.resetTask.busy.value} />
          <ErrorLine text={m.resetTask.error.value} />
          <div class="actions">
            <button type="submit" class="danger" disabled={m.resetTask.busy.value || typed.trim() !== "reset"}>
              Reset local sync
            </button>
            <button type="button" data-escape onClick={() => setResetting(false)}>
              Cancel
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
