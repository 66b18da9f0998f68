// The devices that write into this shared vault, each under the member it is
// bound to: what a person checks when a change shows under a name they do
// not expect.
import { useEffect, useMemo } from "preact/hooks";
import type { AppModel } from "../../state/app";
import { fingerprintText } from "../../state/people";
import { VaultDevicesModel } from "../../state/vault-devices";
import { ErrorLine } from "../common";

export function VaultDevices({ app }: { app: AppModel }) {
  const m = useMemo(() => new VaultDevicesModel(app.client), [app]);
  useEffect(() => void m.load(), [m]);
  const v = m.view.value;
  return (
    <section aria-labelledby="share-devices">
      <h2 id="share-devices">Devices of this vault</h2>
      <ErrorLine text={m.task.error.value} />
      {v && v.rows.length === 0 && <p>No device has written into this vault yet.</p>}
      {v && v.rows.length > 0 && (
        <ul class="members" aria-label="Devices of this vault">
          {v.rows.map((d) => (
            <li key={d.device_id_hex}>
              <strong>{d.member_name ?? "A member whose name has not arrived"}</strong>
              {d.is_this_device && <span>This device</span>}
              <code title={fingerprintText(d.person_fingerprint_hex)}>{d.device_id_hex.slice(0, 8)}</code>
            </li>
          ))}
        </ul>
      )}
      {v && v.unverified_device_ids.length > 0 && (
        <p role="status" aria-label="Unverified devices">
          {v.unverified_device_ids.length === 1
            ? "1 more device is listed, but its binding to a member could not be verified."
            : `${v.unverified_device_ids.length} more devices are listed, but their bindings to members could not be verified.`}
        </p>
      )}
      <div class="actions">
        <button type="button" disabled={m.task.busy.value} onClick={() => void m.load()}>
          Refresh the devices
        </button>
      </div>
    </section>
  );
}
