// Account → Person: the person account on this device (made, registered,
// joined from another device, locked and unlocked with its recovery
// phrase, forgotten), its identity code and fingerprint, and the
// invitations addressed to it.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { JoinCode } from "../../api/sync";
import type { PersonInvite } from "../../api/people";
import { describeError } from "../../api/errors";
import { syncFor } from "../../state/app-sync";
import { fingerprintText, PersonModel, personStateText, shortCode } from "../../state/people";
import { CopyButton, ErrorLine, Field, Heading, NewPasswordFields, Notice, Progress, Screen } from "../common";
import { useApp } from "../context";
import "../../styles/people.css";

/** The Person page inside an open vault's frame. */
export function PersonPage() {
  return (
    <div class="page person-page">
      <Heading focus>Person account</Heading>
      <PersonPanel />
    </div>
  );
}

/** The same, from the vault list, where no vault is open. */
export function PersonScreen() {
  const app = useApp();
  return (
    <Screen wide label="Person account">
      <Heading focus>Person account</Heading>
      <PersonPanel />
      <div class="actions secondary">
        <button type="button" data-escape class="link" onClick={() => app.go({ name: app.vaults.value.length ? "vaults" : "welcome" })}>
          Back
        </button>
      </div>
    </Screen>
  );
}

export function PersonPanel() {
  const app = useApp();
  const m = useMemo(() => new PersonModel(app.client), [app]);
  useEffect(() => void m.load(), [m]);
  const s = m.status.value;
  const busy = m.task.busy.value;
  const has = s !== null && (s.state !== null || s.sealed_keypair_present);
  // What a step says shows at the top, and the form that asked for it
  // (registering) may be gone from below: the page goes back to its heading,
  // which a scroll left from down there would otherwise cut off.
  const root = useRef<HTMLDivElement>(null);
  const notice = m.notice.value;
  useEffect(() => {
    if (notice === null) return;
    root.current?.parentElement?.querySelector("h1")?.scrollIntoView({ block: "start" });
  }, [notice]);
  return (
    <div class="person-panel" ref={root}>
      <p role="status" aria-label="Person account status">
        {s === null && busy ? "Reading the person account…" : personStateText(s)}
      </p>
      <Notice text={m.notice.value} />
      {m.newPhrase.value !== null ? (
        <NewPhrase m={m} phrase={m.newPhrase.value} />
      ) : !has ? (
        <NoPerson m={m} />
      ) : s.identity_unlocked ? (
        <Unlocked m={m} />
      ) : (
        <Locked m={m} />
      )}
      <ErrorLine text={m.task.error.value} />
      {has && s.identity_unlocked && s.enrolled && <Invitations m={m} />}
    </div>
  );
}

type Props = { m: PersonModel };

function NoPerson({ m }: Props) {
  const busy = m.task.busy.value;
  const [joining, setJoining] = useState(false);
  return (
    <section aria-labelledby="person-new">
      <h2 id="person-new">A person account</h2>
      <p>
        A person account is you across your devices and the vaults others share with you. Others invite you by its
        identity code. It is opened with a recovery phrase of its own, shown once when it is made.
      </p>
      {busy && <Progress label="Making the person account's keys…" detail="This takes a few seconds." />}
      <div class="actions">
        <button type="button" class="primary" disabled={busy} onClick={() => void m.create()}>
          Create a person account
        </button>
        <button type="button" disabled={busy} onClick={() => setJoining(!joining)}>
          Join my person account from another device
        </button>
      </div>
      {joining && <JoinForm m={m} />}
    </section>
  );
}

