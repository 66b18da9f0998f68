// How far the kelo command line reaches into this vault, and whether it
// reaches the application at all.
import { useEffect, useState } from "preact/hooks";
import type { CliAccessState } from "../../../api/commands";
import type { Prefs } from "../../../api/settings";
import { SetSetting, Toggle, usePrefs } from "../controls";
import { Section } from "./parts";

// The row follows the bridge's use while it shows.
const REFRESH_MS = 5000;

export function lastUsedText(secs: number | null): string {
  if (secs === null) return "Not used since Kelo started.";
  if (secs < 60) return `Last used ${secs} ${secs === 1 ? "second" : "seconds"} ago.`;
  const mins = Math.floor(secs / 60);
  if (mins < 60) return `Last used ${mins} ${mins === 1 ? "minute" : "minutes"} ago.`;
  const hours = Math.floor(mins / 60);
  return `Last used ${hours} ${hours === 1 ? "hour" : "hours"} ago.`;
}

function names(list: string[]): string {
  return list.length <= 1 ? (list[0] ?? "") : `${list.slice(0, -1).join(", ")} and ${list[list.length - 1]}`;
}

/** What the row says of the programs, from what the back end found installed and on the PATH. */
export function reachText(state: CliAccessState): string {
  if (state.programs === undefined) {
    // An older back end reports the kelo command only.
    return state.command_on_path ? "The kelo command is on your PATH." : "The kelo command is not on your PATH.";
  }
  const installed = state.programs.filter((p) => p.installed).map((p) => p.name);
  const missing = state.programs.filter((p) => !p.installed).map((p) => p.name);
  const byName = state.programs.filter((p) => p.installed && p.on_path).map((p) => p.name);
  const notByName = state.programs.filter((p) => p.installed && !p.on_path).map((p) => p.name);
  const parts: string[] = [];
  if (missing.length > 0) parts.push(`${names(missing)} ${missing.length === 1 ? "is" : "are"} not installed with this copy of Kelo.`);
  if (installed.length === 0) return parts.join(" ");
  const dir = state.shim_dir;
  if (notByName.length === 0) {
    parts.push(`${names(byName)} ${byName.length === 1 ? "runs" : "run"} by name${state.shim_dir_on_path && dir !== null ? `: ${dir} is on your PATH.` : "."}`);
  } else if (dir === null) {
    parts.push(`${names(notByName)} ${notByName.length === 1 ? "is" : "are"} installed but not on your PATH.`);
  } else if (state.shim_dir_on_path) {
    parts.push(`${dir} is on your PATH, but ${names(notByName)} ${notByName.length === 1 ? "is" : "are"} not there yet: Kelo puts ${notByName.length === 1 ? "it" : "them"} there when it starts.`);
  } else {
    parts.push(`Kelo puts ${names(notByName)} in ${dir}, which is not on your PATH: add that folder to your PATH to run ${notByName.length === 1 ? "it" : "them"} by name.`);
  }
  return parts.join(" ");
}

function CliAccess() {
  const m = usePrefs();
  const [state, setState] = useState<CliAccessState | null>(null);
  useEffect(() => {
    let live = true;
    const load = () =>
      void m.cliAccessState().then(
        (s) => live && setState(s),
        () => live && setState(null),
      );
    load();
    const timer = setInterval(load, REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  if (!state) return null;
  return (
    <div data-setting="cli-access" role="status" aria-label="Command-line access">
      <p>{lastUsedText(state.last_used_secs_ago)}</p>
      <p>{reachText(state)}</p>
    </div>
  );
}

export function CliSection({ p }: { p: Prefs }) {
  return (
    <Section id="cli" title="Command line">
      <CliAccess />
      <Toggle id="cli-enabled" label="Let the kelo command reach this vault" value={p.cli_enabled} command="set_cli_enabled" />
      <Toggle
        id="cli-rate"
        label="Limit how fast the command line may ask"
        value={p.cli_rate_limit_disabled !== true}
        inverted
        command="set_cli_rate_limit_disabled"
        arg="disabled"
      />
      <SetSetting id="cli-excluded" label="Folders the command line does not reach" values={p.cli_excluded_folders} command="set_cli_excluded_folders" />
    </Section>
  );
}
