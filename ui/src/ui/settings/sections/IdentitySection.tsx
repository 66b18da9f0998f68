// The vault's name and icon, and the names of its devices.
import type { Prefs } from "../../../api/settings";
import { TextSetting, usePrefs } from "../controls";
import { Section, text } from "./parts";

export function IdentitySection({ p }: { p: Prefs }) {
  const m = usePrefs();
  const devices = Object.entries(p.device_names);
  return (
    <Section id="identity" title="Names">
      <TextSetting id="vault-label" label="Vault name" value={p.label} onSave={text(m, "vault-label", "vault_set_label", (label) => ({ label }))} />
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