function JoinForm({ m }: Props) {
  const busy = m.task.busy.value;
  const [scanned, setScanned] = useState("");
  const [person, setPerson] = useState("");
  const [url, setUrl] = useState("");
  const [invite, setInvite] = useState("");
  const [phrase, setPhrase] = useState("");
  const [codeError, setCodeError] = useState<string | null>(null);
  const decode = async () => {
    setCodeError(null);
    try {
      const v = await m.decodeJoinCode(scanned);
      if (v.kind !== "person") {
        setCodeError("That join code is for a vault, not for a person account. Use it under Join an account.");
        return;
      }
      setPerson(v.person_id_hex);
      setUrl(v.endpoint_url);
    } catch (e) {
      setCodeError(describeError(e));
    }
  };
  return (
    <form
      class="sync-dialog"
      aria-label="Join a person account"
      onSubmit={(e) => {
        e.preventDefault();
        const p = phrase;
        setPhrase("");
        void m.join(person, url, p, invite);
      }}
    >
      <p>On the other device, open Person account and show its join code; paste the code's text here, or type its parts.</p>
      <Field label="Join code" value={scanned} onInput={setScanned} disabled={busy} />
      <div class="actions">
        <button type="button" disabled={busy || !scanned.trim()} onClick={() => void decode()}>
          Read the code
        </button>
      </div>
      <ErrorLine text={codeError} />
      <Field label="Person id" value={person} onInput={setPerson} disabled={busy} />
      <Field label="Server address" value={url} onInput={setUrl} disabled={busy} />
      <Field label="Invite code (if the server asks for one)" value={invite} onInput={setInvite} disabled={busy} />
      <Field label="Person recovery phrase" type="password" value={phrase} onInput={setPhrase} disabled={busy} />
      {busy && <Progress label="Joining the person account…" />}
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          Join
        </button>
        <button type="button" disabled={busy} onClick={() => void m.claim()}>
          Check approval
        </button>
      </div>
    </form>
  );
}

function NewPhrase({ m, phrase }: Props & { phrase: string }) {
  const [written, setWritten] = useState(false);
  const words = phrase.split(/\s+/).filter(Boolean);
  return (
    <section aria-labelledby="person-phrase">
      <h2 id="person-phrase">Write down your person recovery phrase</h2>
      <p>
        These 24 words open your person account on this and every other device. Kelo shows them only now. Anyone who
        has them can act as you in shared vaults: keep them on paper, somewhere safe.
      </p>
      <ol class="phrase" aria-label="Person recovery phrase">
        {words.map((w, i) => (
          <li key={i}>{w}</li>
        ))}
      </ol>
      <div class="field check">
        <input id="person-written" type="checkbox" checked={written} onChange={(e) => setWritten((e.currentTarget as HTMLInputElement).checked)} />
        <label for="person-written">I have written down the person recovery phrase</label>
      </div>
      <div class="actions">
        <button type="button" class="primary" disabled={!written} onClick={() => m.confirmPhrase()}>
          Continue
        </button>
      </div>
    </section>
  );
}

function Locked({ m }: Props) {
  const busy = m.task.busy.value;
  const [phrase, setPhrase] = useState("");
  const [forgetting, setForgetting] = useState(false);
  return (
    <section aria-labelledby="person-locked">
      <h2 id="person-locked">Unlock your person account</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const p = phrase;
          setPhrase("");
          void m.unlock(p);
        }}
      >
        <Field label="Person recovery phrase" type="password" value={phrase} onInput={setPhrase} disabled={busy} />
        {busy && <Progress label="Unlocking the person account…" detail="This takes a few seconds on purpose." />}
        <div class="actions">
          <button type="submit" class="primary" disabled={busy || !phrase.trim()}>
            Unlock person account
          </button>
          <button type="button" disabled={busy} onClick={() => setForgetting(true)}>
            Forget on this device…
          </button>
        </div>
      </form>
      {forgetting && <Forget m={m} close={() => setForgetting(false)} />}
    </section>
  );
}

