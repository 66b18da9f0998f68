// The vault's name and icon, and the names of its devices.
import type { Prefs } from "../../../api/settings";
import type { AppModel } from "../../../state/app";
import { TextSetting, usePrefs } from "../controls";
import { Section, text } from "./parts";

export function IdentitySection({ p, app }: { p: Prefs; app: AppModel }) {
  const m = usePrefs();
  const devices = Object.entries(p.device_names);
  return (
    <Section id="identity" title="Names">
      <TextSetting id="vault-label" label="Vault name" value={p.label} onSave={(v) =>
          // The vault list names it too (the start screen, the switcher).
          void m.write("vault-label", "prefs", "vault_set_label", { label: v === "" ? null : v }).then(() => app.refreshVaults().catch(() => {}))
        }
      />
      <TextSetting id="vault-icon" label="Vault icon" value={p.icon} placeholder="📓" onSave={text(m, "vault-icon", "vault_set_icon", (icon) => ({ icon }))} />
      {devices.map(([id, name]) => (
        <TextSetting
          key={id}
          id={`device:${id}`}
          label={`Name of device ${id.slice(0, 8)}`}
          value={name}
          onSave={(v) => void m.write(`device:${id}`, "prefs", "set_device_name", { deviceIdHex: id, name: v }, "A device name may not be empty or too long.")}
        />
      ))}
    </Section>
  );
}
