// A vault's Sharing page: an own vault made shared, invitations by
// identity code, the members with their names and roles, your own name in
// the vault, and removing a member (the vault is re-keyed).
import { useEffect, useMemo, useState } from "preact/hooks";
import type { RosterMember } from "../../api/people";
import { describeError } from "../../api/errors";
import { syncFor } from "../../state/app-sync";
import { detailText } from "../../state/sync";
import {
  fingerprintText,
  joinedText,
  memberName,
  myName,
  nameOf,
  removalOutcome,
  roleText,
  SharingModel,
  vaultInviteText,
} from "../../state/people";
import { ErrorLine, Field, Heading, Notice, Progress } from "../common";
import { useApp } from "../context";
import { VaultDevices } from "./VaultDevices";
import "../../styles/people.css";

export function SharingPage() {
  const app = useApp();
  const m = useMemo(() => new SharingModel(app.client, app.activeId.value), [app]);
  useEffect(() => void m.load(), [m]);
  useEffect(() => m.watch(), [m]);
  const person = m.person.value;
  const personReady = person !== null && person.identity_unlocked;
  return (
    <div class="page sharing-page">
      <Heading focus>Sharing</Heading>
      <Notice text={m.notice.value} />
      {m.task.busy.value && m.roster.value === null && !m.notShared.value && <Progress label="Reading the members…" />}
      <ErrorLine text={m.task.error.value} />
      {!personReady && (
        <section aria-labelledby="share-person">
          <h2 id="share-person">Your person account</h2>
          <p>
            A vault is shared in the name of a person account. {person?.state ? "Yours is locked: unlock it first." : "Make one first."}
          </p>
          <div class="actions">
            <button type="button" onClick={() => app.go({ name: "app", page: "person" })}>
              Go to Person account
            </button>
          </div>
        </section>
      )}
      {m.notShared.value && <MakeShared m={m} ready={personReady} />}
      {m.roster.value && (
        <>
          <Members m={m} />
          <MemberView m={m} />
          <MyName m={m} />
          {m.isOwner() && <Invite m={m} />}
          <VaultDevices app={app} />
        </>
      )}
    </div>
  );
}

type Props = { m: SharingModel };

function MakeShared({ m, ready }: Props & { ready: boolean }) {
  const app = useApp();
  const [name, setName] = useState("");
  const current = app.activeVault.value?.label ?? "";
  const [typedVaultName, setVaultName] = useState<string | null>(null);
  const vaultName = typedVaultName ?? current;
  const busy = m.migrateTask.busy.value;
  return (
    <section aria-labelledby="share-make">
      <h2 id="share-make">Share this vault</h2>
      <p>This vault is yours alone. Making it shared changes how it is kept, before anyone is invited:</p>
      <ul>
        <li>Its notes get a new key that you and the members you invite hold; each member opens the vault on their own device with a password or PIN of their own.</li>
        <li>Your vault password and recovery phrase still open it, and you stay its owner: only you invite and remove members.</li>
        <li>It cannot be made an own vault again. A member you remove keeps what they already have.</li>
      </ul>
      <Field
        label="The vault's name"
        value={vaultName}
        onInput={setVaultName}
        disabled={busy || !ready}
        hint="Members see the vault by this name in their vault list."
      />
      <Field label="Your name in this vault" value={name} onInput={setName} disabled={busy || !ready} hint="Members see this name beside what you write." />
      {busy && <Progress label="Making this vault shared…" detail="Its settings are sealed again under the shared key." />}
      <ErrorLine text={m.migrateTask.error.value} />
      <div class="actions">
        <button
          type="button"
          class="primary"
          disabled={busy || !ready}
          onClick={() => void m.migrate(name, vaultName, current).then(() => app.refreshVaults().catch(() => {}))}
        >
          Make this vault shared
        </button>
      </div>
    </section>
  );
}

function MemberView({ m }: Props) {
  const app = useApp();
  // What the last cycle found: the back end's retries would otherwise
  // blank these lines each time one runs.
  const status = syncFor(app).settled.value;
  if (m.isOwner()) return null;
  const owner = m.roster.value?.members.find((r) => r.role === "owner");
  // The roster here is this device's last copy: after a removal only the
  // server's refusal tells, so that is what is shown.
  const ended = status?.state === "error" && status.cause === "membership_ended";
  return (
    <section aria-labelledby="share-member">
      <h2 id="share-member">Your membership</h2>
      {ended ? (
        <p role="status" aria-label="Membership ended">
          {detailText(status.detail, status.cause)}
        </p>
      ) : (
        <p>
          You are a member of this shared vault{owner ? `, kept by ${memberName(owner)}` : ""}. Only its owner invites and
          removes members.
        </p>
      )}
      {status?.state === "uploads_blocked" && (
        <p role="status" aria-label="Read-only">
          This vault is read-only on this device for now: {detailText(status.detail)}
        </p>
      )}
      <MemberCredential m={m} />
    </section>
  );
}

