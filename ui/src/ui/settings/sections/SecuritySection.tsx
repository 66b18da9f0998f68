// Auto-lock, screen-capture protection, developer mode, and the way to the
// password and PIN screen.
import type { Prefs } from "../../../api/settings";
import type { AppModel } from "../../../state/app";
import { Choice, Toggle, usePrefs, type Option } from "../controls";
import { Section } from "./parts";

/** Auto-lock times offered, in seconds; the back end keeps them within 30 s to an hour. */
export const AUTO_LOCK: Option[] = [
  { value: "30", label: "30 seconds" },
  { value: "60", label: "1 minute" },
  { value: "120", label: "2 minutes" },
  { value: "300", label: "5 minutes" },
  { value: "600", label: "10 minutes" },
  { value: "900", label: "15 minutes" },
  { value: "1800", label: "30 minutes" },
  { value: "3600", label: "1 hour" },
];

export function SecuritySection({ p, app }: { p: Prefs; app: AppModel }) {
  const m = usePrefs();
  const secs = p.auto_lock_seconds === null ? "300" : String(Math.min(3600, Math.max(30, p.auto_lock_seconds)));
  return (
    <Section id="security" title="Security">
      <Choice
        id="auto-lock"
        label="Lock after being away for"
        value={secs}
        options={AUTO_LOCK}
        onPick={(v) => void m.write("auto-lock", "prefs", "set_auto_lock_timeout", { seconds: Number(v ?? "300") })}
      />
      <Toggle
        id="screen-capture"
        label="Keep Kelo's windows out of screenshots and screen sharing"
        value={p.screen_capture_protection}
        command="set_screen_capture_protection"
      />
      <Toggle id="developer-mode" label="Developer mode" value={p.developer_mode} command="set_developer_mode" />
      <div class="setting">
        <span class="setting-label">Password and PIN</span>
        <button type="button" onClick={() => app.go({ name: "app", page: "security" })}>
          Change the password or the PIN…
        </button>
      </div>
    </Section>
  );
}