function Forget({ m, close }: Props & { close: () => void }) {
  const busy = m.task.busy.value;
  return (
    <div class="sync-dialog" role="alertdialog" aria-label="Forget the person account">
      <p>
        This device forgets your person account: its keys go from here. The account itself stays, with its vaults,
        on the server and your other devices; the recovery phrase brings it back here.
      </p>
      <div class="actions">
        <button
          type="button"
          class="danger"
          disabled={busy}
          onClick={() => {
            close();
            void m.lock(true);
          }}
        >
          Forget it on this device
        </button>
        <button type="button" data-escape disabled={busy} onClick={close}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function Unlocked({ m }: Props) {
  const s = m.status.value!;
  const busy = m.task.busy.value;
  const [phrase, setPhrase] = useState("");
  const [forgetting, setForgetting] = useState(false);
  const [joinCode, setJoinCode] = useState<JoinCode | null>(null);
  const [codeError, setCodeError] = useState<string | null>(null);
  const code = s.identity_code ?? "";
  const showJoinCode = async () => {
    setCodeError(null);
    try {
      setJoinCode(await m.joinCode());
    } catch (e) {
      setCodeError(describeError(e));
    }
  };
  return (
    <>
      <section aria-labelledby="person-identity">
        <h2 id="person-identity">Your identity code</h2>
        <p>Give this code to someone who wants to share a vault with you. It holds no secret.</p>
        <textarea class="identity-code" readOnly aria-label="Identity code" rows={3} value={code} />
        <div class="actions">
          <CopyButton text={code} label="Copy identity code" />
        </div>
        {m.fingerprint.value && (
          <p>
            Fingerprint: <code aria-label="Fingerprint">{fingerprintText(m.fingerprint.value)}</code>
          </p>
        )}
      </section>
      {!s.enrolled && (
        <section aria-labelledby="person-register">
          <h2 id="person-register">Register with the sync server</h2>
          <p>Registering puts your person account on the server set on the Sync page, so others can invite you.</p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              const p = phrase;
              setPhrase("");
              void m.register(p);
            }}
          >
            <Field label="Person recovery phrase" type="password" value={phrase} onInput={setPhrase} disabled={busy} />
            {busy && <Progress label="Registering with the sync server…" />}
            <div class="actions">
              <button type="submit" class="primary" disabled={busy || !phrase.trim()}>
                Register
              </button>
            </div>
          </form>
        </section>
      )}
      <section aria-labelledby="person-devices">
        <h2 id="person-devices">This device</h2>
        <div class="actions">
          {s.enrolled && (
            <button type="button" disabled={busy} onClick={() => void showJoinCode()}>
              Show a join code for another device
            </button>
          )}
          <button type="button" disabled={busy} onClick={() => void m.lock(false)}>
            Lock person account
          </button>
          <button type="button" disabled={busy} onClick={() => setForgetting(true)}>
            Forget on this device…
          </button>
        </div>
        <ErrorLine text={codeError} />
        {joinCode && (
          <div class="sync-code">
            <img alt="Join code for another device" src={`data:image/svg+xml;base64,${btoa(joinCode.svg)}`} />
            <textarea readOnly aria-label="Join code text" rows={2} value={joinCode.payload} />
            <CopyButton text={joinCode.payload} label="Copy the join code" />
          </div>
        )}
        {forgetting && <Forget m={m} close={() => setForgetting(false)} />}
      </section>
    </>
  );
}

function Invitations({ m }: Props) {
  const app = useApp();
  const busy = m.inviteTask.busy.value;
  const joined = m.joined.value;
  const invites = m.invites.value;
  // The listed invitation of the vault just joined offers its opening itself.
  const listed = joined !== null && invites?.some((i) => i.vault_id === joined);
  return (
    <section aria-labelledby="person-invites">
      <h2 id="person-invites">Invitations</h2>
      {joined && !listed && (
        <div class="actions">
          <button type="button" class="primary" onClick={() => app.go({ name: "unlock", vaultId: joined })}>
            Open the shared vault
          </button>
        </div>
      )}
      {invites === null ? (
        busy && <Progress label="Asking the sync server for your invitations…" />
      ) : invites.length === 0 ? (
        <p>No invitation is addressed to you.</p>
      ) : (
        <ul class="invites" aria-label="Invitations">
          {invites.map((i) => (
            <Invitation key={i.invite_id_hex} m={m} invite={i} />
          ))}
        </ul>
      )}
      <ErrorLine text={m.inviteTask.error.value} />
      <div class="actions">
        <button type="button" disabled={busy} onClick={() => void m.loadInvites()}>
          Refresh invitations
        </button>
      </div>
    </section>
  );
}