function MemberCredential({ m }: Props) {
  const method = m.memberMethod.value;
  const [kind, setKind] = useState<"pin" | "password">("pin");
  const [secret, setSecret] = useState("");
  const [repeat, setRepeat] = useState("");
  const busy = m.credentialTask.busy.value;
  const label = kind === "pin" ? "New PIN" : "New password";
  return (
    <div class="member-credential">
      <h3>Opening it on this device</h3>
      <p>{method === null ? "No PIN or password is set for this vault on this device." : `This vault opens with its ${method === "pin" ? "PIN" : "password"} on this device.`}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (secret !== repeat) {
            m.credentialTask.say(`The two ${kind === "pin" ? "PINs" : "passwords"} differ. Type the same twice.`);
            return;
          }
          void m.setCredential(kind, secret).then((ok) => {
            if (ok) {
              setSecret("");
              setRepeat("");
            }
          });
        }}
      >
        <div class="field">
          <label for="member-kind">Open with</label>
          <select id="member-kind" value={kind} disabled={busy} onChange={(e) => setKind((e.currentTarget as HTMLSelectElement).value as "pin" | "password")}>
            <option value="pin">A PIN</option>
            <option value="password">A password</option>
          </select>
        </div>
        <Field label={label} type="password" inputMode={kind === "pin" ? "numeric" : "text"} value={secret} onInput={setSecret} disabled={busy} />
        <Field label={`Repeat the ${kind === "pin" ? "PIN" : "password"}`} type="password" inputMode={kind === "pin" ? "numeric" : "text"} value={repeat} onInput={setRepeat} disabled={busy} />
        <ErrorLine text={m.credentialTask.error.value} />
        <div class="actions">
          <button type="submit" class="primary" disabled={busy || !secret}>
            {method === null ? `Set ${kind === "pin" ? "PIN" : "password"}` : `Change to this ${kind === "pin" ? "PIN" : "password"}`}
          </button>
          {method !== null && (
            <button type="button" disabled={busy} onClick={() => void m.clearCredential()}>
              Clear PIN or password
            </button>
          )}
        </div>
      </form>
    </div>
  );
}

function Members({ m }: Props) {
  const r = m.roster.value!;
  const removal = m.removal.value;
  const owner = m.isOwner();
  const outcome = removalOutcome(removal);
  return (
    <section aria-labelledby="share-members">
      <h2 id="share-members">Members</h2>
      <ul class="members" aria-label="Members">
        {r.members.map((mem) => (
          <li key={mem.fingerprint_hex}>
            <strong>{memberName(mem)}</strong>
            <span>{roleText(mem.role)}</span>
            {mem.joined_at > 0 && <span>{joinedText(mem.joined_at)}</span>}
            <code title={fingerprintText(mem.fingerprint_hex)}>{mem.fingerprint_hex.slice(0, 8)}</code>
            {owner && !mem.is_self && mem.role !== "owner" && (
              <button type="button" aria-label={`Remove ${memberName(mem)}`} disabled={removal.step === "removing"} onClick={() => m.askRemoval(mem)}>
                Remove…
              </button>
            )}
          </li>
        ))}
      </ul>
      <p class="hint">
        Key generation {r.group_key_epoch ?? "—"}. The member list shows who holds the vault's key; the devices each
        member uses and when they were last seen are kept by each member's own account, not in this list.
      </p>
      {removal.step === "confirm" && <ConfirmRemoval m={m} member={removal.member} />}
      {removal.step === "removing" && (
        <Progress label={`Removing ${memberName(removal.member)} and re-keying the vault…`} detail="The other members get the new key." />
      )}
      {outcome && (
        <p role={removal.step === "failed" ? "alert" : "status"} aria-label="Removal">
          {outcome}
        </p>
      )}
    </section>
  );
}

function ConfirmRemoval({ m, member }: Props & { member: RosterMember }) {
  const name = memberName(member);
  return (
    <div class="sync-dialog" role="alertdialog" aria-label="Remove a member">
      <p>Remove {name} from this vault?</p>
      <ul>
        <li>The vault is re-keyed: you and the other members get a new key; {name} does not.</li>
        <li>{name} keeps the notes already on their devices: what they have, they keep.</li>
        <li>Notes written from now on are out of their reach, and their device stops syncing this vault.</li>
      </ul>
      <div class="actions">
        <button type="button" class="danger" onClick={() => void m.remove(describeError)}>
          Remove and re-key
        </button>
        <button type="button" data-escape onClick={() => m.cancelRemoval()}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function MyName({ m }: Props) {
  const mine = myName(m.names.value, m.person.value?.person_id_hex ?? null);
  const [name, setName] = useState<string | null>(null);
  const busy = m.nameTask.busy.value;
  const shown = name ?? mine;
  return (
    <section aria-labelledby="share-name">
      <h2 id="share-name">Your name in this vault</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void m.setName(shown.trim()).then(() => setName(null));
        }}
      >
        <Field label="Display name" value={shown} onInput={setName} disabled={busy} hint="Members see it beside what you write and in the history." />
        <ErrorLine text={m.nameTask.error.value} />
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>
            Save name
          </button>
          {mine && (
            <button type="button" disabled={busy} onClick={() => void m.clearName().then(() => setName(null))}>
              Clear name
            </button>
          )}
        </div>
      </form>
    </section>
  );
}

function Invite({ m }: Props) {
  const [code, setCode] = useState("");
  const busy = m.inviteTask.busy.value;
  return (
    <section aria-labelledby="share-invite">
      <h2 id="share-invite">Invite someone</h2>
      <p>Ask the person for their identity code (on their Person account page) and paste it here.</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void m.invite(code, "", Date.now()).then((sent) => sent && setCode(""));
        }}
      >
        <Field label="Their identity code" value={code} onInput={setCode} multiline disabled={busy} />
        {busy && <Progress label="Sending the invitation…" />}
        <ErrorLine text={m.inviteTask.error.value} />
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>
            Invite
          </button>
        </div>
      </form>
      {m.sent.value.length > 0 && (
        <>
          <h3>Invitations sent</h3>
          <ul aria-label="Invitations sent">
            {m.sent.value.map((i) => (
              <li key={i.invite_id_hex}>
                {nameOf(m.names.value, i.recipient_person_id_hex) ?? `Person ${i.recipient_person_id_hex.slice(0, 8)}`}:{" "}
                {vaultInviteText(i)}
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
