// How far the kelo command line reaches into this vault.
import type { Prefs } from "../../../api/settings";
import { SetSetting, Toggle } from "../controls";
import { Section } from "./parts";

export function CliSection({ p }: { p: Prefs }) {
  return (
    <Section id="cli" title="Command line">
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