function Invitation({ m, invite }: Props & { invite: PersonInvite }) {
  const app = useApp();
  const busy = m.inviteTask.busy.value;
  const [accepting, setAccepting] = useState(false);
  const [owner, setOwner] = useState("");
  const [phrase, setPhrase] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  // The server's listing names the vault by its account alone; who sent it
  // is checked against their identity code when it is accepted.
  const here = invite.vault_id ? app.vaults.value.find((v) => v.id === invite.vault_id) : undefined;
  const label = here?.label?.trim() || `Shared vault ${invite.vault_account_hash_hex.slice(0, 8)}`;
  const submit = async () => {
    if (password !== confirm) {
      m.inviteTask.say("The two passwords differ. Type the same password twice.");
      return;
    }
    const p = phrase;
    setPhrase("");
    // Joining opens the shared vault in place of the open one.
    await app.beforeSwitch();
    // Accepted already (here or on another device): the vault is joined on
    // this device with the owner's code kept in the person's profile.
    const id = invite.claimed
      ? await m.joinVault(invite, p, password)
      : await m.accept(invite.invite_id_hex, owner, p, password);
    setPassword("");
    setConfirm("");
    if (id) {
      setAccepting(false);
      await app.switchedTo(id);
      void syncFor(app).refresh();
    } else {
      // A join that failed late may have closed the vault that was open.
      await app.recheckLock();
    }
  };
  const joinedHere = invite.claimed && invite.vault_id;
  return (
    <li>
      <span>
        {joinedHere
          ? `${label}: you joined this shared vault, and it is on this device.${invite.owner_identity_code ? ` It was shared by the person whose identity code is ${shortCode(invite.owner_identity_code)}.` : ""}`
          : invite.claimed
            ? `${label}: an invitation you accepted. Join it here to open the vault on this device too.`
            : `${label}: an invitation waiting for your answer. The server does not say who sent it: when you accept, Kelo checks it against the identity code that person gave you.`}
      </span>
      {joinedHere ? (
        <span class="actions">
          <button type="button" class="primary" onClick={() => app.go({ name: "unlock", vaultId: invite.vault_id! })}>
            Open the shared vault
          </button>
        </span>
      ) : !accepting ? (
        invite.claimed ? (
          <span class="actions">
            <button type="button" disabled={busy} onClick={() => setAccepting(true)}>
              Join on this device…
            </button>
          </span>
        ) : (
          <span class="actions">
            <button type="button" disabled={busy} onClick={() => setAccepting(true)}>
              Accept…
            </button>
            <button type="button" disabled={busy} onClick={() => void m.decline(invite.invite_id_hex)}>
              Decline
            </button>
          </span>
        )
      ) : (
        <form
          class="sync-dialog"
          aria-label={invite.claimed ? "Join the shared vault on this device" : "Accept the invitation"}
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          {invite.claimed ? (
            <p>
              You accepted this invitation before. Type your person recovery phrase, then choose a password that opens
              this vault on this device. If this vault is already here, open it from the vault list instead.
            </p>
          ) : (
            <>
              <p>
                Paste the identity code of the person who invited you, as they gave it to you: Kelo checks the
                invitation against it, so no one else can pose as them. Then choose a password that opens this vault on
                this device.
              </p>
              <Field label="Owner's identity code" value={owner} onInput={setOwner} multiline disabled={busy} />
            </>
          )}
          <Field label="Person recovery phrase" type="password" value={phrase} onInput={setPhrase} disabled={busy} />
          <NewPasswordFields
            label="Password for this vault on this device"
            repeatLabel="Repeat the password"
            password={password}
            confirm={confirm}
            onPassword={setPassword}
            onConfirm={setConfirm}
            disabled={busy}
            weak={false}
          />
          {busy && <Progress label="Joining the shared vault…" detail="This takes a few seconds." />}
          <div class="actions">
            <button
              type="submit"
              class="primary"
              disabled={busy || (!invite.claimed && !owner.trim()) || !phrase.trim() || !password}
            >
              {invite.claimed ? "Join on this device" : "Accept and join"}
            </button>
            <button type="button" data-escape disabled={busy} onClick={() => setAccepting(false)}>
              Cancel
            </button>
          </div>
        </form>
      )}
    </li>
  );
}
