// The settings' writes are checked against the command table by
// `npm run typecheck` (this file is compiled, never run): each marked line
// must fail to compile, so a renamed command or a changed argument breaks
// the build instead of reaching the back end.
import type { SetMutation } from "../src/api/settings";
import type { PrefsCommandTaking, PrefsModel } from "../src/state/prefs";
import type { ToggleWrite } from "../src/ui/settings/controls";

declare const m: PrefsModel;

export function refusedWrites(): void {
  // @ts-expect-error a command the back end does not have
  void m.write("x", "prefs", "set_editor_vim_mod", { enabled: true });
  // @ts-expect-error an argument the command does not read
  void m.write("x", "prefs", "set_daily_folder", { path: "Days/" });
  // @ts-expect-error a value of the wrong kind
  void m.write("x", "prefs", "set_theme", { theme: "blue" });
  // @ts-expect-error a command of another plugin
  void m.write("x", "themes", "set_theme", { theme: null });
  // @ts-expect-error a required argument left out
  void m.write("x", "prefs", "set_startup_open", { mode: "note" });
}

// @ts-expect-error a box for a command that takes no flag
export const boxWithoutFlag: ToggleWrite = { command: "set_ai_provider" };
// @ts-expect-error the flag the command does not read
export const boxWrongFlag: ToggleWrite = { command: "set_ribbon_visible", arg: "enabled" };
// @ts-expect-error a list of entries for a command that takes no change of a set
export const listOfOrder: PrefsCommandTaking<{ mutation: SetMutation }> = "set_favorites";

// What the screen writes compiles.
export const boxes: ToggleWrite[] = [
  { command: "set_editor_vim_mode" },
  { command: "set_ribbon_visible", arg: "visible" },
  { command: "set_cli_rate_limit_disabled", arg: "disabled" },
];
export function keptWrites(): void {
  void m.write("x", "prefs", "set_startup_open", { mode: "note", note: null });
  void m.write("x", "themes", "themes_delete", { name: "Dusk" });
}
